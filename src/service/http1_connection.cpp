// HTTP/1.0 and 1.1 with keep-alive, framed by Boost.Beast.
#include "service/http1_connection.hpp"
#include "route/problem.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <optional>

#include "platform/ascii.hpp"
#include "service/framing_rules.hpp"
#include "service/http_date.hpp"
#include "service/request_guard.hpp"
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
// Most a single read asks for, as in Beast's own read operations.
constexpr std::size_t READ_SIZE = 65536;
// Replies to pipelined requests are batched while each is at most this
// large, and the batch until it is this large.
constexpr std::size_t MAX_BATCHED_REPLY = 16 * 1024;
constexpr std::size_t MAX_BATCHED_BYTES = 64 * 1024;
// Most a single write of a reply's rest offers the socket.
constexpr std::size_t WRITE_CHUNK = 256 * 1024;

// body_limit: over the connection's share (413); not_enough_memory: over
// the peer's, the unidentified callers' or the service's (503).
error_code lease_error(BodyGrant grant) {
  if (grant == BodyGrant::granted) return {};
  if (grant == BodyGrant::over_connection_limit) return http::error::body_limit;
  return make_error_code(boost::system::errc::not_enough_memory);
}

// Beast's parser, putting the head straight into the request as the routes
// see it, so that no field container is filled per request only to be
// copied out, and the body into the connection's body lease, or away as it
// arrives when no route reads it (no lease).
class RequestReader final : public http::basic_parser<true> {
 public:
  // The body lease sets the limits, where a body is read at all. Not
  // boost::none: Beast 1.74 then refuses every declared length.
  RequestReader(HttpRequest& request, const ServerLimits& limits) : request_(request) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    body_limit(UINT64_MAX);
  }

  unsigned version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }

  BodyLease* lease = nullptr;
  // What the next put is handed: a head is parsed only once it is all there, so
  // at on_header it holds the head from its first byte.
  std::string_view raw;
  std::string body;
  std::size_t held = 0;  // taken from the lease, for `body`'s room

  bool declared_over(std::size_t limit) const { return content_length() && *content_length() > limit; }

  // Room for a declared length, taken from the lease before any of the body
  // is read; nothing to take without a lease or a declared length.
  error_code reserve_declared() {
    if (!lease || !content_length()) return {};
    const std::uint64_t length = *content_length();
    if (length > SIZE_MAX) return http::error::body_limit;
    return lease_error(lease->reserve(body, held, static_cast<std::size_t>(length)));
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method);
    request_.target.assign(target);
    version_ = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}  // requests only

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    // Beast takes a list of codings, and a second field, as chunked framing too.
    if (name == http::field::transfer_encoding && (std::exchange(seen_transfer_encoding_, true) ||
                                                   !transfer_encoding_acceptable(value))) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (name == http::field::expect && !seen_expect_) {
      seen_expect_ = true;
      expects_continue_ = beast::iequals(value, "100-continue");
    }
    for (char& ch : add_field(request_, fields_, name_string, value).first) ch = ascii_lower(ch);
  }

  // Beast joins folded lines into one value; we refuse them.
  void on_header_impl(error_code& ec) override {
    if (has_obs_fold(raw)) {
      ec = http::error::bad_value;
      return;
    }
    end_fields(request_, fields_);
  }

  // A declared length has been reserved for already (reserve_declared).
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view piece, error_code& ec) override { return take(piece, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
    return take(piece, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view piece, error_code& ec) {
    if (!lease) return piece.size();
    ec = lease_error(lease->reserve(body, held, body.size() + piece.size()));
    if (ec) return 0;
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  HttpRequest& request_;
  unsigned version_ = 11;  // until a request line says otherwise
  std::size_t fields_ = 0;
  bool seen_expect_ = false;
  bool seen_transfer_encoding_ = false;
  bool expects_continue_ = false;
};

// Reply fields come from a per-connection arena, released after each exchange.
using Fields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
// A reply head with the fields this server sends (status line, Date,
// Content-Type, Content-Length, Connection and its own few).
constexpr std::size_t USUAL_HEAD_BYTES = 256;

// A parse failure of the head, as opposed to the client going away.
bool is_malformed(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<Connection> connection, std::string received) : c_(std::move(connection)) {
    request_.connection = &c_->context;
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
  }

  // The connection's life; `self` keeps it.
  static awaitable<void> run(std::shared_ptr<Http1Connection> self) {
    // Waiting on the client for a request or lingering, a stop closes at
    // once, and so does an eviction unless a handler has the request;
    // otherwise the reply in progress is sent with "Connection: close".
    const auto stop = self->c_->stop_action([http1 = self.get()] {
      const Phase now = http1->phase_.load();
      if (now == Phase::idle || now == Phase::head || now == Phase::lingering ||
          (http1->c_->evicting && now != Phase::handling))
        http1->close();
    });
    co_await self->exchanges();
    self->close();
  }

 private:
  using Head = http::response<http::empty_body, Fields>;

  // Where the connection is in its exchange, for the stop action and the
  // stall timer, which look from other threads. The deadline follows from
  // it (deadline()): none while admitting or handling, else the one its
  // step set.
  enum class Phase : std::uint8_t {
    idle,       // next_request: no byte of the next request yet; kept for the idle timeout
    head,       // received (or next_request, with bytes read ahead): the head comes, under the stall bound
    judging,    // judge, admit_head: the head is whole and judged; replies batched so far go out
    admitting,  // admit_head: the route looks up who is calling; the client owes nothing meanwhile
    body,       // read_body: the body comes, under the stall bound and then the minimum rate
    handling,   // dispatch, await_handler: a handler has the request; the client owes nothing meanwhile
    sending,    // handled, enter_sending (finish, await_handler): a reply goes out, each write under the stall bound
    lingering,  // linger: the last reply is out; what the client still sends is read away for a while
    closed,     // close_holding_lock: by the steps, the stall timer or a stop; never left
  };

  // How a step that may end the connection left it.
  enum class Step { next, ended };

  // Requests and their replies, until the connection is to end. Each takes
  // the same steps: read the head, judge it, admit it, read the body,
  // answer, send, then linger or go on. One coroutine for them all: what the
  // common request waits for is awaited here, so that it costs no coroutine
  // frame of its own (a step that awaited its reads itself would be a
  // frame, and with the reads' frames nested in it, also allocations). Only
  // the rarer steps, admission and a body, are coroutines of their own.
  awaitable<void> exchanges() {
    if (c_->refused) {
      co_await finish(unavailable_reply(problem_code::TOO_MANY_CONNECTIONS, std::string(TOO_MANY_CONNECTIONS),
                                        SERVER_BUSY_RETRY_SECONDS), 11);
      co_return;
    }
    for (; !c_->stop_requested && !closed(); arena_.release()) {
      RequestReader parser(request_, c_->limits);
      error_code ec;
      // The head. Replies batched so far go out before any wait for more.
      next_request();
      while (const std::size_t want = feed(parser, Until::head, ec)) {
        if (!batched_.empty() && co_await flush_batched() == Sending::failed) co_return;
        if (!received(parser, co_await wait_for_more(want, ec), ec)) break;
      }
      if (ec) {
        co_await refuse_head(ec, parser.version());
        co_return;
      }
      std::optional<HttpReply> refusal = judge(parser);
      // A declared length over the limit is refused whoever asks: it is known from the head.
      const bool wants_body = !refusal && c_->router->wants_body(request_);
      if (wants_body && parser.declared_over(c_->limits.max_body_bytes) &&
          co_await refused_body(http::error::body_limit, parser.version()))
        co_return;
      const HeadAdmission* admit = refusal ? nullptr : c_->router->admission(request_);
      if (admit && co_await admit_head(*admit, parser, refusal) == Step::ended) co_return;
      if (!refusal && wants_body) parser.lease = &c_->bodies;
      std::optional<std::string> body_error;
      if (!parser.is_done() && co_await read_body(parser, body_error) == Step::ended) co_return;

      // The answer, at once or from a handler that takes its time.
      Router::Dispatch dispatched = dispatch(parser, refusal, body_error);
      std::optional<HttpReply> reply;
      if (auto* now = std::get_if<HttpReply>(&dispatched))
        reply = std::move(*now);
      else
        reply = co_await await_handler(std::move(std::get<awaitable<HttpReply>>(dispatched)));
      if (!reply) co_return;
      handled(parser);

      // Sent, or kept to go out with the replies to pipelined requests.
      const bool keep_alive = parser.keep_alive() && !request_.body_error && !c_->stop_requested;
      Sending sending = send_or_batch(std::move(*reply), parser.version(), keep_alive);
      if (sending == Sending::batched) continue;
      if (sending == Sending::pending) sending = co_await finish_sending();
      if (sending == Sending::failed) co_return;
      if (!keep_alive) {
        if (lingers(parser)) co_await linger();
        co_return;
      }
      // No yield to the others before the next read: that read goes through
      // the reactor, which takes connections in the order their requests
      // came. Serving them round the scheduler's queue instead answered a
      // thousand clients in a thin even stream, so that each of their threads
      // slept and had to be woken (an interrupt on another CPU) for nearly
      // every reply: a third fewer requests a second, twice the slowest first byte.
    }
    if (!batched_.empty()) co_await flush_batched();  // stopping: what was answered still goes
  }

  // Who is calling, for a route that needs to know, before any of the body
  // is read. A refused request's body is never read: with one to come, the
  // connection ends after the refusal instead.
  awaitable<Step> admit_head(const HeadAdmission& admit, RequestReader& parser, std::optional<HttpReply>& refusal) {
    if (!batched_.empty() && co_await flush_batched() == Sending::failed) co_return Step::ended;
    if (!enter(Phase::admitting)) co_return Step::ended;
    // While its caller is looked up (seconds on a loaded machine) the connection
    // counts as getting on, as with a handler: it must not look idlest at the cap
    // and be closed to make room just before it would have been known.
    c_->progress.store(Clock::time_point::max(), std::memory_order_relaxed);
    HeadVerdict verdict = co_await admit(request_);
    c_->progress.store(Clock::now(), std::memory_order_relaxed);
    expect_progress();  // before the phase that heeds it
    if (!enter(Phase::judging)) co_return Step::ended;
    if (verdict.refusal && !parser.is_done()) {
      co_await finish(std::move(*verdict.refusal), parser.version());
      co_return Step::ended;
    }
    refusal = std::move(verdict.refusal);
    request_.gated = std::move(verdict.call);
    co_return Step::next;
  }

  // The body, once the replies batched so far have gone. A declared length
  // is judged before the client is asked to go on; then the body has the
  // stall bound, and the minimum rate once it has to be waited for. A body
  // cut short reaches the handler as `body_error`.
  awaitable<Step> read_body(RequestReader& parser, std::optional<std::string>& body_error) {
    if (!batched_.empty() && co_await flush_batched() == Sending::failed) co_return Step::ended;
    error_code ec = parser.reserve_declared();
    if (co_await refused_body(ec, parser.version()) || !enter(Phase::body)) co_return Step::ended;
    if (parser.expects_continue() && co_await send_continue(parser.version()) == Sending::failed)
      co_return Step::ended;
    expect_progress();
    for (bool rate_expected = false; const std::size_t want = feed(parser, Until::whole, ec);) {
      if (!std::exchange(rate_expected, true)) expect_body_rate();
      if (!received(parser, co_await wait_for_more(want, ec), ec)) break;
    }
    pace_.end();
    body_due_ = pace_.due();
    if (co_await refused_body(ec, parser.version()) || closed()) co_return Step::ended;
    if (ec) body_error = ec.message();
    co_return Step::next;
  }

  // A handler that takes its time. The replies batched so far go out first,
  // each write under the stall bound; then the client owes nothing until
  // the handler answers. No reply when the connection ended meanwhile.
  awaitable<std::optional<HttpReply>> await_handler(awaitable<HttpReply> handler) {
    if (!batched_.empty()) {
      enter_sending();
      if (co_await flush_batched() == Sending::failed || !enter_handling()) co_return std::nullopt;
    }
    std::optional<HttpReply> reply = co_await std::move(handler);
    expect_progress();  // its writes are bound from the answer on
    co_return reply;
  }

  // batched: kept for the batch, nothing written yet.
  enum class Sending { done, pending, failed, batched };

  // A reply batched while more requests have been read and it is small,
  // else sent.
  Sending send_or_batch(HttpReply reply, unsigned version, bool keep_alive) {
    const bool head_only = request_.method == "HEAD";
    if (!keep_alive || !batchable(reply)) return start_sending(std::move(reply), version, keep_alive, head_only);
    batch(std::move(reply), version, head_only);
    return Sending::batched;
  }

  // Writes the replies batched so far, and waits until they are out.
  awaitable<Sending> flush_batched() {
    head_out_ = batched_;
    body_.clear();
    sent_ = 0;
    error_code ec;
    {
      const auto lock = c_->lock_io();
      sent_ = c_->write_now(reply_buffers(), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent_ = 0;
      co_return co_await finish_sending();
    }
    if (!ec && sent_ < head_out_.size()) co_return co_await finish_sending();
    co_return done_sending(ec);
  }

  // A reply kept for the batch, framed as start_sending would frame it.
  void batch(HttpReply reply, unsigned version, bool head_only) {
    reply = framed_for(request_.target, std::move(reply));
    render_head(reply, version, true);
    batched_.append(head_);
    if (!head_only) batched_.append(reply.body);
  }

  // The head is routed by its path and judged by the guard, whose refusal,
  // if any, is the answer. A route that wants its body, once it has admitted
  // the head, gets it in the connection's body lease. An HTTP/1.1 request must
  // name its host (RFC 9112; the absolute form's authority does not stand in for it).
  std::optional<HttpReply> judge(RequestReader& parser) {
    enter(Phase::judging);
    request_.gated.reset();
    if (parser.version() == 11 && request_.header("host") == nullptr)
      return refusal_reply(400, problem_code::HOST_MISSING, std::string(HOST_MISSING));
    take_absolute_form(request_);
    GuardVerdict guarded = guard_request(request_);
    if (HttpReply* refusal = guarded.refusal()) return std::move(*refusal);
    return std::nullopt;
  }

  // Answers a body over the limits, then the connection closes; false for any other `ec`.
  awaitable<bool> refused_body(const error_code& ec, unsigned version) {
    if (ec == http::error::body_limit)
      co_await finish(refusal_reply(413, problem_code::BODY_TOO_LARGE, "Request body too large"), version);
    else if (ec == boost::system::errc::not_enough_memory)
      co_await finish(unavailable_reply(problem_code::BODIES_OVER_BUDGET, std::string(BODIES_OVER_BUDGET),
                                        SERVER_BUSY_RETRY_SECONDS), version);
    else
      co_return false;
    co_return true;
  }

  // "100 Continue", framed as a reply's head: a plain function handing back
  // the write, so that it costs no frame of its own.
  awaitable<Sending> send_continue(unsigned version) {
    const Head go_on(std::piecewise_construct, std::make_tuple(), std::make_tuple(Fields::allocator_type(&arena_)));
    copy_head(go_on.base(), version, 100);
    head_out_ = head_;
    body_.clear();
    sent_ = 0;
    return finish_sending();
  }

  // The request goes to its handler, which may take its time. Returns the
  // reply, or what to wait for it on: the refusal if judge made one, else
  // the router's dispatch (not reply_of: that would be a coroutine frame
  // even for an immediate reply).
  Router::Dispatch dispatch(RequestReader& parser, std::optional<HttpReply>& refusal,
                            std::optional<std::string>& body_error) {
    enter_handling();
    request_.body = std::move(parser.body);
    request_.body_error = std::move(body_error);
    if (refusal) return std::move(*refusal);
    return c_->router->dispatch(request_);
  }

  // The connection has no deadline while a handler has its request, and
  // counts as getting on; false once it has closed.
  bool enter_handling() {
    c_->progress.store(Clock::time_point::max(), std::memory_order_relaxed);
    return enter(Phase::handling);
  }

  // The handler has answered: the body's room goes back to the lease, and
  // the reply goes out or to the batch.
  void handled(RequestReader& parser) {
    if (const std::size_t held = std::exchange(parser.held, 0)) {
      request_.body = std::string();
      c_->bodies.give_back(held);
    }
    // No handler runs now: at the cap the connection is judged by how it gets on
    // again, and one batched or idle between requests must not count as busy.
    c_->progress.store(Clock::now(), std::memory_order_relaxed);
    enter(Phase::sending);
  }

  // A reply goes out, its writes under the stall bound from here on.
  void enter_sending() {
    expect_progress();
    enter(Phase::sending);
  }

  // Pipelined requests already read are answered together, in one write.
  bool batchable(const HttpReply& reply) const {
    return buffer_.size() > 0 && reply.body.size() <= MAX_BATCHED_REPLY && batched_.size() < MAX_BATCHED_BYTES;
  }

  // After a last reply, whether unread request bytes may still come. A
  // client that asked to close and has sent nothing beyond its request has
  // nothing left to read: the close cannot be a reset.
  bool lingers(const RequestReader& parser) const {
    return parser.keep_alive() || request_.body_error || buffer_.size() > 0;
  }

  // An absolute-form target is routed by its path; its authority is judged as a Host field.
  static void take_absolute_form(HttpRequest& request) {
    const auto absolute = split_absolute_form(request.target);
    if (!absolute) return;
    request.headers.emplace_back("host", std::string(absolute->authority));
    std::string path(absolute->path.starts_with('/') ? "" : "/");
    path.append(absolute->path);
    request.target = std::move(path);
  }

  enum class Until { head, whole };

  // Feeds the parser what has been read, as Beast's read operations do.
  // Returns how much to read next, or 0 once the parser has what `until`
  // asks for or `ec` says why it cannot.
  std::size_t feed(RequestReader& parser, Until until, error_code& ec) {
    const auto done = [&] { return until == Until::head ? parser.is_header_done() : parser.is_done(); };
    while (!done()) {
      if (buffer_.size() > 0) {
        parser.raw = std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec != http::error::need_more) {
          if (ec) return 0;
          continue;
        }
        ec = {};
      }
      const std::size_t size = beast::read_size(buffer_, READ_SIZE);
      if (size == 0) ec = http::error::buffer_overflow;
      return size;
    }
    return 0;
  }

  // Waits for up to `want` more bytes of the request, within its deadline.
  // Hands back the read itself: a plain function, no frame of its own.
  awaitable<std::size_t> wait_for_more(std::size_t want, error_code& ec) {
    start_stall_timer();
    return c_->read_some(buffer_.prepare(want), ec);
  }

  // Takes in what a read brought; false when the message can have no more
  // (`ec` says whether it is whole).
  bool received(RequestReader& parser, std::size_t n, error_code& ec) {
    if (ec == asio::error::eof) {
      // A message cut short is `partial_message`; none begun is the client going away.
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        return false;
      }
      ec = {};
      parser.put_eof(ec);
      return false;
    }
    if (ec) return false;
    buffer_.commit(n);
    if (phase_.load() == Phase::idle) {  // the request has begun: the stall bound
      expect_progress();
      enter(Phase::head);
    }
    const auto now = Clock::now();
    if (pace_.due() != Clock::time_point::max()) {
      pace_.received(n, now, c_->limits.body_rate);
      body_due_.store(pace_.due(), std::memory_order_relaxed);
    }
    c_->progress.store(now, std::memory_order_relaxed);
    return true;
  }

  // A head that could not be read: answer the limit and malformed cases, then close.
  awaitable<void> refuse_head(const error_code& ec, unsigned version) {
    if (version != 10) version = 11;
    if (ec == http::error::header_limit)
      co_await finish(refusal_reply(431, problem_code::HEADERS_TOO_LARGE, "Request header fields too large"), version);
    else if (is_malformed(ec))
      co_await finish(refusal_reply(400, problem_code::BAD_REQUEST, "Bad request"), version);
  }

  // A last reply, then the linger.
  awaitable<void> finish(HttpReply reply, unsigned version) {
    enter_sending();
    Sending sending = start_sending(std::move(reply), version, false, false);
    if (sending == Sending::pending) sending = co_await finish_sending();
    if (sending == Sending::done) co_await linger();
  }


  // Writes what the socket takes at once: it is non-blocking, and a reply
  // that fits the send buffer (the usual case) needs no round through the
  // reactor and no coroutine. The rest, if any, is for finish_sending.
  Sending start_sending(HttpReply reply, unsigned version, bool keep_alive, bool head_only) {
    reply = framed_for(request_.target, std::move(reply));
    render_head(reply, version, keep_alive);
    body_ = head_only ? std::string() : std::move(reply.body);
    head_out_ = head_;
    if (!batched_.empty()) {
      batched_.append(head_);
      head_out_ = batched_;
    }
    error_code ec;
    sent_ = 0;
    {
      const auto lock = c_->lock_io();
      sent_ = c_->write_now(reply_buffers(), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Sending::pending;  // sent_ is 0
    if (!ec && sent_ < head_out_.size() + body_.size()) return Sending::pending;
    return done_sending(ec);
  }

  // Beast frames the head with its fields writer, as its serializer does;
  // copied out once, it is far cheaper to send than through the serializer's
  // nested buffer views, and head and body go out in one call. The same
  // reply within the second gets the same head, which is then not framed
  // anew: the connection's last one is kept, and so is the last one framed
  // on this thread, for clients that connect for each request.
  void render_head(const HttpReply& reply, unsigned version, bool keep_alive) {
    const std::string_view date = current_http_date();
    const HeadInputs inputs(reply, version, keep_alive, date);
    // Framed anew each time: rare, and varying.
    const bool reusable = inputs.reusable() && reply.status != 405 && reply.status != 503 && reply.run == 0;
    if (reusable && last_head_ && *last_head_ == inputs) return;
    thread_local FramedHead recent;
    if (reusable && recent.inputs && *recent.inputs == inputs) {
      head_.assign(recent.head);
      last_head_ = inputs;
      return;
    }
    Head head(std::piecewise_construct, std::make_tuple(), std::make_tuple(Fields::allocator_type(&arena_)));
    head.result(static_cast<http::status>(reply.status));
    head.version(version);
    head.set(http::field::date, date);
    if (reply.content_type) head.set(http::field::content_type, *reply.content_type);
    if (reply.status == 405) head.set(http::field::allow, reply.allow);  // RFC 9110 asks both
    if (reply.status == 503) head.set(http::field::retry_after, std::to_string(reply.retry_after));
    if (reply.run != 0) head.set(RUN_FIELD, std::to_string(reply.run));
    head.content_length(reply.body.size());
    head.keep_alive(keep_alive);
    copy_head(head.base(), version, reply.status);
    if (!reusable) return;
    last_head_ = inputs;
    recent.inputs = inputs;
    recent.head.assign(head_);
  }

  void copy_head(const Fields& fields, unsigned version, unsigned status) {
    last_head_.reset();
    head_.clear();
    // Room for a usual head at once: grown piece by piece, a connection's
    // first head took four allocations.
    head_.reserve(USUAL_HEAD_BYTES);
    const Fields::writer writer(fields, version, status);
    const auto pieces = writer.get();
    for (const auto piece : beast::buffers_range_ref(pieces))
      head_.append(static_cast<const char*>(piece.data()), piece.size());
  }

  // What is left of the reply.
  std::array<asio::const_buffer, 2> reply_buffers() const {
    const std::size_t of_head = std::min(sent_, head_out_.size());
    return {asio::buffer(head_out_) + of_head, asio::buffer(body_) + (sent_ - of_head)};
  }

  // The rest of the reply, one write at a time: each is started holding
  // the I/O lock, which a composed write could not do for its later writes.
  awaitable<Sending> finish_sending() {
    error_code ec;
    while (!ec && sent_ < head_out_.size() + body_.size()) {
      // A client taking a large reply slowly is not stalled. Writes are kept
      // short so that progress shows: on Windows one overlapped send of the
      // whole rest would only complete when all of it had gone.
      expect_progress();
      c_->progress.store(Clock::now(), std::memory_order_relaxed);  // the client takes the reply
      start_stall_timer();
      sent_ += co_await c_->write_some(beast::buffers_prefix(WRITE_CHUNK, reply_buffers()), ec);
    }
    co_return done_sending(ec);
  }

  Sending done_sending(const error_code& ec) {
    body_ = std::string();
    batched_.clear();
    head_out_ = {};
    return ec ? Sending::failed : Sending::done;
  }

  awaitable<void> linger() {
    error_code ec;
    {
      const auto lock = c_->lock_io();
      c_->shutdown_send(ec);
      if (ec || !enter(Phase::lingering)) co_return;
      deadline_ = Clock::now() + std::min<std::chrono::milliseconds>(LINGER, c_->limits.stall_timeout);
      if (stall_timer_)
        stall_timer_->cancel();  // nearer than the stall timer's next look
      else
        start_stall_timer_holding_lock();
    }
    std::array<char, 4096> discard;
    while (!ec) co_await c_->read_some(asio::buffer(discard), ec);
  }

  // The stall timer starts with the first wait on the client.
  void start_stall_timer() {
    if (stall_timer_) return;
    const auto lock = c_->lock_io();
    start_stall_timer_holding_lock();
  }
  void start_stall_timer_holding_lock() {
    stall_timer_.emplace(c_->executor);
    run_stall_timer(shared_from_this(), *stall_timer_, *c_);
  }

  // The next read or write must end within the stall timeout.
  void expect_progress() { deadline_ = Clock::now() + c_->limits.stall_timeout; }

  // Until a byte of the next request comes, the connection is idle and kept
  // for the idle timeout; from that byte on, the request has the stall
  // timeout. Bytes already read (pipelined) are its beginning.
  void next_request() {
    const auto now = Clock::now();
    const bool begun = buffer_.size() > 0;
    deadline_ = now + (begun ? c_->limits.stall_timeout : c_->limits.idle_timeout);
    enter(begun ? Phase::head : Phase::idle);
    c_->progress.store(now, std::memory_order_relaxed);
  }

  // A body that has to be waited for must keep the minimum rate, counted
  // from here, on top of the stall bound.
  void expect_body_rate() {
    pace_.begin(Clock::now(), c_->limits.body_rate);
    body_due_ = pace_.due();
    const auto lock = c_->lock_io();
    if (stall_timer_) deadline_nearer(*stall_timer_, deadline());
  }

 public:
  // For run_stall_timer, holding the I/O lock.
  bool closed() const { return phase_.load() == Phase::closed; }
  // The deadline of the step the connection is in.
  Clock::time_point deadline() const {
    const Phase now = phase_.load();
    if (now == Phase::admitting || now == Phase::handling) return Clock::time_point::max();
    return std::min(deadline_.load(), body_due_.load());
  }
  void expire() { close_holding_lock(); }

 private:
  // Moves to `next` unless the connection has closed meanwhile: the stall
  // timer and a stop close it from other threads. False once it has closed.
  bool enter(Phase next) {
    Phase now = phase_.load();
    while (now != Phase::closed && !phase_.compare_exchange_weak(now, next)) {
    }
    return now != Phase::closed;
  }

  void close() {
    const auto lock = c_->lock_io();
    close_holding_lock();
  }

  void close_holding_lock() {
    if (phase_.exchange(Phase::closed) == Phase::closed) return;
    c_->close_socket_holding_lock();
    if (stall_timer_) stall_timer_->cancel();
  }

  std::shared_ptr<Connection> c_;
  std::array<std::byte, 2048> arena_space_;
  std::pmr::monotonic_buffer_resource arena_{arena_space_.data(), arena_space_.size()};
  beast::flat_buffer buffer_;
  // The reply being written, and how much of it the socket took.
  std::string head_;
  // What a reply's head is framed from. Content types are the routes' own
  // constants; the date is held in place, as it changes each second.
  class HeadInputs {
   public:
    HeadInputs(const HttpReply& reply, unsigned version, bool keep_alive, std::string_view date)
        : status_(reply.status),
          version_(version),
          keep_alive_(keep_alive),
          length_(reply.body.size()),
          content_type_(reply.content_type),
          retry_after_(reply.retry_after),
          date_size_(date.size() <= date_.size() ? date.size() : 0) {
      std::copy_n(date.data(), date_size_, date_.data());
    }
    std::string_view date() const { return {date_.data(), date_size_}; }
    // False for a date too long to hold (a year past 9999).
    bool reusable() const { return date_size_ != 0; }
    bool operator==(const HeadInputs& other) const {
      return status_ == other.status_ && version_ == other.version_ && keep_alive_ == other.keep_alive_ &&
             length_ == other.length_ && content_type_ == other.content_type_ &&
             retry_after_ == other.retry_after_ && date() == other.date();
    }

   private:
    unsigned status_;
    unsigned version_;
    bool keep_alive_;
    std::size_t length_;
    std::optional<std::string_view> content_type_;
    unsigned retry_after_;
    std::array<char, 32> date_{};  // "Sun, 06 Nov 1994 08:49:37 GMT": 29
    std::size_t date_size_;
  };
  // What head_ was framed from, when it is a reply's head.
  std::optional<HeadInputs> last_head_;
  struct FramedHead {
    std::optional<HeadInputs> inputs;
    std::string head;
  };
  std::string body_;
  // Replies to pipelined requests not yet written, and what is sent before
  // body_: head_, or the batch with head_ at its end.
  std::string batched_;
  std::string_view head_out_;
  std::size_t sent_ = 0;
  HttpRequest request_;
  // The stall timer runs apart from the coroutine: it is used holding the
  // I/O lock, and these are shared with it and with the stop action. It is
  // made by the first wait on the client: a request that arrived whole and
  // a reply the socket took at once need no timer.
  std::optional<asio::steady_timer> stall_timer_;
  std::atomic<Phase> phase_ = Phase::idle;
  // Of the step the connection is in, for those with a deadline (deadline()).
  std::atomic<Clock::time_point> deadline_ = Clock::time_point::max();
  // The minimum rate of a body being waited for (expect_body_rate), used by
  // the coroutine only, and its due time for the stall timer.
  BodyPace pace_;
  std::atomic<Clock::time_point> body_due_ = Clock::time_point::max();
};

}  // namespace

awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string received) {
  return Http1Connection::run(std::make_shared<Http1Connection>(std::move(connection), std::move(received)));
}

}  // namespace lumenwick::server_detail
