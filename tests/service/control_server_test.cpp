// The control server over real loopback sockets, with in-process clients.
#include "service/control_server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "caller/caller_gate.hpp"
#include "platform/os_error.hpp"
#include "test_clients.hpp"

namespace lumenwick {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using test::Fields;
using test::Http1Client;
using test::Http2Client;
using test::WireReply;

const std::string DIGEST(64, 'a');
// The guard's refusals, as a client reads them.
constexpr const char* HOST = "Request host is not allowed";
constexpr const char* ORIGIN = "Cross-origin requests are not allowed";
// Over the test limit of 256 KiB, and a body within it that still exceeds the
// HTTP/2 flow-control windows both ways.
constexpr std::size_t OVERSIZED = 300 * 1024;
constexpr std::size_t LARGE = 200 * 1024;
// More than loopback's socket buffers hold at once, so the server is left
// writing the rest as the client reads.
const std::string BIG = [] {
  std::string text(16 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}();

ServerLimits test_limits() {
  ServerLimits limits;
  limits.max_body_bytes = 256 * 1024;
  limits.stall_timeout = 10s;
  return limits;
}

// A server on an ephemeral loopback port with the real table's shape and test
// handlers: ping answers DIGEST, start echoes its body, stop waits for
// release(); so does hold, without blocking a thread, holding its body.
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = test_limits())
      : server_(io_.get_executor(), std::make_shared<Router>(routes()), limits) {
    if (auto bound = server_.bind({asio::ip::address_v4::loopback(), 0}); !bound)
      throw std::runtime_error(message(bound.failure()));
    asio::co_spawn(io_, server_.serve(), [this](std::exception_ptr) { served_.set_value(); });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    release();
    server_.stop();
    served_within(10s);
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return server_.local_endpoint().port(); }
  void stop() { server_.stop(); }
  bool served_within(std::chrono::milliseconds limit) { return served_future_.wait_for(limit) == std::future_status::ready; }

  bool slow_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return slow_started_ >= count; });
  }
  bool holds_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds_started_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }
  bool admissions_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return admissions_ >= count; });
  }
  int admissions() {
    std::lock_guard lock(mutex_);
    return admissions_;
  }
  int gated_calls() {
    std::lock_guard lock(mutex_);
    return gated_calls_;
  }
  // The start handler's calls, as "body" or "error: ..." entries.
  std::vector<std::string> starts(std::size_t at_least = 0, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return starts_.size() >= at_least; });
    return starts_;
  }

 private:
  std::vector<Route> routes() {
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

  // A route that admits its heads, as start does, by a fake caller field:
  // "friend" is let on, "slow-friend" once release() is called, "busy" finds
  // no lookup turn; anyone else is refused.
  Route gated_route() {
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

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::mutex mutex_;
  std::condition_variable changed_;
  int slow_started_ = 0;
  int holds_started_ = 0;
  int admissions_ = 0;
  int gated_calls_ = 0;
  bool released_ = false;
  std::promise<void> release_;
  std::shared_future<void> released_future_ = release_.get_future().share();
  std::vector<std::string> starts_;
  std::promise<void> served_;
  std::future<void> served_future_ = served_.get_future();
  ControlServer server_;
  std::vector<std::thread> threads_;
};

std::string get(std::string_view target, std::string_view version = "1.1", std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/" + std::string(version) +
         "\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Every reply: its body length, an IMF-fixdate "date" and no "server".
void expect_framing(const WireReply& reply) {
  static const std::regex IMF_FIXDATE(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  ASSERT_TRUE(reply.header("content-length"));
  EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
  ASSERT_TRUE(reply.header("date"));
  EXPECT_TRUE(std::regex_match(*reply.header("date"), IMF_FIXDATE)) << *reply.header("date");
  EXPECT_FALSE(reply.header("server"));
}

void expect_text(const WireReply& reply, unsigned status, std::string_view body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  ASSERT_TRUE(reply.header("content-type"));
  EXPECT_EQ(*reply.header("content-type"), TEXT_PLAIN_UTF8);
  expect_framing(reply);
}

void serve_keep_alive_requests(TestServer& server) {
  Http1Client client(server.port());
  client.send(get("/ping"));
  WireReply reply = client.read();
  EXPECT_EQ(reply.version, 11u);
  expect_text(reply, 200, DIGEST);
  EXPECT_FALSE(reply.header("connection"));

  client.send(post("/start", R"({"path":"x"})"));
  expect_text(client.read(), 200, R"(body: {"path":"x"})");
  const std::string large(LARGE, 'l');
  client.send(post("/start", large));
  expect_text(client.read(), 200, "body: " + large);

  client.send("HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
  reply = client.read(true);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(*reply.header("content-length"), "64");
  EXPECT_EQ(reply.body, "");

  client.send(get("/logs") + get("/pipe-probe"));
  reply = client.read();
  EXPECT_EQ(reply.body, "logs");
  EXPECT_EQ(*reply.header("content-type"), "text/plain");
  reply = client.read();
  EXPECT_EQ(reply.body, "{  }");
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  expect_framing(reply);

  client.send(get("/start"));
  expect_text(client.read(), 405, "HTTP method not allowed");
  const std::string same_length(23 - std::string_view("body: ").size(), 's');  // as long as the 405's text
  client.send(post("/start", same_length));
  expect_text(client.read(), 200, "body: " + same_length);

  client.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\n{}\r\n3\r\nabc\r\n0\r\n\r\n");
  expect_text(client.read(), 200, "body: {}abc");
  // The fields of one request are not taken for those of the next, which has fewer.
  client.send(get("/ping", "1.1", "Origin: http://evil.example\r\nX-Extra: 1\r\n"));
  expect_text(client.read(), 403, ORIGIN);
  client.send(get("/ping"));
  expect_text(client.read(), 200, DIGEST);

  // A head that arrives in pieces: the server has read the first before the rest is sent.
  const std::string split = get("/ping");
  client.send(split.substr(0, 10));
  std::this_thread::sleep_for(50ms);
  client.send(split.substr(10));
  expect_text(client.read(), 200, DIGEST);
  EXPECT_FALSE(client.closed_within(100ms));
}

TEST(ControlServerHttp1, KeepAliveServesSuccessiveAndPipelinedRequests) {
  // Alone, and beside another open connection: then a connection lets the
  // others go first before each next request.
  for (const bool beside_another : {false, true}) {
    SCOPED_TRACE(beside_another ? "beside another connection" : "alone");
    TestServer server;
    std::optional<Http1Client> other;
    if (beside_another) {
      other.emplace(server.port());
      other->send(get("/ping"));
      expect_text(other->read(), 200, DIGEST);  // accepted and counted before the client below
    }
    serve_keep_alive_requests(server);
    if (other) {
      other->send(get("/ping"));
      expect_text(other->read(), 200, DIGEST);
    }
  }
}

// Routes learn who is calling from the connection: its ends and accept time,
// one context shared by all its requests, another for the next connection.
// Connections that queue at the listener while every I/O thread is held are
// all taken once the threads are free: a wake outside a burst takes one
// connection and leaves the others to the listener's next report, which
// must come without a new connection to set it off.
TEST(ControlServer, ConnectionsQueuedAtTheListenerAreAllAnswered) {
  TestServer server;
  std::vector<std::unique_ptr<Http1Client>> holders;  // one per I/O thread
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<Http1Client>(server.port()));
    holders.back()->send(post("/stop", ""));
  }
  ASSERT_TRUE(server.slow_started(4));
  std::this_thread::sleep_for(5ms);  // longer than a burst's gap between wakes
  std::vector<std::unique_ptr<Http1Client>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Http1Client>(server.port()));
    queued.back()->send(get("/ping"));
  }
  server.release();
  for (auto& client : queued) expect_text(client->read(), 200, DIGEST);
  for (auto& client : holders) expect_text(client->read(), 200, "stopped");
}

TEST(ControlServer, RequestsCarryTheirConnectionsEndsAndAcceptTime) {
  TestServer server;
  const auto before = std::chrono::system_clock::now().time_since_epoch().count();
  std::vector<std::string> seen;
  {
    Http1Client first(server.port());
    for (int i = 0; i < 2; ++i) {
      first.send(get("/peer"));
      seen.push_back(first.read().body);
    }
  }
  Http1Client second(server.port());
  second.send(get("/peer"));
  seen.push_back(second.read().body);
  Http2Client third(server.port());
  for (int i = 0; i < 2; ++i) seen.push_back(third.await_close(third.request("GET", "/peer")).first.body);
  const auto after = std::chrono::system_clock::now().time_since_epoch().count();

  std::vector<std::vector<std::string>> fields;
  for (const auto& body : seen) {
    std::istringstream words(body);
    fields.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    ASSERT_EQ(fields.back().size(), 4u) << body;
    EXPECT_TRUE(fields.back()[1].starts_with("127.0.0.1:")) << body;
    EXPECT_EQ(fields.back()[2], std::to_string(server.port()));
    const long long accepted = std::stoll(fields.back()[3]);
    EXPECT_GE(accepted, before);
    EXPECT_LE(accepted, after);
  }
  EXPECT_EQ(seen[0], seen[1]);  // one connection, one context
  EXPECT_EQ(seen[3], seen[4]);  // also across HTTP/2 streams
  EXPECT_NE(fields[0][1], fields[2][1]);  // another connection, another client port
  EXPECT_NE(fields[2][1], fields[3][1]);
}

TEST(ControlServerHttp1, ReplyLargerThanTheSocketTakesArrivesWholeBeforeTheNext) {
  // Under Wine on a loaded machine one 256 KiB write of the 16 MiB can take longer
  // than the usual 10 s stall bound; a stall is not what this test is about.
  ServerLimits limits = test_limits();
  limits.stall_timeout = 120s;
  TestServer server(limits);
  Http1Client client(server.port());
  client.send(get("/big") + get("/ping"));
  std::this_thread::sleep_for(200ms);  // the server is left with most of the reply unsent
  const WireReply reply = client.read(false, 180s);  // Wine's sockets take seconds for it
  EXPECT_EQ(reply.body.size(), BIG.size());
  EXPECT_TRUE(reply.body == BIG);
  expect_text(client.read(), 200, DIGEST);
}

TEST(ControlServerHttp1, PipelinedRepliesAreWrittenInOrderBeforeTheConnectionWaits) {
  // Replies to requests already read are written together. Whatever makes
  // the connection wait (an asynchronous handler, a body or a head still to
  // come, a last request) must let those already answered out first.
  TestServer server;
  Http1Client client(server.port());
  const std::string start = post("/start", "abc");
  client.send(get("/ping") + get("/logs") + "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/ping") +
              start.substr(0, start.size() - 2));
  expect_text(client.read(), 200, DIGEST);
  EXPECT_EQ(client.read().body, "logs");
  const WireReply head = client.read(true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  expect_text(client.read(), 200, DIGEST);  // before the rest of the body is sent
  const std::string next = get("/ping");
  client.send(start.substr(start.size() - 2) + next.substr(0, 10));
  expect_text(client.read(), 200, "body: abc");
  client.send(next.substr(10) + get("/ping") + get("/ping", "1.1", "Connection: close\r\n"));
  for (int i = 0; i < 3; ++i) expect_text(client.read(), 200, DIGEST);
  EXPECT_TRUE(client.closed_within(2s));
}

TEST(ControlServerHttp1, Http10KeepsAliveOnlyWhenAsked) {
  TestServer server;
  {
    Http1Client client(server.port());
    client.send("GET /ping HTTP/1.0\r\n\r\n");  // no Host: allowed
    const WireReply reply = client.read();
    EXPECT_EQ(reply.version, 10u);
    expect_text(reply, 200, DIGEST);
    EXPECT_TRUE(client.closed_within(2s));
  }
  Http1Client client(server.port());
  client.send(get("/ping", "1.0", "Connection: keep-alive\r\n"));
  const WireReply reply = client.read();
  EXPECT_EQ(reply.version, 10u);
  ASSERT_TRUE(reply.header("connection"));
  EXPECT_EQ(*reply.header("connection"), "keep-alive");
  client.send(get("/ping", "1.0", "Connection: keep-alive\r\n"));
  expect_text(client.read(), 200, DIGEST);
  // Replies that differ only in version, then only in keep-alive, each framed as their own.
  client.send(get("/ping"));
  const WireReply newer = client.read();
  EXPECT_EQ(newer.version, 11u);
  EXPECT_FALSE(newer.header("connection"));
  client.send(get("/ping", "1.1", "Connection: close\r\n"));
  const WireReply last = client.read();
  ASSERT_TRUE(last.header("connection"));
  EXPECT_EQ(*last.header("connection"), "close");
  EXPECT_TRUE(client.closed_within(2s));
}

TEST(ControlServerHttp1, ExpectContinueIsAnswered) {
  TestServer server;
  Http1Client client(server.port());
  client.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100u);
  client.send("{}");
  expect_text(client.read(), 200, "body: {}");
}

// RFC 9110: a 405 names the methods the path takes, a 503 when to try again;
// other replies carry neither field. Over both protocols, on a connection that
// lives on.
TEST(ControlServer, MethodRefusalsSayAllowAndUnavailableRepliesSayRetryAfter) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;        // null: no Allow field
    const char* retry_after;  // null: no Retry-After field
  } cases[] = {
      {"GET", "/start", 405, "POST", nullptr},
      {"PUT", "/logs/x?y", 405, "GET", nullptr},
      // Ping takes any method but a browser's preflight.
      {"OPTIONS", "/ping", 405, "GET, HEAD, POST, PUT, PATCH, DELETE", nullptr},
      {"OPTIONS", "/stop", 405, "POST", nullptr},
      // A path that no route has allows no method.
      {"GET", "/unknown", 405, "", nullptr},
      {"GET", "/", 405, "", nullptr},
      {"DELETE", "/busy", 503, nullptr, "7"},
      {"DELETE", "/ping", 200, nullptr, nullptr},
  };
  TestServer server;
  Http1Client h1(server.port());
  Http2Client h2(server.port());
  const auto field = [](const WireReply& reply, const char* name) {
    return reply.header(name) ? std::optional<std::string>(*reply.header(name)) : std::nullopt;
  };
  const auto optional = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    h1.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const WireReply over_h1 = h1.read();
    const WireReply over_h2 = h2.await_close(h2.request(c.method, c.target)).first;
    for (const WireReply* reply : {&over_h1, &over_h2}) {
      SCOPED_TRACE(reply->version);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(field(*reply, "allow"), optional(c.allow));
      EXPECT_EQ(field(*reply, "retry-after"), optional(c.retry_after));
      expect_framing(*reply);
    }
  }
  EXPECT_FALSE(h1.closed_within(100ms));
}

// Under /v1/ every refusal the server makes, its own and its routes', is a
// problem document with the refusal's code, over both protocols; Allow and
// Retry-After stay. Successes and the plain routes keep their text.
TEST(ControlServer, TypedRoutesRefuseWithProblemDocuments) {
  struct Case {
    const char* method;
    const char* target;
    Fields fields;
    unsigned status;
    const char* code;   // null: not a problem document
    const char* allow;  // null: no Allow field
  } cases[] = {
      // No route has the path: ranked as ever, below the method refusals of the others.
      {"GET", "/v1/nothing", {}, 405, "method-not-allowed", ""},
      {"POST", "/v1/echo", {}, 405, "method-not-allowed", "GET"},
      {"GET", "/v1/echo?x", {{"content-type", "text/plain"}}, 415, "unsupported-media-type", nullptr},
      {"GET", "/v1/echo", {{"origin", "null"}}, 403, "cross-origin", nullptr},
      {"GET", "/v1/busy", {}, 503, "queue-full", nullptr},
      {"GET", "/v1/echo", {}, 200, nullptr, nullptr},
      {"GET", "/v1", {}, 405, nullptr, ""},  // not under the prefix
      {"GET", "/nothing/v1/x", {}, 405, nullptr, ""},
  };
  TestServer server;
  Http1Client h1(server.port());
  Http2Client h2(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string fields;
    for (const auto& [name, value] : c.fields) fields += name + ": " + value + "\r\n";
    h1.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
    const WireReply over_h1 = h1.read();
    const WireReply over_h2 = h2.await_close(h2.request(c.method, c.target, c.fields)).first;
    for (const WireReply* reply : {&over_h1, &over_h2}) {
      SCOPED_TRACE(reply->version);
      EXPECT_EQ(reply->status, c.status);
      ASSERT_TRUE(reply->header("content-type"));
      if (reply->header("allow") || c.allow) {
        ASSERT_TRUE(reply->header("allow") && c.allow);
        EXPECT_EQ(*reply->header("allow"), c.allow);
      }
      if (!c.code) {
        EXPECT_NE(*reply->header("content-type"), PROBLEM_CONTENT_TYPE);
        continue;
      }
      EXPECT_EQ(*reply->header("content-type"), PROBLEM_CONTENT_TYPE);
      const auto problem = nlohmann::json::parse(reply->body);
      EXPECT_EQ(problem["status"], c.status);
      EXPECT_EQ(problem["code"], c.code);
      EXPECT_EQ(problem["title"], status_title(c.status));
      if (c.status == 503) EXPECT_EQ(*reply->header("retry-after"), "7");
    }
  }
  // The server's own refusals before any route (HTTP/1.1; the last two close the connection).
  struct Raw {
    std::string request;
    unsigned status;
    const char* code;
  } raw[] = {
      {"GET /v1/echo HTTP/1.1\r\n\r\n", 400, "host-missing"},
      {"GET /v1/echo HTTP/1.1\r\nHost: example.com\r\n\r\n", 403, "host-not-allowed"},
      {post("/v1/take", std::string(OVERSIZED, 'c')), 413, "body-too-large"},
      {"GET /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n", 431,
       "headers-too-large"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.code);
    Http1Client client(server.port());
    client.send(c.request);
    const WireReply reply = client.read();
    EXPECT_EQ(reply.status, c.status);
    ASSERT_TRUE(reply.header("content-type"));
    EXPECT_EQ(*reply.header("content-type"), PROBLEM_CONTENT_TYPE);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["code"], c.code);
  }
}

// Over the limits or malformed, a request is answered and the connection
// closes. One without Host is answered 400 as RFC 9112 asks of HTTP/1.1 (also
// in the absolute form; HTTP/1.0 needs none), and the connection lives on, as
// after the guard's refusals.
TEST(ControlServerHttp1, LimitsMalformedAndHostlessRequestsAreAnswered) {
  const std::string big_head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n";
  std::string chunked = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) chunked += "a000\r\n" + std::string(0xa000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* body;
    bool closes = true;
  } cases[] = {
      {"head over 8 KiB", big_head, 431, "Request header fields too large"},
      {"declared body over the limit", post("/start", std::string(OVERSIZED, 'c')), 413, "Request body too large"},
      {"chunked body over the limit", chunked, 413, "Request body too large"},
      {"declared body over the limit, with 100-continue",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(OVERSIZED) +
           "\r\nExpect: 100-continue\r\n\r\n",
       413, "Request body too large"},
      {"malformed request line", "NOT A REQUEST\r\n\r\n", 400, "Bad request"},
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n", 400, "Request has no Host field", false},
      {"absolute form without Host", "GET http://127.0.0.1/ping HTTP/1.1\r\n\r\n", 400,
       "Request has no Host field", false},
      {"start without Host, its body discarded", "POST /start HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400,
       "Request has no Host field", false},
      {"HTTP/1.0 without Host", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, DIGEST.c_str(),
       false},
      // Framing that a parser in front could read otherwise than Beast does.
      {"coding list", "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       400, "Bad request"},
      {"two coding fields",
       "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "Bad request"},
      {"obs-fold", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: one\r\n two\r\n\r\n", 400, "Bad request"},
      {"folded empty value", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A:\r\n\ttwo\r\n\r\n", 400, "Bad request"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    client.send(c.request);
    expect_text(client.read(), c.status, c.body);
    if (c.closes) {
      EXPECT_TRUE(client.closed_within(3s));
    } else {
      client.send(get("/ping"));
      expect_text(client.read(), 200, DIGEST);
    }
  }
  EXPECT_TRUE(server.starts().empty());
}

TEST(ControlServerHttp1, CutOffBodyReachesTheRouterMarkedThenCloses) {
  TestServer server;
  Http1Client client(server.port());
  client.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n");
  const WireReply reply = client.read();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.rfind("error: ", 0), 0u) << reply.body;
  EXPECT_TRUE(client.closed_within(3s));
  EXPECT_EQ(server.starts(1), std::vector<std::string>{reply.body});
}

TEST(ControlServerHttp2, PriorKnowledgeServesConcurrentStreams) {
  TestServer server;
  Http2Client client(server.port());
  const auto slow = client.request("POST", "/stop");
  ASSERT_TRUE(server.slow_started(1));
  const auto ping = client.request("GET", "/ping/x");
  const auto start = client.request("POST", "/start", {{"content-type", "application/json"}}, std::string(R"({"a":1})"));
  const auto head = client.request("HEAD", "/ping");
  const std::string large(LARGE, 'l');
  const auto big = client.request("POST", "/start", {}, large);

  // The blocked stream holds up neither the others nor the session.
  auto [reply, error] = client.await_close(ping);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(reply.version, 20u);
  expect_text(reply, 200, DIGEST);
  expect_text(client.await_close(start).first, 200, R"(body: {"a":1})");
  reply = client.await_close(head).first;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(*reply.header("content-length"), "64");
  EXPECT_EQ(reply.body, "");
  expect_text(client.await_close(big).first, 200, "body: " + large);

  server.release();
  expect_text(client.await_close(slow).first, 200, "stopped");
  expect_text(client.await_close(client.request("PUT", "/logs")).first, 405, "HTTP method not allowed");
}

TEST(ControlServerHttp2, FailingHandlerCostsOnlyItsStream) {
  TestServer server;
  Http2Client client(server.port());
  for (const char* target : {"/fail", "/fail-later"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(client.await_close(client.request("GET", target)).second, 2u);  // INTERNAL_ERROR
    expect_text(client.await_close(client.request("GET", "/ping")).first, 200, DIGEST);
  }
}

TEST(ControlServerHttp2, LimitsAreAnsweredPerStream) {
  TestServer server;
  Http2Client client(server.port());
  struct Case {
    const char* name;
    Fields headers;
    std::optional<std::string> body;
    unsigned status;
    const char* text;
  } cases[] = {
      {"head over 8 KiB", {{"x-fill", std::string(9000, 'x')}}, std::nullopt, 431, "Request header fields too large"},
      {"declared body over the limit", {{"content-length", std::to_string(OVERSIZED)}}, std::string(OVERSIZED, 'c'), 413,
       "Request body too large"},
      {"body over the limit", {}, std::string(OVERSIZED, 'c'), 413, "Request body too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = client.request("POST", "/start", c.headers, c.body);
    expect_text(client.await_close(id).first, c.status, c.text);
  }
  // The connection lives on.
  expect_text(client.await_close(client.request("GET", "/ping")).first, 200, DIGEST);
  EXPECT_TRUE(server.starts().empty());
}

TEST(ControlServerHttp2, ResetBodyReachesTheRouterMarked) {
  TestServer server;
  Http2Client client(server.port());
  const auto id = client.request("POST", "/start", {}, std::string("{\"pa"), false);
  client.await_close(client.request("GET", "/ping"));  // the first part has arrived
  client.reset(id);
  const auto starts = server.starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].rfind("error: ", 0), 0u) << starts[0];
  expect_text(client.await_close(client.request("GET", "/ping")).first, 200, DIGEST);
}

// Frames written as given, and what the server makes of them.
struct RawCase {
  const char* name;
  std::function<void(test::RawHttp2Client&)> send;
  std::int32_t last;  // the last stream opened: the GOAWAY names it, or it is answered
  std::optional<std::uint32_t> connection_error;  // the GOAWAY's code; none: the connection lives on
};

void expect_outcome(unsigned short port, const RawCase& c) {
  SCOPED_TRACE(c.name);
  test::RawHttp2Client client(port);
  c.send(client);
  if (!c.connection_error) {
    EXPECT_TRUE(client.await(NGHTTP2_DATA, c.last, NGHTTP2_FLAG_END_STREAM)) << "no answer on " << c.last;
    EXPECT_FALSE(client.closed_within(200ms));
    return;
  }
  const auto goaway = client.await(NGHTTP2_GOAWAY, 0);
  ASSERT_TRUE(goaway) << "no GOAWAY";
  ASSERT_GE(goaway->payload.size(), 8u);  // then any debug data
  auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<std::uint8_t>(goaway->payload[i]);
    return value;
  };
  EXPECT_EQ(word(0), static_cast<std::uint32_t>(c.last));
  EXPECT_EQ(word(4), *c.connection_error);
  EXPECT_TRUE(client.closed_within(2s));
}

// A client's stream identifiers only grow: HEADERS on one at or below the last
// opened ends the connection, unless it is the trailer of a stream still open
// or one the server has reset (its trailer may have been on the way).
TEST(ControlServerHttp2, UsedOrSkippedStreamIdentifiersEndTheConnection) {
  using Raw = test::RawHttp2Client;
  const RawCase cases[] = {
      {"lower than the last, never used",
       [](Raw& c) {
         c.request(5, "GET", "/ping");
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 5, NGHTTP2_FLAG_END_STREAM));
         c.request(3, "GET", "/ping");
       },
       5, NGHTTP2_PROTOCOL_ERROR},
      {"lower, only named by a PRIORITY frame",
       [](Raw& c) {
         c.priority(3, 0);
         c.request(5, "GET", "/ping");
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 5, NGHTTP2_FLAG_END_STREAM));
         c.request(3, "GET", "/ping");
       },
       5, NGHTTP2_PROTOCOL_ERROR},
      {"the last again, after it ended",
       [](Raw& c) {
         c.request(1, "GET", "/ping");
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM));
         c.request(1, "GET", "/ping");
       },
       1, NGHTTP2_STREAM_CLOSED},
      {"trailer of a stream still open",
       [](Raw& c) {
         c.request(1, "POST", "/start", false);
         c.data(1, "{}", false);
         c.headers(1, {{"x-checksum", "1"}}, true);
       },
       1, std::nullopt},
      {"trailer of a stream the server reset, then a new one",
       [](Raw& c) {
         c.request(1, "POST", "/start", false, {{"content-length", std::to_string(OVERSIZED)}});
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM));  // 413
         c.data(1, "{", false);
         ASSERT_TRUE(c.await(NGHTTP2_RST_STREAM, 1));
         c.headers(1, {{"x-checksum", "1"}}, true);
         c.request(3, "GET", "/ping");
       },
       3, std::nullopt},
  };
  TestServer server;
  for (const auto& c : cases) expect_outcome(server.port(), c);
}

// The session keeps no priority tree and forgets closed streams, yet frames
// on a stream the client had ended, and a stream made to depend on itself,
// still end the connection as HTTP/2 requires; frames after such a one in
// the same read are not taken.
TEST(ControlServerHttp2, ClosedStreamsAndSelfDependenciesEndTheConnection) {
  using Raw = test::RawHttp2Client;
  const RawCase cases[] = {
      {"DATA on a stream whose request and reply have ended",
       [](Raw& c) {
         c.request(1, "GET", "/ping");
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM));
         c.data(1, "x", true);
       },
       1, NGHTTP2_STREAM_CLOSED},
      {"DATA after the client's own reset, read at once",
       [](Raw& c) {
         c.together([&] {
           c.request(1, "POST", "/start", false);
           c.reset(1, NGHTTP2_CANCEL);
           c.data(1, "{}", true);
         });
       },
       1, NGHTTP2_STREAM_CLOSED},
      {"DATA, then the client's reset, read at once, then a new stream",
       [](Raw& c) {
         c.together([&] {
           c.request(1, "POST", "/start", false);
           c.data(1, "{}", false);
           c.reset(1, NGHTTP2_CANCEL);
           c.request(3, "GET", "/ping");
         });
       },
       3, std::nullopt},
      {"DATA on a stream the server cut off, then a new one",
       [](Raw& c) {
         c.request(1, "POST", "/start", false, {{"content-length", std::to_string(OVERSIZED)}});
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM));  // 413
         c.data(1, "{", false);
         ASSERT_TRUE(c.await(NGHTTP2_RST_STREAM, 1));
         c.data(1, "}", true);
         c.request(3, "GET", "/ping");
       },
       3, std::nullopt},
      {"PRIORITY making a stream depend on itself", [](Raw& c) { c.priority(1, 1); }, 0, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY on the connection", [](Raw& c) { c.priority(0, 1); }, 0, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY on itself, read with a request after it",
       [](Raw& c) {
         c.request(1, "GET", "/ping");
         ASSERT_TRUE(c.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM));
         c.together([&] {
           c.priority(3, 3);
           c.request(5, "GET", "/ping");
         });
       },
       1, NGHTTP2_PROTOCOL_ERROR},
      {"HEADERS depending on its own stream",
       [](Raw& c) {
         c.headers(1, {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "127.0.0.1"}}, true,
                   1);
       },
       0, NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY and HEADERS depending on other streams",
       [](Raw& c) {
         c.priority(3, 1);
         c.headers(3, {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "127.0.0.1"}}, true,
                   1);
       },
       3, std::nullopt},
  };
  TestServer server;
  for (const auto& c : cases) expect_outcome(server.port(), c);
}

TEST(ControlServerHttp2, AnnouncesNoRfc7540Priorities) {
  TestServer server;
  Http2Client client(server.port());
  expect_text(client.await_close(client.request("GET", "/ping")).first, 200, DIGEST);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES), 1u);
}

TEST(ControlServer, RefusesForeignHostsAndBrowserRequestsBeforeRoutingOnBothProtocols) {
  TestServer server;
  struct Case {
    const char* name;
    std::string authority;
    Fields headers;
    const char* refusal;  // null: served
  } cases[] = {
      {"loopback host", "127.0.0.1:47992", {}, nullptr},
      {"name under localhost", "helper.localhost:47992", {}, nullptr},
      {"foreign host", "evil.example:47992", {}, HOST},
      {"rebound name", "127.0.0.1.evil.example", {}, HOST},
      // A browser's requests, whatever the page: an Origin of any form, or a
      // Sec-Fetch-Site other than the user's own navigation or a loopback page.
      {"file page", "127.0.0.1", {{"origin", "file://"}}, ORIGIN},
      {"opaque origin (sandboxed frame)", "127.0.0.1", {{"origin", "null"}}, ORIGIN},
      {"app scheme", "127.0.0.1", {{"origin", "app://evil.example"}}, ORIGIN},
      {"loopback page", "127.0.0.1", {{"origin", "http://localhost:47992"}}, ORIGIN},
      {"foreign page", "127.0.0.1", {{"origin", "http://evil.example"}}, ORIGIN},
      {"empty origin", "127.0.0.1", {{"origin", ""}}, ORIGIN},
      {"cross-site, no origin", "127.0.0.1", {{"sec-fetch-site", "cross-site"}}, ORIGIN},
      {"same-site, no origin", "127.0.0.1", {{"sec-fetch-site", "same-site"}}, ORIGIN},
      {"same-origin with an origin", "127.0.0.1", {{"sec-fetch-site", "same-origin"}, {"origin", "null"}}, ORIGIN},
      {"user's own navigation", "127.0.0.1", {{"sec-fetch-site", "none"}}, nullptr},
      {"page on a loopback name", "localhost:47992", {{"sec-fetch-site", "same-origin"}}, nullptr},
      {"what Node's fetch sends", "127.0.0.1", {{"sec-fetch-mode", "cors"}, {"accept", "*/*"}}, nullptr},
  };
  Http2Client h2(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = "Host: " + c.authority + "\r\n";
    for (const auto& [name, value] : c.headers) fields += name + ": " + value + "\r\n";
    const auto expect = [&](const WireReply& reply, std::string_view served) {
      if (c.refusal)
        expect_text(reply, 403, c.refusal);
      else
        expect_text(reply, 200, served);
    };
    // The connection lives on after a refusal.
    Http1Client h1(server.port());
    h1.send("POST /start HTTP/1.1\r\n" + fields + "Content-Length: 2\r\n\r\n{}");
    expect(h1.read(), "body: {}");
    h1.send("GET /ping HTTP/1.1\r\n" + fields + "\r\n");
    expect(h1.read(), DIGEST);
    expect(h2.await_close(h2.request("POST", "/start", c.headers, std::string("{}"), true, c.authority)).first,
           "body: {}");
  }
  const auto served = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.refusal; });
  EXPECT_EQ(server.starts().size(), static_cast<std::size_t>(2 * served));  // once per protocol
}

// A closed stream's object serves the next stream with the room of its
// fields kept: nothing of the request before may show through.
TEST(ControlServerHttp2, AReusedStreamCarriesNothingOfTheRequestBefore) {
  TestServer server;
  struct Case {
    const char* name;
    Fields headers;
    unsigned status;
    const char* body;  // null: not checked
  } cases[] = {
      {"foreign page, more fields", {{"x-a", "1"}, {"origin", "http://evil.example"}, {"x-b", "2"}}, 403, ORIGIN},
      {"no fields", {}, 200, "body: {}"},
      {"refused media type", {{"content-type", "text/plain"}}, 415, nullptr},
      {"no media type", {}, 200, "body: {}"},
      {"long value", {{"x-long", std::string(300, 'v')}, {"sec-fetch-site", "none"}}, 200, "body: {}"},
      {"foreign page again", {{"origin", "https://evil.example"}}, 403, ORIGIN},
      {"short value", {{"x-long", "v"}}, 200, "body: {}"},
      // A head too large for a spare object to keep the room of.
      {"large head", {{"x-large", std::string(3000, 'v')}, {"origin", "http://evil.example"}}, 403, ORIGIN},
      {"after a large head", {{"x-a", "1"}}, 200, "body: {}"},
  };
  Http2Client h2(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WireReply reply = h2.await_close(h2.request("POST", "/start", c.headers, std::string("{}"))).first;
    if (c.body)
      expect_text(reply, c.status, c.body);
    else
      EXPECT_EQ(reply.status, c.status);
  }
}

TEST(ControlServerHttp2, AuthorityAndHostMustBothBeLoopback) {
  TestServer server;
  struct Case {
    const char* name;
    std::string authority;  // empty: none sent
    Fields headers;
    unsigned status;
  } cases[] = {
      {"both loopback", "127.0.0.1:47992", {{"host", "localhost:47992"}}, 200},
      {"foreign authority", "evil.example", {{"host", "127.0.0.1"}}, 403},
      {"foreign host", "127.0.0.1", {{"host", "evil.example"}}, 403},
      {"host alone, foreign", "", {{"host", "evil.example"}}, 403},
      {"host alone, loopback", "", {{"host", "127.0.0.1"}}, 200},
  };
  Http2Client h2(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h2.await_close(h2.request("GET", "/ping", c.headers, std::nullopt, true, c.authority)).first.status,
              c.status);
  }
}

TEST(ControlServerHttp1, AbsoluteFormTargetsAreRoutedByTheirPathWhenTheirAuthorityIsLoopback) {
  TestServer server;
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"loopback", "GET http://127.0.0.1:47992/ping HTTP/1.1\r\nHost: 127.0.0.1:47992\r\n\r\n", 200, DIGEST},
      {"scheme in capitals, query only", "GET HTTP://localhost?x HTTP/1.1\r\nHost: localhost\r\n\r\n", 405,
       "HTTP method not allowed"},
      {"with a body", "POST http://localhost/start/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       200, "body: {}"},
      {"foreign authority", "GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, HOST},
      {"user in the authority", "GET http://x@127.0.0.1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, HOST},
  };
  Http1Client client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.request);
    expect_text(client.read(), c.status, c.body);
  }
}

// A route that reads no body takes any body, however large, and discards it;
// the start route refuses a Content-Type from the head without reading the body.
// A head refused by its route's admission is answered before any of its
// body is read: curl's Expect and a declared length with nothing sent both
// get the refusal; a body still to come ends the connection instead. A
// declared length over the limit is refused before anyone is asked.
TEST(ControlServerHttp1, RefusedHeadsAreAnsweredBeforeTheirBody) {
  TestServer server;
  const std::string huge_length = "Content-Length: " + std::to_string(LARGE) + "\r\n";
  const std::string gated = "POST /gated HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
    const char* text;
    bool closes;
  } cases[] = {
      {"a declared body, none sent", gated + "X-Caller: stranger\r\n" + huge_length + "\r\n", 403, "not you", true},
      {"Expect: 100-continue gets no 100", gated + "X-Caller: stranger\r\nExpect: 100-continue\r\n" + huge_length + "\r\n",
       403, "not you", true},
      {"chunked, none sent", gated + "X-Caller: stranger\r\nTransfer-Encoding: chunked\r\n\r\n", 403, "not you", true},
      {"no lookup turn", gated + "X-Caller: busy\r\n" + huge_length + "\r\n", 503, "busy", true},
      {"declared over the limit, whoever asks", gated + "X-Caller: friend\r\nContent-Length: 10485760\r\n\r\n", 413,
       "Request body too large", true},
      {"no body: the connection lives on", gated + "X-Caller: stranger\r\nContent-Length: 0\r\n\r\n", 403,
       "not you", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    client.send(c.head);
    const WireReply reply = client.read();
    expect_text(reply, c.status, c.text);
    EXPECT_EQ(reply.header("retry-after") ? *reply.header("retry-after") : "", c.status == 503 ? "1" : "");
    if (c.closes) {
      ASSERT_TRUE(reply.header("connection"));
      EXPECT_EQ(*reply.header("connection"), "close");
      EXPECT_TRUE(client.closed_within(5s));
      continue;
    }
    EXPECT_FALSE(reply.header("connection"));
    client.send(post("/gated", "abc", "X-Caller: friend\r\n"));
    expect_text(client.read(), 200, "admitted body: abc");
  }
  EXPECT_EQ(server.gated_calls(), 1);
  EXPECT_TRUE(server.starts().empty());
}

TEST(ControlServerHttp1, AnAdmittedHeadsBodyIsReadOnceItIsAdmitted) {
  TestServer server;
  Http1Client client(server.port());
  // Routes without an admission never ask for one (ping costs no lookup).
  client.send(get("/ping") + post("/start", "{}"));
  expect_text(client.read(), 200, DIGEST);
  expect_text(client.read(), 200, "body: {}");
  EXPECT_EQ(server.admissions(), 0);
  client.send("POST /gated HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Caller: slow-friend\r\nContent-Length: 5\r\n\r\nab");
  ASSERT_TRUE(server.admissions_started(1));
  server.release();
  client.send("cde");
  expect_text(client.read(), 200, "admitted body: abcde");
  // The next request's admission is its own (the fake asks again); still kept alive.
  client.send(post("/gated", "x", "X-Caller: friend\r\n"));
  expect_text(client.read(), 200, "admitted body: x");
  EXPECT_TRUE(server.admissions_started(2));
}

// Over HTTP/2 a refused stream is answered and, when it goes on sending,
// reset; what a stream sends while its head is admitted waits outside the
// body budget (past 64 KiB the connection is read no further until the
// admission answers); a body the route does not read is dropped meanwhile.
TEST(ControlServerHttp2, RefusedHeadsAreAnsweredAndResetWithoutTheirBody) {
  TestServer server;
  test::RawHttp2Client raw(server.port());
  raw.request(1, "POST", "/gated", false, {{"x-caller", "stranger"}, {"content-length", std::to_string(LARGE)}});
  const auto refusal = raw.await(NGHTTP2_DATA, 1, NGHTTP2_FLAG_END_STREAM);
  ASSERT_TRUE(refusal) << "no answer before the body";
  EXPECT_EQ(refusal->payload, "not you");
  raw.data(1, std::string(1000, 'x'), false);
  const auto reset = raw.await(NGHTTP2_RST_STREAM, 1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->payload, std::string(4, '\0'));  // NO_ERROR
  raw.request(3, "POST", "/gated", false, {{"x-caller", "friend"}});
  raw.data(3, "abc", true);
  const auto admitted = raw.await(NGHTTP2_DATA, 3, NGHTTP2_FLAG_END_STREAM);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->payload, "admitted body: abc");

  Http2Client client(server.port());
  const auto busy = client.await_close(client.request("POST", "/gated", {{"x-caller", "busy"}}));
  expect_text(busy.first, 503, "busy");
  ASSERT_TRUE(busy.first.header("retry-after"));
  EXPECT_EQ(*busy.first.header("retry-after"), "1");
  expect_text(client.await_close(client.request("POST", "/gated", {{"x-caller", "stranger"}})).first, 403, "not you");

  expect_text(client.await_close(client.request("POST", "/gated", {{"x-caller", "stranger"}, {"content-length", std::to_string(OVERSIZED)}},
                                               std::string(OVERSIZED, 'o'))).first,
              413, "Request body too large");

  const std::string dropped(OVERSIZED, 'd');
  const auto unread = client.request("POST", "/gated", {{"x-caller", "slow-friend"}, {"content-type", "text/plain"}}, dropped);
  ASSERT_TRUE(client.sent_within(unread, 10s)) << "a body no route reads is not held";
  // More than the 64 KiB held while admitting: none of it is lost.
  const std::string large(LARGE, 'l');
  const auto held = client.request("POST", "/gated", {{"x-caller", "slow-friend"}}, large);
  server.release();
  expect_text(client.await_close(held, 10s).first, 200, "admitted body: " + large);
  expect_text(client.await_close(unread).first, 200, "admitted body: ");
  EXPECT_EQ(server.gated_calls(), 3);
}

TEST(ControlServer, BodiesAreReadOnlyWhereARouteReadsThem) {
  TestServer server;
  server.release();  // the stop handler answers at once
  const std::string huge(4 * OVERSIZED, 'h');
  std::string chunked = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"stop", post("/stop", huge), 200, "stopped"},
      {"ping, chunked", chunked, 200, DIGEST},
      {"logs, declared", "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(huge.size()) +
                             "\r\n\r\n" + huge, 200, "logs"},
      {"start, refused type", post("/start", huge, "Content-Type: text/plain\r\n"), 415, "unsupported"},
      {"foreign host", "POST /start HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " +
                           std::to_string(huge.size()) + "\r\n\r\n" + huge, 403, HOST},
  };
  Http1Client h1(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h1.send(c.request);
    const WireReply reply = h1.read(false, 20s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  Http2Client h2(server.port());  // only now: idle through the above, it could meet the stall timeout under Wine
  expect_text(h2.await_close(h2.request("POST", "/stop", {}, huge), 20s).first, 200, "stopped");
  expect_text(h2.await_close(h2.request("POST", "/start", {{"content-type", "text/plain"}}, huge), 20s).first, 415,
              "unsupported");
  // The same body where it is read: too large.
  expect_text(h2.await_close(h2.request("POST", "/start", {}, huge)).first, 413, "Request body too large");
  // Refused by its declared length, before the body: sent, its rest would meet the close.
  h1.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n");
  expect_text(h1.read(), 413, "Request body too large");
  EXPECT_EQ(server.starts().size(), 2u);  // the 415s alone reached the handler
}

TEST(ControlServer, AtTheConnectionCapTheIdlestMakesRoomElseTheNewOneIsRefused) {
  ServerLimits limits = test_limits();
  limits.max_connections = 3;
  TestServer server(limits);
  std::vector<std::unique_ptr<Http1Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Http1Client>(server.port()));
    idle.back()->send(get("/ping"));
    expect_text(idle.back()->read(), 200, DIGEST);
    std::this_thread::sleep_for(20ms);  // idle since distinct moments
  }
  // Room is made by closing the one idle longest.
  Http1Client fourth(server.port());
  fourth.send(get("/ping"));
  expect_text(fourth.read(), 200, DIGEST);
  EXPECT_TRUE(idle[0]->closed_within(2s));
  idle[1]->send(get("/ping"));
  expect_text(idle[1]->read(), 200, DIGEST);  // not closed: it was idle for less long

  // All busy: a new connection is refused, on either protocol, and closed.
  std::vector<std::unique_ptr<Http1Client>> busy;
  for (auto* client : {idle[1].get(), idle[2].get(), &fourth}) client->send(post("/hold", ""));
  ASSERT_TRUE(server.holds_started(3));
  Http1Client refused(server.port());
  refused.send(get("/ping"));
  const WireReply too_many = refused.read();
  expect_text(too_many, 503, TOO_MANY_CONNECTIONS);
  EXPECT_EQ(too_many.header("retry-after") ? *too_many.header("retry-after") : "(none)", "1");
  EXPECT_TRUE(refused.closed_within(3s));
  Http2Client refused_h2(server.port());
  EXPECT_EQ(refused_h2.await_goaway(), std::optional<std::int32_t>(0));  // no stream taken
  EXPECT_EQ(refused_h2.goaway_error(), std::optional<std::uint32_t>(7u));  // REFUSED_STREAM
  EXPECT_TRUE(refused_h2.closed_within(3s));

  // The busy ones are served to the end, and a connection that ends makes room again.
  server.release();
  for (auto* client : {idle[1].get(), idle[2].get(), &fourth}) expect_text(client->read(), 200, "held 0");
  Http1Client after(server.port());
  after.send(get("/ping"));
  expect_text(after.read(), 200, DIGEST);
}

// At the cap, the connection that has got on least for the longest makes
// room, idle, with its request still coming in or with its reply not taken,
// on either protocol; the others, which got on since, are kept. (A reply not
// taken is shown on HTTP/2, where the flow-control window stops it at once;
// over HTTP/1 the socket buffers take an unknown part of it first.)
TEST(ControlServer, AtTheConnectionCapTheOneThatGotOnLeastForTheLongestMakesRoom) {
  ServerLimits limits = test_limits();
  limits.max_connections = 3;
  limits.body_rate.grace = 60s;  // the rate does not close anything here
  std::optional<TestServer> server;  // one per case, so that no connection of the last one is still counted
  const std::string partial_head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  const std::string body_head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n";
  // The connection that falls behind: what it sends, and whether it has been closed.
  struct Behind {
    std::function<void()> open;
    std::function<bool()> closed;
  };
  std::optional<Http1Client> h1;
  std::optional<Http2Client> h2;
  std::optional<test::RawHttp2Client> raw;
  const auto h1_sends = [&](std::string bytes, bool answered) {
    return [&, bytes, answered] {
      h1.emplace(server->port());
      h1->send(bytes);
      if (answered) expect_text(h1->read(), 200, DIGEST);
    };
  };
  const auto h1_closed = [&] { return h1->closed_within(3s); };
  const auto h2_closed = [&] { return h2->closed_within(3s); };
  struct Case {
    const char* name;
    Behind behind;
  } cases[] = {
      {"idle HTTP/1", {h1_sends(get("/ping"), true), h1_closed}},
      {"HTTP/1 head coming in", {h1_sends(partial_head, false), h1_closed}},
      {"HTTP/1 body coming in", {h1_sends(body_head + "{", false), h1_closed}},
      {"idle HTTP/2",
       {[&] {
          h2.emplace(server->port());
          expect_text(h2->await_close(h2->request("GET", "/ping")).first, 200, DIGEST);
        },
        h2_closed}},
      {"HTTP/2 body coming in",
       {[&] {
          h2.emplace(server->port());
          const auto stream = h2->request("POST", "/start", {}, std::string("{"), false);
          ASSERT_TRUE(h2->sent_within(stream));
          expect_text(h2->await_close(h2->request("GET", "/ping")).first, 200, DIGEST);  // the body has arrived
        },
        h2_closed}},
      {"HTTP/2 reply not taken",
       {[&] {
          raw.emplace(server->port());
          raw->request(1, "GET", "/big");
          // Answered; the client never opens its flow-control window for the rest.
          ASSERT_TRUE(raw->await(NGHTTP2_DATA, 1));
        },
        [&] { return raw->closed_within(3s); }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.emplace(limits);
    c.behind.open();
    std::this_thread::sleep_for(30ms);  // the others get on at later moments
    // One with its body coming in, and one idle, both since.
    Http1Client uploading(server->port());
    uploading.send(body_head + "{");
    Http1Client idle(server->port());
    idle.send(get("/ping"));
    expect_text(idle.read(), 200, DIGEST);

    Http1Client fresh(server->port());
    fresh.send(get("/ping"));
    expect_text(fresh.read(), 200, DIGEST);
    EXPECT_TRUE(c.behind.closed());
    uploading.send("\"\"}");
    expect_text(uploading.read(), 200, "body: {\"\"}");
    idle.send(get("/ping"));
    expect_text(idle.read(), 200, DIGEST);
    EXPECT_EQ(server->starts().size(), 1u);  // the kept upload's only
    h1.reset();
    h2.reset();
    raw.reset();
  }
}

// At the cap, an identified caller's connection is closed to make room only
// when none of the others can go, however far behind it is.
TEST(ControlServer, AtTheConnectionCapAnIdentifiedCallersConnectionMakesRoomLast) {
  ServerLimits limits = test_limits();
  limits.max_connections = 3;
  TestServer server(limits);
  Http1Client client(server.port());
  client.send(get("/identify/42"));
  expect_text(client.read(), 200, "identified");
  std::this_thread::sleep_for(20ms);  // furthest behind of all from here on
  std::vector<std::unique_ptr<Http1Client>> strangers;
  const auto stranger = [&] {
    strangers.push_back(std::make_unique<Http1Client>(server.port()));
    strangers.back()->send(get("/ping"));
    expect_text(strangers.back()->read(), 200, DIGEST);
    std::this_thread::sleep_for(20ms);  // each behind the next
  };
  stranger();
  stranger();
  for (std::size_t i = 0; i < 3; ++i) {
    stranger();
    EXPECT_TRUE(strangers[i]->closed_within(3s)) << "stranger " << i;
  }
  client.send(get("/ping"));
  expect_text(client.read(), 200, DIGEST);

  // The strangers left are busy: then the identified caller's makes room.
  for (std::size_t i = 3; i < 5; ++i) strangers[i]->send(post("/hold", ""));
  ASSERT_TRUE(server.holds_started(2));
  Http1Client last(server.port());
  last.send(get("/ping"));
  expect_text(last.read(), 200, DIGEST);
  EXPECT_TRUE(client.closed_within(3s));
  server.release();
  for (std::size_t i = 3; i < 5; ++i) expect_text(strangers[i]->read(), 200, "held 0");
}

TEST(ControlServerHttp2, StreamsBeyondTheAnnouncedCapAreRefused) {
  TestServer server;
  Http2Client client(server.port());
  // All sent before the server's SETTINGS are read: the client holds nothing back.
  std::vector<std::int32_t> ids;
  for (std::uint32_t i = 0; i < MAX_CONCURRENT_STREAMS + 8; ++i) ids.push_back(client.request("GET", "/hold"));
  for (std::size_t i = MAX_CONCURRENT_STREAMS; i < ids.size(); ++i)
    EXPECT_EQ(client.await_close(ids[i]).second, 7u) << "stream " << ids[i];  // REFUSED_STREAM
  EXPECT_EQ(client.max_concurrent_streams(), MAX_CONCURRENT_STREAMS);
  ASSERT_TRUE(server.holds_started(static_cast<int>(MAX_CONCURRENT_STREAMS)));
  EXPECT_FALSE(server.holds_started(static_cast<int>(MAX_CONCURRENT_STREAMS) + 1, 200ms));
  server.release();
  for (std::size_t i = 0; i < MAX_CONCURRENT_STREAMS; ++i) expect_text(client.await_close(ids[i]).first, 200, "held 0");
}

TEST(ControlServer, BodiesBeyondTheConnectionsOrTheServicesShareAreRefused) {
  ServerLimits limits = test_limits();
  limits.max_service_body_bytes = 2 * limits.max_body_bytes;
  TestServer server(limits);
  const std::string whole_share(limits.max_body_bytes, 'w');  // each held exactly, so the budget is spent exactly
  const std::string large(LARGE, 'l');
  // One connection's share: a second body beside one held is refused, the
  // connection lives on.
  Http2Client h2(server.port());
  const auto held = h2.request("POST", "/hold", {}, whole_share);
  ASSERT_TRUE(h2.sent_within(held));
  ASSERT_TRUE(server.holds_started(1));
  EXPECT_EQ(h2.await_close(h2.request("POST", "/start", {}, std::string("{}"))).second, 7u);  // REFUSED_STREAM
  expect_text(h2.await_close(h2.request("GET", "/ping")).first, 200, DIGEST);

  // The service's: with it spent, a body is refused on either protocol.
  Http1Client h1(server.port());
  h1.send(post("/hold", whole_share));
  ASSERT_TRUE(server.holds_started(2));
  Http1Client refused(server.port());
  refused.send(post("/start", "{}"));
  const WireReply over_budget = refused.read();
  expect_text(over_budget, 503, BODIES_OVER_BUDGET);
  EXPECT_EQ(over_budget.header("retry-after") ? *over_budget.header("retry-after") : "(none)", "1");
  EXPECT_TRUE(refused.closed_within(3s));
  Http2Client refused_h2(server.port());
  EXPECT_EQ(refused_h2.await_close(refused_h2.request("POST", "/start", {}, std::string("{}"))).second, 7u);
  // A body no route reads costs nothing.
  expect_text(refused_h2.await_close(refused_h2.request("POST", "/ping", {}, large)).first, 200, DIGEST);

  // Once the held bodies are done with, the budget is whole again.
  server.release();
  expect_text(h2.await_close(held).first, 200, "held " + std::to_string(whole_share.size()));
  expect_text(h1.read(), 200, "held " + std::to_string(whole_share.size()));
  Http1Client after(server.port());
  after.send(post("/start", large) + post("/start", large));
  expect_text(after.read(), 200, "body: " + large);
  expect_text(after.read(), 200, "body: " + large);
  expect_text(refused_h2.await_close(refused_h2.request("POST", "/start", {}, large)).first, 200, "body: " + large);
  EXPECT_EQ(server.starts().size(), 3u);
}

// Strangers from one address share one peer's share of the bodies: theirs
// are refused beyond it, on either protocol, while an identified caller's
// body, beside them, is served.
TEST(ControlServer, StrangersShareOnePeersShareOfTheBodies) {
  ServerLimits limits = test_limits();
  limits.max_peer_body_bytes = 2 * limits.max_body_bytes;
  limits.max_unidentified_body_bytes = 4 * limits.max_body_bytes;
  limits.max_service_body_bytes = 8 * limits.max_body_bytes;
  TestServer server(limits);
  const std::string whole(limits.max_body_bytes, 'w');
  std::vector<std::unique_ptr<Http1Client>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(std::make_unique<Http1Client>(server.port()));
    holding.back()->send(post("/hold", whole));
  }
  ASSERT_TRUE(server.holds_started(2));
  Http1Client refused(server.port());
  refused.send(post("/start", "{}"));
  expect_text(refused.read(), 503, BODIES_OVER_BUDGET);
  Http2Client refused_h2(server.port());
  EXPECT_EQ(refused_h2.await_close(refused_h2.request("POST", "/start", {}, std::string("{}"))).second, 7u);

  Http1Client client(server.port());
  client.send(get("/identify/42"));
  expect_text(client.read(), 200, "identified");
  client.send(post("/start", whole));
  expect_text(client.read(), 200, "body: " + whole);
  server.release();
  for (const auto& h : holding) expect_text(h->read(), 200, "held " + std::to_string(whole.size()));
}

// Until its first bytes tell the protocol, a connection waits with what has
// come: a request whose first bytes look like the HTTP/2 preface, and then
// leave it, is still served whole over HTTP/1.
TEST(ControlServer, FirstBytesThatComeInPiecesAreKept) {
  TestServer server;
  const std::vector<std::vector<std::string>> cases = {
      {"G", "ET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"PRI", " /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"PRI * HTTP/2.0\r\n", "Host: 127.0.0.1\r\n\r\n"},  // PRI of "*": a request line all the same
  };
  for (const auto& pieces : cases) {
    Http1Client client(server.port());
    for (const auto& piece : pieces) {
      client.send(piece);
      std::this_thread::sleep_for(50ms);  // each its own read
    }
    const WireReply reply = client.read();
    if (pieces[0].size() < 5) {
      expect_text(reply, 200, DIGEST);
    } else {
      EXPECT_EQ(reply.status, 400) << "a PRI * request over HTTP/1";
    }
  }
}

TEST(ControlServer, StalledRequestsCloseAfterTheStallTimeout) {
  ServerLimits limits = test_limits();
  limits.stall_timeout = 300ms;
  TestServer server(limits);
  const auto started = std::chrono::steady_clock::now();
  Http1Client head(server.port());
  head.send("GET /ping HTTP/1.1\r\nHo");
  Http1Client body(server.port());
  body.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}");
  Http1Client silent(server.port());
  Http1Client preface(server.port());
  preface.send("PRI * HTTP/2.0\r\n");  // not yet either protocol
  Http2Client h2(server.port());
  h2.request("POST", "/start", {}, std::string("{"), false);
  Http1Client unread(server.port());
  unread.send(get("/big"));

  EXPECT_TRUE(head.closed_within(3s));
  EXPECT_TRUE(body.closed_within(3s));
  EXPECT_TRUE(silent.closed_within(3s));
  EXPECT_TRUE(preface.closed_within(3s));
  EXPECT_TRUE(h2.closed_within(3s));
  // Reading now would let the reply go on; give the stall its time first.
  std::this_thread::sleep_until(started + 1500ms);
  EXPECT_THROW(unread.read(), std::runtime_error);  // cut off part way
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(server.starts().empty());
}

// A body that falls below the minimum rate once its grace has passed is cut
// off, on either protocol, and never reaches a handler; one that keeps the
// rate is served however long it takes beyond the grace.
TEST(ControlServer, BodiesBelowTheMinimumRateAreCutOff) {
  ServerLimits limits = test_limits();
  limits.body_rate.grace = 300ms;
  TestServer server(limits);
  const auto head = [](std::size_t length) {
    return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // One byte every 50 ms, 20 bytes a second, until a send fails: the server
  // has closed (the first send after the close only draws a reset).
  const auto trickle = [](auto send) {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      try {
        send();
      } catch (const std::exception&) {
        return true;
      }
    }
    return false;
  };
  {
    SCOPED_TRACE("HTTP/1");
    Http1Client slow(server.port());
    slow.send(head(100));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(trickle([&] { slow.send("b"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.body_rate.grace);
  }
  {
    SCOPED_TRACE("HTTP/2");
    Http2Client slow(server.port());
    const auto id = slow.request("POST", "/start", {}, std::string("b"), false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(trickle([&] { slow.send_data(id, "b", false); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.body_rate.grace);
  }
  // 2 KiB every 100 ms, far above the rate, for longer than the grace.
  const std::string piece(2048, 'k');
  Http1Client steady(server.port());
  steady.send(head(6 * piece.size()));
  Http2Client steady_h2(server.port());
  const auto id = steady_h2.request("POST", "/start", {}, piece, false);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    steady.send(piece);
    steady_h2.send_data(id, piece, i == 4);
  }
  steady.send(piece);
  const std::string whole = "body: " + std::string(6 * piece.size(), 'k');
  expect_text(steady.read(), 200, whole);
  expect_text(steady_h2.await_close(id).first, 200, whole);
  EXPECT_EQ(server.starts().size(), 2u);
}

// The rate is judged over the last window, not since the first byte: a body
// that brings much and then stalls is cut off a window later, long before the
// stall timeout, on either protocol.
TEST(ControlServer, ABodyThatStallsAfterMuchIsCutOffAWindowLater) {
  ServerLimits limits = test_limits();
  limits.stall_timeout = 120s;
  limits.body_rate.grace = 100ms;
  limits.body_rate.window = 500ms;
  TestServer server(limits);
  const std::string much(LARGE, 'm');
  Http1Client h1(server.port());
  h1.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(much.size() + 1) + "\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // past the grace, and waited for
  h1.send(much);
  Http2Client h2(server.port());
  const auto id = h2.request("POST", "/start", {}, std::string("{"), false);
  std::this_thread::sleep_for(200ms);
  h2.send_data(id, much.substr(0, 60000), false);  // within the flow-control window
  EXPECT_TRUE(h1.closed_within(20s));
  EXPECT_TRUE(h2.closed_within(20s));
  EXPECT_TRUE(server.starts().empty());
}

// An idle keep-alive connection is kept for the idle timeout, far beyond the
// stall bound that a request begun keeps; an idle HTTP/2 connection is then
// told GOAWAY before it closes.
TEST(ControlServer, IdleConnectionsOutlastTheStallBoundUntilTheIdleTimeout) {
  ServerLimits limits = test_limits();
  limits.stall_timeout = 300ms;
  limits.idle_timeout = 3s;
  TestServer server(limits);
  Http1Client h1(server.port());
  h1.send(get("/ping"));
  expect_text(h1.read(), 200, DIGEST);
  Http2Client h2(server.port());
  expect_text(h2.await_close(h2.request("GET", "/ping")).first, 200, DIGEST);
  const auto started = std::chrono::steady_clock::now();
  Http1Client begun(server.port());
  begun.send(get("/ping"));
  expect_text(begun.read(), 200, DIGEST);
  begun.send(get("/ping").substr(0, 10));
  EXPECT_TRUE(begun.closed_within(2s));  // well before the idle timeout

  std::this_thread::sleep_until(started + 2 * limits.stall_timeout);
  h1.send(get("/ping"));
  expect_text(h1.read(), 200, DIGEST);
  const auto last = h2.request("GET", "/ping");
  expect_text(h2.await_close(last).first, 200, DIGEST);
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(h1.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, limits.idle_timeout - limits.stall_timeout);
  EXPECT_EQ(h2.await_goaway(10s), std::optional<std::int32_t>(last));
  EXPECT_EQ(h2.goaway_error(), std::optional<std::uint32_t>(0u));  // NO_ERROR
  EXPECT_TRUE(h2.closed_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, limits.idle_timeout - limits.stall_timeout);
}

TEST(ControlServer, GracefulStopFinishesRequestsInProgressOnly) {
  TestServer server;
  const unsigned short port = server.port();
  Http1Client silent(port);  // has sent nothing yet
  Http1Client idle(port);
  idle.send(get("/ping"));
  expect_text(idle.read(), 200, DIGEST);
  Http2Client idle_h2(port);
  expect_text(idle_h2.await_close(idle_h2.request("GET", "/ping")).first, 200, DIGEST);
  Http1Client busy(port);
  busy.send(post("/stop", ""));
  Http2Client busy_h2(port);
  const auto slow = busy_h2.request("POST", "/stop");
  ASSERT_TRUE(server.slow_started(2));

  server.stop();
  server.stop();
  EXPECT_TRUE(silent.closed_within(2s));
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_EQ(idle_h2.await_goaway(), 1);
  EXPECT_TRUE(idle_h2.closed_within(2s));
  EXPECT_EQ(busy_h2.await_goaway(), slow);
  EXPECT_FALSE(test::can_connect(port));
  EXPECT_FALSE(server.served_within(300ms));

  server.release();
  const WireReply reply = busy.read();
  expect_text(reply, 200, "stopped");
  ASSERT_TRUE(reply.header("connection"));
  EXPECT_EQ(*reply.header("connection"), "close");
  EXPECT_TRUE(busy.closed_within(2s));
  expect_text(busy_h2.await_close(slow).first, 200, "stopped");
  EXPECT_TRUE(busy_h2.closed_within(2s));
  EXPECT_TRUE(server.served_within(5s));
}

TEST(ControlServer, ServeEndsAtOnceWhenStoppedBeforeAnyConnection) {
  TestServer server;
  server.stop();
  EXPECT_TRUE(server.served_within(5s));
  EXPECT_FALSE(test::can_connect(server.port()));
}

TEST(ControlServer, BindFailureNamesTheOsError) {
  TestServer holder;
  asio::io_context io;
  ControlServer second(io.get_executor(), std::make_shared<Router>(std::vector<Route>{}));
  const Result<void> bound = second.bind({asio::ip::address_v4::loopback(), holder.port()});
  ASSERT_FALSE(bound);
  EXPECT_EQ(message(bound.failure()), "error creating server listener: " + system_error_text(asio::error::address_in_use));
  ASSERT_NE(bound.failure().os_error(), nullptr);
  EXPECT_EQ(bound.failure().os_error()->code, static_cast<std::uint32_t>(asio::error::address_in_use));
}

}  // namespace
}  // namespace lumenwick
