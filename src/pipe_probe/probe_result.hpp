#pragma once
// The outcome of one pipe probe, the state its worker shares with the waiting
// caller, and the JSON form of the outcome.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.hpp"
#include "platform/thread_start.hpp"

namespace lumenwick {

struct PipeProbeResult {
  bool ok = false;
  bool listener_ok = false;
  bool client_connect_ok = false;
  bool roundtrip_ok = false;
  bool timed_out = false;
  std::optional<std::string> error_layer;  // set together with `error`
  std::optional<std::string> error;
  std::string pipe_name;

  bool operator==(const PipeProbeResult&) const = default;
};

// Keeps the first failure: a later one is discarded.
void record_failure(PipeProbeResult& result, std::string_view layer, std::string_view message);

// A result of a probe that never ran: all flags no, empty pipe name.
PipeProbeResult unrun_probe_result(std::string_view layer, std::string_view message);

// Compact JSON, members in field order. Fails when a text is not valid UTF-8 (it
// could not be written as a JSON string) or memory runs out.
Result<std::string> probe_result_json(const PipeProbeResult& result);

// One probe's result behind its lock; every update and copy holds the lock briefly.
class ProbeState {
 public:
  explicit ProbeState(std::string pipe_name) { result_.pipe_name = std::move(pipe_name); }

  template <typename Update>
  void update(Update&& change) {
    std::lock_guard lock(mutex_);
    change(result_);
  }
  void record_failure(std::string_view layer, std::string_view message) {
    update([&](PipeProbeResult& r) { lumenwick::record_failure(r, layer, message); });
  }
  PipeProbeResult copy() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  mutable std::mutex mutex_;
  PipeProbeResult result_;
};

}  // namespace lumenwick
