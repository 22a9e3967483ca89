// Any bytes as one HTTP/1.x connection's input, requests pipelined on it as
// they come: whole exchanges through the server's reading, the guard, the
// router and its handlers, and the replies' framing. Checks that the
// connection ends once its client has closed, and that what the server sent
// is a run of complete HTTP/1.x responses, read back with Beast's parser.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "exchange/exchange.hpp"

namespace {

namespace http = boost::beast::http;
using fuzz_exchange::require;

// The responses, one after another. Only when every request sent is known not
// to be a HEAD: the reply to one has a Content-Length and no body, which a
// reader that does not know the request takes for the start of a body.
void check_responses(std::string_view reply, bool clean_end) {
  while (!reply.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(reply.data(), reply.size()), ec);
    reply.remove_prefix(used);
    if (ec == http::error::need_more && parser.need_eof()) {
      require(reply.empty(), "a close-delimited body left bytes unread");
      parser.put_eof(ec);
    }
    if (ec == http::error::need_more) {
      require(!clean_end, "the server closed in order in the middle of a response");
      return;
    }
    require(!ec, "the server sent something that is not an HTTP/1.x response");
    require(parser.is_done(), "a response was not read to its end");
    const unsigned version = parser.get().version();
    require(version == 10 || version == 11, "a response names a version other than HTTP/1.0 or 1.1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto close = fuzz_exchange::take_close(input);
  const auto outcome = fuzz_exchange::exchange(fuzz_exchange::Protocol::http1, close, input);
  if (input.find("HEAD") == std::string_view::npos) check_responses(outcome.reply, outcome.clean_end);
  return 0;
}
