// The test server's routes, defined once: their coroutines are one type each.
#include "control_server_fixture.hpp"

namespace lumenwick::test {

std::vector<Route> TestServer::routes() {
  auto reply = [](HttpReply r) {
    return [r](const HttpRequest&) -> awaitable<RouteOutcome> { co_return r; };
  };
  return {
      Route{"ping", "", [](const HttpRequest&) -> RouteOutcome { return text_reply(200, DIGEST); }},  // as in the service
      Route{"start", "POST",
            [this](const HttpRequest& r) -> awaitable<RouteOutcome> {
              const std::string seen = r.body_error ? "error: " + *r.body_error : "body: " + r.body;
              {
                std::lock_guard lock(mutex_);
                starts_.push_back(seen);
              }
              changed_.notify_all();
              if (r.header("content-type") && *r.header("content-type") == "text/plain")
                co_return Rejection{415, "unsupported"};
              co_return text_reply(200, seen);
            },
            // As the real route: a body it would refuse by its Content-Type is not read.
            [](const HttpRequest& head) {
              return !head.header("content-type") || *head.header("content-type") != "text/plain";
            }},
      Route{"stop", "POST",
            [this](const HttpRequest&) -> awaitable<RouteOutcome> {
              {
                std::lock_guard lock(mutex_);
                ++slow_started_;
              }
              changed_.notify_all();
              released_future_.wait();  // blocks its thread, as the real handlers may
              co_return text_reply(200, "stopped");
            }},
      Route{"logs", "GET", reply(HttpReply{200, "text/plain", "logs"})},
      Route{"pipe-probe", "GET", reply(HttpReply{200, "application/json", "{  }"})},  // as long as "logs"
      Route{"big", "GET", reply(text_reply(200, BIG))},  // not a real route
      Route{"busy", "", reply(unavailable_reply(problem_code::QUEUE_FULL, "busy", 7))},  // nor this
      Route{"v1/echo", "GET", reply(text_reply(200, "typed"))},  // a typed route's success
      Route{"v1/busy", "", reply(unavailable_reply(problem_code::QUEUE_FULL, "busy", 7))},
      Route{"v1/take", "POST", reply(text_reply(200, "taken")), [](const HttpRequest&) { return true; }},
      Route{"hold", "",  // not a real route either
            [this](const HttpRequest& r) -> awaitable<RouteOutcome> {
              {
                std::lock_guard lock(mutex_);
                ++holds_started_;
              }
              changed_.notify_all();
              asio::steady_timer poll(co_await asio::this_coro::executor);
              while (released_future_.wait_for(0s) != std::future_status::ready) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
              }
              co_return text_reply(200, "held " + std::to_string(r.body.size()));
            },
            [](const HttpRequest&) { return true; }},
      // The connection as the routes see it: "<context address> <remote address>:<port> <local port> <accepted>".
      Route{"peer", "",
            [](const HttpRequest& r) -> RouteOutcome {
              if (r.connection == nullptr) return text_reply(500, "no connection");
              const ConnectionContext& c = *r.connection;
              const auto a = c.remote.address;
              return text_reply(200, std::to_string(reinterpret_cast<std::uintptr_t>(&c)) + " " +
                                         std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                                         std::to_string(a[2]) + "." + std::to_string(a[3]) + ":" +
                                         std::to_string(c.remote.port) + " " + std::to_string(c.local.port) + " " +
                                         std::to_string(c.accepted.time_since_epoch().count()));
            }},
      // Stands in for the caller lookup: /identify/PID has the connection's
      // caller identified as process PID, as the lookup would have it.
      Route{"identify", "",
            [](const HttpRequest& r) -> RouteOutcome {
              const std::string_view pid = std::string_view(r.target).substr(std::string_view("/identify/").size());
              r.connection->owner_pid = static_cast<std::uint32_t>(std::stoul(std::string(pid)));
              r.connection->standing = PeerStanding::identified;
              return text_reply(200, "identified");
            }},
      gated_route(),
      // Handlers that fail, of both kinds; not real routes either.
      Route{"fail", "", [](const HttpRequest&) -> RouteOutcome { throw std::runtime_error("failed at once"); }},
      Route{"fail-later", "",
            [](const HttpRequest&) -> awaitable<RouteOutcome> {
              throw std::runtime_error("failed later");
              co_return text_reply(200, "unreached");
            }},
  };
}

Route TestServer::gated_route() {
  Route route{"gated", "POST",
              [this](const HttpRequest& r) -> awaitable<RouteOutcome> {
                {
                  std::lock_guard lock(mutex_);
                  ++gated_calls_;
                }
                co_return text_reply(200, std::string(r.gated ? "admitted" : "not admitted") + " body: " + r.body);
              },
              // As start: a body of a type it refuses is not read.
              [](const HttpRequest& head) {
                return !head.header("content-type") || *head.header("content-type") != "text/plain";
              }};
  route.admit = [this](const HttpRequest& head) -> awaitable<HeadVerdict> {
    {
      std::lock_guard lock(mutex_);
      ++admissions_;
    }
    changed_.notify_all();
    const std::string who = head.header("x-caller") ? *head.header("x-caller") : "";
    if (who == "slow-friend") {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      while (released_future_.wait_for(0s) != std::future_status::ready) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    }
    if (who == "friend" || who == "slow-friend") co_return HeadVerdict{std::nullopt, std::make_shared<GatedCall>()};
    HttpReply refusal = who == "busy" ? text_reply(503, "busy") : text_reply(403, "not you");
    if (who == "busy") refusal.retry_after = 1;
    co_return HeadVerdict{std::move(refusal), nullptr};
  };
  return route;
}

}  // namespace lumenwick::test
