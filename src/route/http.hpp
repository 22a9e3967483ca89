#pragma once
// One HTTP request and reply as the routes see them, whatever the wire version.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenwick {

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // origin form, e.g. "/ping/x?y" (HTTP/2: the :path)
  // Header names in lower case, values as sent; HTTP/2 pseudo-headers are not listed
  // here, except that :authority is given as "host" when no host header came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body could not be read to its end (the transport's description).
  std::optional<std::string> body_error;

  // First header with this lower-case name, or null.
  const std::string* header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
      if (name == lower_name) return &value;
    return nullptr;
  }
};

struct HttpReply {
  unsigned status = 200;
  // Static text, such as TEXT_PLAIN_UTF8: every reply names one of a few
  // media types, and a view of a literal costs no allocation per reply.
  // No Content-Type header when absent.
  std::optional<std::string_view> content_type;
  std::string body;
};

inline HttpReply text_reply(unsigned status, std::string body) {
  return HttpReply{status, TEXT_PLAIN_UTF8, std::move(body)};
}

}  // namespace lumenwick
