#pragma once
// The start route's acceptance order and digest gate, apart from the system:
// the file and the launch come through `CoreCandidate`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core_process/start_params.hpp"
#include "route/http.hpp"
#include "route/route_rules.hpp"

namespace lumenwick {

inline constexpr unsigned UNSUPPORTED_MEDIA_TYPE = 415;
inline constexpr std::string_view UNSUPPORTED_CONTENT_TYPE_TEXT = "The request's content-type is not supported";

// Absent, or printable ASCII that parses as a media type application/json (any case, any parameters).
bool content_type_accepted(const std::string* value) noexcept;

// The reply body when the file is not the allowed core; `file_digest` is empty when unreadable.
std::string digest_rejection_message(std::string_view file_digest, std::string_view allowed_digest);

// The requested file, opened once: what the gate hashes is what gets launched.
class CoreCandidate {
 public:
  virtual ~CoreCandidate() = default;
  // 64 lowercase hex digits, or empty when the file cannot be opened or read to its end.
  virtual std::string digest() = 0;
  // Empty when the core runs, otherwise the failure text.
  virtual std::string launch(const std::string& arg) = 0;
};
using OpenCandidate = std::function<std::unique_ptr<CoreCandidate>(const std::string& path)>;

// Content-Type, body and StartParams, in this order: the params or the rejection.
std::variant<StartParams, Rejection> accept_start_request(const HttpRequest& request);
// The digest gate, then the launch: 200 with the outcome.
HttpReply gate_and_launch(const StartParams& params, std::string_view allowed_digest, const OpenCandidate& open);

}  // namespace lumenwick
