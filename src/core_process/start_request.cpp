#include "core_process/start_request.hpp"
#include "route/problem.hpp"

#include <variant>

#include "core_process/start_params.hpp"
#include "platform/ascii.hpp"

namespace lumenwick {
namespace {

bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// Reads a token at `at`; empty when there is none.
std::string_view take_token(std::string_view text, std::size_t& at) noexcept {
  const std::size_t start = at;
  while (at < text.size() && is_tchar(text[at])) ++at;
  return text.substr(start, at - start);
}

// On success `at` stands just past the closing quote. Without an opening quote it stays put, but
// an unterminated string leaves it at the end of the text.
bool take_quoted_string(std::string_view text, std::size_t& at) noexcept {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '"') {
      ++at;
      return true;
    }
    // The extra step skips the escaped character, so in "a\"b" the middle quote does not close the
    // string. A backslash as the last character has nothing to escape and fails.
    if (text[at] == '\\' && ++at == text.size()) return false;
  }
  return false;
}

// media-type = type "/" subtype *( OWS ";" OWS token "=" ( token / quoted-string ) ), with OWS around it.
bool is_json_media_type(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size() && is_ows(text[at])) ++at;
  const std::string_view type = take_token(text, at);
  if (type.empty() || at >= text.size() || text[at] != '/') return false;
  ++at;
  const std::string_view subtype = take_token(text, at);
  if (subtype.empty()) return false;
  for (;;) {
    while (at < text.size() && is_ows(text[at])) ++at;
    if (at == text.size()) break;
    if (text[at] != ';') return false;
    ++at;
    while (at < text.size() && is_ows(text[at])) ++at;
    // No space may stand around "=", and a trailing ";" fails because an empty name follows it.
    if (take_token(text, at).empty() || at >= text.size() || text[at] != '=') return false;
    ++at;
    // A quote is no token character, so a failed token read leaves `at` on the quote for the
    // second reader.
    if (take_token(text, at).empty() && !take_quoted_string(text, at)) return false;
  }
  return ascii_equal_ignoring_case(type, "application") && ascii_equal_ignoring_case(subtype, "json");
}

}  // namespace

bool content_type_accepted(const std::string* value) noexcept {
  if (value == nullptr) return true;
  // Needed besides the parser, which takes any byte inside a quoted string.
  for (const char c : *value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return is_json_media_type(*value);
}

std::string digest_rejection_message(std::string_view file_digest, std::string_view allowed_digest) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += file_digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += allowed_digest;
  text += '.';
  return text;
}

std::variant<StartParams, Rejection> accept_start_request(const HttpRequest& request) {
  if (!content_type_accepted(request.header("content-type")))
    return Rejection{UNSUPPORTED_MEDIA_TYPE, std::string(UNSUPPORTED_CONTENT_TYPE_TEXT), problem_code::UNSUPPORTED_MEDIA_TYPE};
  if (request.body_error) return Rejection{400, "Request body read error: " + *request.body_error, problem_code::BAD_REQUEST};
  auto read = read_start_params(request.body);
  if (!read) return Rejection{400, "Request body deserialize error: " + message(read.failure()), problem_code::BAD_REQUEST};
  return std::move(read).value();
}

StartJob::StartJob(StartParams params, std::string allowed_digest, OpenCandidate open, ArgumentCheck check_argument)
    : params_(std::move(params)),
      allowed_digest_(std::move(allowed_digest)),
      open_(std::move(open)),
      check_argument_(std::move(check_argument)) {}

std::optional<StartResult> StartJob::check(bool last_try) {
  if (!candidate_) {
    candidate_ = open_(params_.path);
    if (auto location = candidate_->check_location(); !location)
      return StartResult{StartOutcome::location_refused, message(location.failure())};
    if (auto argument = check_argument_(params_.arg); !argument)
      return StartResult{StartOutcome::argument_refused, message(argument.failure())};
  }
  const auto mismatch = [this](std::string_view digest) {
    return StartResult{StartOutcome::digest_mismatch, digest_rejection_message(digest, allowed_digest_)};
  };
  switch (candidate_->open_data()) {
    case DataOpen::Busy: {
      if (!last_try) return std::nullopt;
      std::string text = candidate_->busy_text();
      if (text.empty()) return mismatch("");
      return StartResult{StartOutcome::folder_in_use, std::move(text)};
    }
    case DataOpen::Failed:
      return mismatch("");
    case DataOpen::Opened:
      break;
  }
  const std::string digest = candidate_->digest();
  if (digest.size() != 64 || digest != allowed_digest_) return mismatch(digest);
  ready_ = true;
  return std::nullopt;
}

StartResult StartJob::launch() {
  const Result<std::uint64_t> launched = candidate_->launch(params_.arg);
  if (!launched) return StartResult{StartOutcome::launch_failed, message(launched.failure())};
  return StartResult{StartOutcome::launched, {}, *launched};
}

std::string_view start_outcome_code(StartOutcome outcome) {
  switch (outcome) {
    case StartOutcome::launched: return "launched";
    case StartOutcome::path_refused: return "path-refused";
    case StartOutcome::location_refused: return "location-refused";
    case StartOutcome::folder_in_use: return "folder-in-use";
    case StartOutcome::argument_refused: return "argument-refused";
    case StartOutcome::digest_mismatch: return "digest-mismatch";
    case StartOutcome::launch_failed: return "launch-failed";
  }
  return "launch-failed";
}

}  // namespace lumenwick
