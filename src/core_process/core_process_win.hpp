#pragma once
// What the service body and the watchdog use of core process control.
#include <string>
#include <vector>

#include "route/route.hpp"

namespace lumenwick {

// A note of the service's own: into the recent lines, as the helper's.
void line_sink(std::string line);
// The lines of one read of the core's output, in order (one entry of the mirror's
// queue): into the recent lines as the core's; "[ipc-out]" lines also into the helper log.
void line_sink_all(std::vector<std::string> lines);

// The process-wide core slot's operations (see CoreSlot).
void stop_core();
bool core_running();

// At start-up, before any request: a core that an earlier instance of the service left
// running, as recorded at its launch, is put back in the slot; one log line says
// whether it was taken back or its record discarded.
void take_back_core();

// Launches and stops wait their turn on one thread of their own, behind at most
// CORE_CONTROL_QUEUE_CAPACITY others, after a start's checks on another thread; once closed (the service stops), the waiting
// ones are answered at once and no new one is taken.
void close_core_control();

// From now on every core's end is one [helper] line in helper.log and in the
// recent lines, and wakes the status requests that wait.
void report_core_ends();

// POST /start (gate against ALLOWED_CORE_DIGEST, then launch), POST /stop, GET /logs;
// and beside them, for programs, POST /v1/start, POST /v1/stop, GET /v1/status.
Route start_route();
Route stop_route();
Route logs_route();
// GET /v1/logs: the recent lines as entries after a cursor, with a long poll; the caller rule of /logs.
Route followed_logs_route();
Route typed_start_route();
Route typed_stop_route();
Route status_route();

}  // namespace lumenwick
