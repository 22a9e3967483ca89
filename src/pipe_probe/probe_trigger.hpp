#pragma once
// When a probe runs: one at a time in the process, each on a fresh pipe path,
// and its caller waits at most the time budget.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipe_probe/probe_result.hpp"

namespace lumenwick {

inline constexpr std::chrono::milliseconds PROBE_BUDGET{1500};
inline constexpr std::chrono::milliseconds PROBE_POLL{50};

inline constexpr std::string_view BUSY_MESSAGE = "another pipe probe is still running";
inline constexpr std::string_view JOIN_MESSAGE = "probe worker join error";
inline constexpr std::string_view STARTUP_SERIALIZE_FALLBACK = R"({"error":"probe serialize failed"})";

// The single-flight flag and the probe counter.
struct ProbeTrigger {
  std::atomic<bool> in_flight{false};
  std::atomic<std::uint64_t> counter{0};
};

// Runs one probe to its end on the calling thread and clears `in_flight` last.
using ProbeWorker = std::function<void(const std::string& path, const std::shared_ptr<ProbeState>& state,
                                       std::atomic<bool>& in_flight)>;

// Blocks for at most about PROBE_BUDGET. The worker may outlive the call: keep
// `trigger` alive until its `in_flight` is clear.
PipeProbeResult run_pipe_probe(ProbeTrigger& trigger, std::uint64_t process_id, const ProbeWorker& worker,
                               const ThreadStart& start_thread = start_plain_thread);

// The start-up probe: "[startup-pipe-probe] begin", the probe, then
// "[startup-pipe-probe] result {json}", each through `log`.
void run_startup_probe(const std::function<PipeProbeResult()>& probe,
                       const std::function<void(std::string_view)>& log);

}  // namespace lumenwick
