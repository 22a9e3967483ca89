#pragma once
// The start route's acceptance order and digest gate, apart from the system:
// the file and the launch come through `CoreCandidate`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_process/start_params.hpp"
#include "platform/result.hpp"
#include "route/http.hpp"
#include "route/route_rules.hpp"

namespace lumenwick {

// Absent, or printable ASCII that parses as a media type application/json (any case, any parameters).
bool content_type_accepted(const std::string* value) noexcept;

// The reply body when the file is not the allowed core; `file_digest` is empty when unreadable.
std::string digest_rejection_message(std::string_view file_digest, std::string_view allowed_digest);

enum class DataOpen { Opened, Busy, Failed };

// What a start came to.
enum class StartOutcome {
  launched,
  path_refused,      // the path is not one a core may be started from
  location_refused,  // the core's folder or a folder above it can be changed by others, or is a link
  folder_in_use,     // another program kept a folder on the path held
  argument_refused,  // the caller may not pass this argument
  digest_mismatch,   // the file is not the allowed core, or could not be read
  launch_failed,
};
// "launched", "path-refused", ...: the typed routes' code.
std::string_view start_outcome_code(StartOutcome outcome);

struct StartResult {
  StartOutcome outcome = StartOutcome::launched;
  std::string text;      // the plain route's body: empty when launched
  std::uint64_t run = 0;  // the launched core's run
  bool operator==(const StartResult&) const = default;
};

// The requested file, opened once: what the gate hashes is what gets launched.
class CoreCandidate {
 public:
  virtual ~CoreCandidate() = default;
  // Refused, with the reason, when the core may not run from where it lies; judged
  // before any of its data is opened. Done when it may go on (also when the file is not
  // there: the data open then fails).
  virtual Result<void> check_location() = 0;
  // Opens the file's data without waiting; Busy while another program holds the file,
  // or a folder on its way, in a way that keeps it out.
  virtual DataOpen open_data() = 0;
  // The reply when it stayed Busy; empty for the rejection with an empty digest.
  virtual std::string busy_text() = 0;
  // 64 lowercase hex digits, or empty when the file cannot be read to its end.
  virtual std::string digest() = 0;
  // The core's run, once it runs.
  virtual Result<std::uint64_t> launch(const std::string& arg) = 0;
};
using OpenCandidate = std::function<std::unique_ptr<CoreCandidate>(const std::string& path)>;
// The argument rule for the caller who asked: refused with the reply, or done.
using ArgumentCheck = std::function<Result<void>(const std::string& arg)>;

// Content-Type, body and StartParams, in this order: the params or the rejection.
std::variant<StartParams, Rejection> accept_start_request(const HttpRequest& request);

// One start request after it was accepted, in the order that reads nothing a cheaper
// check can refuse: the location rule, the argument rule, the data open, the digest
// gate; then the launch. A busy data open gives its turn up and is tried again later (off the
// checking thread), so one held file cannot hold everyone's starts and stops.
class StartJob {
 public:
  StartJob(StartParams params, std::string allowed_digest, OpenCandidate open, ArgumentCheck check_argument);
  // One try of the checks: the refusal, or nothing when they passed (ready()) or
  // the data was busy and this was not the last try.
  std::optional<StartResult> check(bool last_try);
  // The checks passed: the digest is the allowed one.
  bool ready() const { return ready_; }
  // After ready(): launched with its run, or launch_failed with the failure's message.
  StartResult launch();

 private:
  StartParams params_;
  std::string allowed_digest_;
  OpenCandidate open_;
  ArgumentCheck check_argument_;
  std::unique_ptr<CoreCandidate> candidate_;  // kept across tries, with what it holds
  bool ready_ = false;
};

}  // namespace lumenwick
