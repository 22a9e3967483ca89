// HTTP/2 with prior knowledge over the control server: streams, their
// refusals and resets, and the frames that end a connection.
#include <nghttp2/nghttp2.h>
#include <functional>

#include "control_server_fixture.hpp"

namespace lumenwick::test {
namespace {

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

}  // namespace
}  // namespace lumenwick::test
