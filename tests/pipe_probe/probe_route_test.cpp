#include "pipe_probe/probe_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>

#include "pipe_probe/probe_frame.hpp"
#include "pipe_probe/probe_trigger.hpp"

namespace lumenwick {
namespace {

// Serves one request through the route on a run time with its own blocking pool.
HttpReply serve(std::function<PipeProbeResult()> probe) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  const Route route = pipe_probe_route(blocking.get_executor(), std::move(probe));
  const HttpRequest request{"GET", "/pipe-probe", {}, {}, std::nullopt};
  // Nothing has run yet at this point: the coroutine starts inside io.run(), which returns once it
  // has finished and no work is left.
  auto outcome = boost::asio::co_spawn(io, std::get<RouteHandler>(route.handler)(request), boost::asio::use_future);
  io.run();
  blocking.join();
  // get() would rethrow an exception that escaped the handler, so a throwing probe must have been
  // turned into a reply before this.
  RouteOutcome result = outcome.get();
  EXPECT_TRUE(std::holds_alternative<HttpReply>(result));
  return std::get<HttpReply>(result);
}

TEST(PipeProbeRoute, IsGetOnItsWord) {
  boost::asio::thread_pool blocking(1);
  const Route route = pipe_probe_route(blocking.get_executor(), [] { return PipeProbeResult{}; });
  EXPECT_EQ(route.word, "pipe-probe");
  EXPECT_EQ(route.method, "GET");
}

TEST(PipeProbeRoute, AnswersJsonForSuccessAndFailureAlike) {
  PipeProbeResult success;
  success.ok = success.listener_ok = success.client_connect_ok = success.roundtrip_ok = true;
  success.pipe_name = probe_pipe_path(1, 1);
  PipeProbeResult connect_failed;
  connect_failed.listener_ok = connect_failed.timed_out = true;
  record_failure(connect_failed, "connect", "client connect error: x");
  // Covers full success, a failure that also timed out, and a probe that never ran. Status and
  // content type must not differ between them; only the body tells them apart.
  for (const PipeProbeResult& result :
       {success, connect_failed, unrun_probe_result("busy", BUSY_MESSAGE)}) {
    const HttpReply reply = serve([result] { return result; });
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, *probe_result_json(result));
  }
}

TEST(PipeProbeRoute, RunsTheProbeOnTheBlockingPool) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  std::promise<std::thread::id> pool_thread;
  // The pool has a single thread, so the ID recorded by this task is the one the probe must see if
  // it runs there.
  boost::asio::post(blocking, [&] { pool_thread.set_value(std::this_thread::get_id()); });
  std::thread::id probe_thread;
  const Route route = pipe_probe_route(blocking.get_executor(), [&] {
    probe_thread = std::this_thread::get_id();
    return PipeProbeResult{};
  });
  auto outcome = boost::asio::co_spawn(io, std::get<RouteHandler>(route.handler)(HttpRequest{"GET", "/pipe-probe", {}, {}, std::nullopt}),
                                       boost::asio::use_future);
  io.run();
  outcome.get();
  EXPECT_EQ(probe_thread, pool_thread.get_future().get());
  // The test thread is the one running io, so a different ID means the probe doesn't hold up the
  // event loop.
  EXPECT_NE(probe_thread, std::this_thread::get_id());
}

TEST(PipeProbeRoute, FailedTaskGivesTheJoinResult) {
  // The lambda only throws, so its return type has to be written out. The exception's own text,
  // "lost", must not reach the body, which carries a fixed message.
  const HttpReply reply = serve([]() -> PipeProbeResult { throw std::runtime_error("lost"); });
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body,
            R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,)"
            R"("error_layer":"join","error":"probe worker join error","pipe_name":""})");
}

TEST(PipeProbeRoute, UnwritableResultIs500WithoutBodyOrType) {
  // The lone lead byte 0xc3 is invalid UTF-8, so the serializer returns no text and the handler
  // has no JSON to send.
  const HttpReply reply = serve([] { return unrun_probe_result("connect", "bad \xc3"); });
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.content_type, std::nullopt);
  EXPECT_TRUE(reply.body.empty());
}

}  // namespace
}  // namespace lumenwick
