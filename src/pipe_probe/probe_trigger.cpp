#include "pipe_probe/probe_trigger.hpp"

#include <exception>

#include "pipe_probe/probe_frame.hpp"

namespace lumenwick {

PipeProbeResult run_pipe_probe(ProbeTrigger& trigger, std::uint64_t process_id, const ProbeWorker& worker,
                               const ThreadStart& start_thread) {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; a refused one uses up no
  // counter value.
  if (!trigger.in_flight.compare_exchange_strong(expected, true)) return unrun_probe_result("busy", BUSY_MESSAGE);

  const std::string path = probe_pipe_path(process_id, trigger.counter.fetch_add(1));
  auto state = std::make_shared<ProbeState>(path);
  // The flag alone cannot tell this caller that its worker ended: another
  // caller may set it again right after the worker cleared it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // Path and shared pointers are captured by value because a detached worker outlives this
    // frame; only the flag is a reference.
    thread = start_thread([worker, path, state, finished, &in_flight = trigger.in_flight] {
      worker(path, state, in_flight);
      finished->store(true);
    });
  } catch (const std::exception& e) {
    state->record_failure("thread", std::string("probe worker start error: ") + e.what());
    // No worker exists to clear the flag, and left set it would make each later probe "busy".
    trigger.in_flight.store(false);
    return state->copy();
  }

  const auto deadline = std::chrono::steady_clock::now() + PROBE_BUDGET;
  while (!finished->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread.detach();  // it still clears the flag when it ends
      // The timeout is marked on a copy, as the worker may still be writing to the shared state.
      PipeProbeResult copy = state->copy();
      copy.timed_out = true;
      record_failure(copy, "timeout", "probe exceeded " + std::to_string(PROBE_BUDGET.count()) + "ms budget");
      return copy;
    }
    std::this_thread::sleep_for(PROBE_POLL);
  }
  thread.join();
  return state->copy();
}

void run_startup_probe(const std::function<PipeProbeResult()>& probe,
                       const std::function<void(std::string_view)>& log) {
  log("[startup-pipe-probe] begin");
  const Result<std::string> json = probe_result_json(probe());
  log("[startup-pipe-probe] result " + (json ? *json : std::string(STARTUP_SERIALIZE_FALLBACK)));
}

}  // namespace lumenwick
