#pragma once
// The "pipe-probe" route: a probe on the blocking-task pool, its result as JSON.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <functional>

#include "pipe_probe/probe_result.hpp"
#include "route/http.hpp"
#include "route/route.hpp"

namespace lumenwick {


// 200 with the JSON form for every outcome; 500 with an empty body and no
// Content-Type when the JSON cannot be written.
HttpReply pipe_probe_reply(const PipeProbeResult& result);

// GET "pipe-probe": runs `probe` as a task on `blocking` and awaits it; a task
// that fails or is cancelled gives the "join" result.
Route pipe_probe_route(boost::asio::any_io_executor blocking, std::function<PipeProbeResult()> probe);

}  // namespace lumenwick
