#include "pipe_probe/probe_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "pipe_probe/probe_trigger.hpp"

namespace lumenwick {
namespace {

boost::asio::awaitable<PipeProbeResult> probe_task(std::function<PipeProbeResult()> probe) { co_return probe(); }

// A free coroutine with its arguments by value: nothing it uses lives in the route.
boost::asio::awaitable<RouteOutcome> serve_pipe_probe(boost::asio::any_io_executor blocking,
                                                      std::function<PipeProbeResult()> probe) {
  PipeProbeResult result;
  try {
    result = co_await boost::asio::co_spawn(blocking, probe_task(std::move(probe)), boost::asio::use_awaitable);
  } catch (const std::exception&) {
    // What the probe throws comes out of the co_await and becomes an ordinary result.
    result = unrun_probe_result("join", JOIN_MESSAGE);
  }
  co_return pipe_probe_reply(result);
}

}  // namespace

HttpReply pipe_probe_reply(const PipeProbeResult& result) {
  Result<std::string> json = probe_result_json(result);
  if (!json) return HttpReply{500, std::nullopt, {}};
  return HttpReply{200, APPLICATION_JSON, std::move(*json)};
}

Route pipe_probe_route(boost::asio::any_io_executor blocking, std::function<PipeProbeResult()> probe) {
  RouteHandler handler = [blocking = std::move(blocking), probe = std::move(probe)](const HttpRequest&) {
    return serve_pipe_probe(blocking, probe);
  };
  return Route{"pipe-probe", "GET", std::move(handler)};
}

}  // namespace lumenwick
