// The control server as a whole over real loopback sockets, with in-process
// clients: the listener, what routes learn of a connection, the guard and
// method refusals on both protocols, protocol detection, stopping and binding.
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "control_server_fixture.hpp"

namespace lumenwick::test {
namespace {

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

// Routes learn who is calling from the connection: its ends and accept time,
// one context shared by all its requests, another for the next connection.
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


}  // namespace
}  // namespace lumenwick::test
