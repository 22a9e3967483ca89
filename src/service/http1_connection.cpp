// HTTP/1.0 and 1.1 with keep-alive, framed by Boost.Beast.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <cstring>

#include "service/http_date.hpp"
#include "service/server_connection.hpp"

namespace lumenwick::server_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// After a last reply, unread request bytes would make the close a reset that
// can destroy the reply in flight; read them away for at most this long.
constexpr std::chrono::milliseconds LINGER{1000};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// A parse failure of the head, as opposed to the client going away.
bool is_malformed(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

class Http1Connection {
 public:
  Http1Connection(std::shared_ptr<Connection> connection, std::string received)
      : c_(std::move(connection)), stream_(std::move(c_->socket)) {
    const auto space = buffer_.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer_.commit(received.size());
  }

  awaitable<void> run() {
    // Idle between requests (or lingering), a stop closes at once; otherwise the
    // reply in progress is sent with "Connection: close".
    StopAction stop(*c_, [this] {
      if (interruptible_) close();
    });
    while (!c_->stop_requested) {
      const bool more = co_await serve_one();
      if (!more) break;
    }
    close();
  }

 private:
  // One request and its reply; false when the connection is to end.
  awaitable<bool> serve_one() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(c_->limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(c_->limits.max_body_bytes);
    error_code ec;

    interruptible_ = true;
    stream_.expires_after(c_->limits.stall_timeout);
    co_await http::async_read_header(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
    interruptible_ = false;
    if (ec) {
      co_await refuse_head(ec, parser.get().version());
      co_return false;
    }

    std::optional<std::string> body_error;
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        stream_.expires_after(c_->limits.stall_timeout);
        co_await http::async_write(stream_, go_on, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      stream_.expires_after(c_->limits.stall_timeout);
      co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await finish(text_reply(413, "Request body too large"), parser.get().version());
        co_return false;
      }
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted) co_return false;
      if (ec) body_error = ec.message();
    }

    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.body_error = std::move(body_error);
    HttpReply reply = co_await answer_request(*c_->router, request);

    const bool keep_alive = message.keep_alive() && !request.body_error && !c_->stop_requested;
    const bool sent = co_await write(std::move(reply), message.version(), keep_alive, request.method == "HEAD");
    if (!sent) co_return false;
    if (!keep_alive) co_await linger();
    co_return keep_alive;
  }

  // A head that could not be read: answer the limit and malformed cases, then close.
  awaitable<void> refuse_head(const error_code& ec, unsigned version) {
    if (version != 10) version = 11;
    if (ec == http::error::header_limit)
      co_await finish(text_reply(431, "Request header fields too large"), version);
    else if (ec == http::error::body_limit)
      co_await finish(text_reply(413, "Request body too large"), version);
    else if (is_malformed(ec))
      co_await finish(text_reply(400, "Bad request"), version);
  }

  awaitable<void> finish(HttpReply reply, unsigned version) {
    const bool sent = co_await write(std::move(reply), version, false, false);
    if (sent) co_await linger();
  }

  awaitable<bool> write(HttpReply reply, unsigned version, bool keep_alive, bool head_only) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    response.set(http::field::date, current_http_date());
    if (reply.content_type) response.set(http::field::content_type, *reply.content_type);
    response.content_length(reply.body.size());
    response.keep_alive(keep_alive);
    if (!head_only) response.body() = std::move(reply.body);
    error_code ec;
    stream_.expires_after(c_->limits.stall_timeout);
    http::response_serializer<http::string_body> serializer{response};
    if (head_only)
      co_await http::async_write_header(stream_, serializer, asio::redirect_error(use_awaitable, ec));
    else
      co_await http::async_write(stream_, serializer, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  awaitable<void> linger() {
    error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    interruptible_ = true;
    stream_.expires_after(std::min<std::chrono::milliseconds>(LINGER, c_->limits.stall_timeout));
    std::array<char, 4096> discard;
    while (!ec) co_await stream_.async_read_some(asio::buffer(discard), asio::redirect_error(use_awaitable, ec));
  }

  void close() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  std::shared_ptr<Connection> c_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool interruptible_ = false;
};

}  // namespace

awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string received) {
  Http1Connection http1(std::move(connection), std::move(received));
  co_await http1.run();
}

}  // namespace lumenwick::server_detail
