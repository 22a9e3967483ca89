#pragma once
// One HTTP request and reply as the routes see them, whatever the wire version.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenwick {

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

// One end of a TCP connection.
struct TcpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// Who is calling on a connection, as the caller lookup found it (caller/identified_caller.hpp).
struct IdentifiedCaller;

// Who a request of a gated route is for, as its head admission found (caller/caller_gate.hpp).
struct GatedCall;

// How far the caller on a connection is known, for the server's shares of
// bodies, slots and lookups: strangers must never crowd out the desktop client.
enum class PeerStanding : std::uint8_t {
  unknown,       // no lookup has answered yet
  unidentified,  // no process could be named as the caller, or the rule refuses it
  identified,    // a caller the rule allows
};

// What the requests of one connection share; the control server makes it at the accept.
struct ConnectionContext {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::chrono::system_clock::time_point accepted;

  // Set once, when the caller lookup answers (owner_pid first, then standing,
  // released); read by the server's limits. Mutable: the routes that look the
  // caller up see the connection as const.
  mutable std::atomic<PeerStanding> standing{PeerStanding::unknown};
  // The owner process's ID once identified, else 0: with the remote address,
  // the key of the peer's share.
  mutable std::atomic<std::uint32_t> owner_pid{0};

  // Who is calling, once the connection's one lookup has answered; null before.
  std::shared_ptr<const IdentifiedCaller> caller() const { return caller_.load(); }
  // The first caller remembered stays.
  void remember_caller(std::shared_ptr<const IdentifiedCaller> found) const {
    std::shared_ptr<const IdentifiedCaller> none;
    caller_.compare_exchange_strong(none, std::move(found));
  }

 private:
  mutable std::atomic<std::shared_ptr<const IdentifiedCaller>> caller_;
};

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // origin form, e.g. "/ping/x?y" (HTTP/2: the :path)
  // Header names in lower case, values as sent; HTTP/2 pseudo-headers are not listed
  // here, except that :authority is given as "host" when no host header came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body could not be read to its end (the transport's description).
  std::optional<std::string> body_error;
  // The connection it came on; null for a request made without one (tests).
  const ConnectionContext* connection = nullptr;
  // Set by the route's head admission, if it has one.
  std::shared_ptr<const GatedCall> gated;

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
  // What RFC 9110 asks of two statuses, sent only with them: on a 405 the
  // methods the path takes, as the Allow field ("" for a path that no route
  // has); on a 503 the seconds after which a retry may succeed, as Retry-After.
  std::string allow;
  unsigned retry_after = 1;
  // A refusal's stable name ("caller-unidentified"), given where it is made: the
  // typed routes send it in their problem documents. A literal; empty for a success.
  std::string_view code;
  // The run of the core this request launched, as the Lumenwick-Run field; 0 for none.
  std::uint64_t run = 0;
};

inline constexpr std::string_view RUN_FIELD = "Lumenwick-Run";

inline HttpReply text_reply(unsigned status, std::string body) {
  return HttpReply{status, TEXT_PLAIN_UTF8, std::move(body)};
}

// A 4xx or 5xx with its text and its code.
inline HttpReply refusal_reply(unsigned status, std::string_view code, std::string body) {
  HttpReply reply = text_reply(status, std::move(body));
  reply.code = code;
  return reply;
}

// A 503: the service cannot carry the request out now; a retry after
// `retry_after` seconds may succeed.
inline HttpReply unavailable_reply(std::string_view code, std::string body, unsigned retry_after) {
  HttpReply reply = refusal_reply(503, code, std::move(body));
  reply.retry_after = retry_after;
  return reply;
}

}  // namespace lumenwick
