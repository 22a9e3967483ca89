/*
 * Binds the generic probe code to this process: its id, one trigger and the real worker. The
 * start-up probe and the route share that trigger, so when they overlap the later one gets the
 * "busy" result.
 */
#include "pipe_probe/probe_win.hpp"

#include "helper_log/log_writer_win.hpp"
#include "pipe_probe/probe_engine_win.hpp"
#include "pipe_probe/probe_trigger.hpp"

namespace lumenwick {
namespace {

ProbeTrigger process_probe_trigger;  // lives as long as the process, as detached workers need

void real_worker(const std::string& path, const std::shared_ptr<ProbeState>& state, std::atomic<bool>& in_flight) {
  run_probe_worker(path, state, in_flight);
}

}  // namespace

PipeProbeResult run_pipe_probe() {
  return run_pipe_probe(process_probe_trigger, ::GetCurrentProcessId(), real_worker);
}

void run_startup_pipe_probe() {
  // The lambda picks the overload without arguments.
  run_startup_probe([] { return run_pipe_probe(); }, [](std::string_view line) { append_log_line(line); });
}

Route pipe_probe_route(boost::asio::any_io_executor blocking) {
  return pipe_probe_route(std::move(blocking), [] { return run_pipe_probe(); });
}

}  // namespace lumenwick
