// The control server's bounds: the connection cap and who makes room at it,
// stream and body shares, the stall, rate and idle deadlines.
#include <nghttp2/nghttp2.h>
#include <functional>

#include "control_server_fixture.hpp"

namespace lumenwick::test {
namespace {

TEST(ControlServer, BodiesAreReadOnlyWhereARouteReadsThem) {
  TestServer server;
  server.release();  // the stop handler answers at once
  const std::string huge(4 * OVERSIZED, 'h');
  const std::string chunked = chunked_post("/ping", 20, 0x10000);
  const Http1Case cases[] = {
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

}  // namespace
}  // namespace lumenwick::test
