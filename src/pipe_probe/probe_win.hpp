#pragma once
// The probe triggers of the service: the start-up probe and the "pipe-probe" route.
#include "pipe_probe/probe_route.hpp"

namespace lumenwick {

// One probe over a fresh private pipe of this process; at most one runs at a
// time. Blocks for at most about 1.5 s.
PipeProbeResult run_pipe_probe();

// Logs "[startup-pipe-probe] begin", probes, logs "[startup-pipe-probe] result {json}".
// Blocking: run it on the blocking-task pool.
void run_startup_pipe_probe();

// GET "pipe-probe" running `run_pipe_probe` on `blocking`.
Route pipe_probe_route(boost::asio::any_io_executor blocking);

}  // namespace lumenwick
