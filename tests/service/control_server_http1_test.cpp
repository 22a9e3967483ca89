// HTTP/1.x over the control server: keep-alive, pipelining, framing, heads
// refused or admitted before their body.
#include "control_server_fixture.hpp"

namespace lumenwick::test {
namespace {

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

// A head that is not framed anew is still the reply's own: connections of one
// request each, one after another, whose replies differ from the one before
// in one thing only (version, keep-alive, content type, status).
TEST(ControlServerHttp1, OneRequestConnectionsEachGetTheirOwnHead) {
  struct Case {
    std::string request;
    unsigned version;
    unsigned status;
    std::string_view content_type;
    const char* connection;  // null: no Connection field
    std::string_view body;
  };
  const std::string close = "Connection: close\r\n";
  const Case cases[] = {
      {get("/ping", "1.1", close), 11, 200, TEXT_PLAIN_UTF8, "close", DIGEST},
      {"GET /ping HTTP/1.0\r\n\r\n", 10, 200, TEXT_PLAIN_UTF8, nullptr, DIGEST},
      {get("/ping"), 11, 200, TEXT_PLAIN_UTF8, nullptr, DIGEST},
      {get("/ping", "1.1", close), 11, 200, TEXT_PLAIN_UTF8, "close", DIGEST},
      {get("/logs", "1.1", close), 11, 200, "text/plain", "close", "logs"},
      {get("/pipe-probe", "1.1", close), 11, 200, "application/json", "close", "{  }"},  // as long as "logs"
      {get("/start", "1.1", close), 11, 405, TEXT_PLAIN_UTF8, "close", "HTTP method not allowed"},
      {post("/start", std::string(23 - std::string_view("body: ").size(), 's'), close), 11, 200, TEXT_PLAIN_UTF8,
       "close", "body: sssssssssssssssss"},  // as long as the 405's text
  };
  TestServer server;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      Http1Client client(server.port());
      client.send(c.request);
      const WireReply reply = client.read();
      EXPECT_EQ(reply.version, c.version);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      ASSERT_TRUE(reply.header("content-type"));
      EXPECT_EQ(*reply.header("content-type"), c.content_type);
      EXPECT_EQ(reply.header("connection") ? std::optional<std::string>(*reply.header("connection")) : std::nullopt,
                c.connection ? std::optional<std::string>(c.connection) : std::nullopt);
      expect_framing(reply);
    }
  }
}

TEST(ControlServerHttp1, ExpectContinueIsAnswered) {
  TestServer server;
  Http1Client client(server.port());
  client.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100u);
  client.send("{}");
  expect_text(client.read(), 200, "body: {}");
}

// Over the limits or malformed, a request is answered and the connection
// closes. One without Host is answered 400 as RFC 9112 asks of HTTP/1.1 (also
// in the absolute form; HTTP/1.0 needs none), and the connection lives on, as
// after the guard's refusals.
TEST(ControlServerHttp1, LimitsMalformedAndHostlessRequestsAreAnswered) {
  const std::string big_head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n";
  const std::string chunked = chunked_post("/start", 8, 0xa000);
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

TEST(ControlServerHttp1, AbsoluteFormTargetsAreRoutedByTheirPathWhenTheirAuthorityIsLoopback) {
  TestServer server;
  const Http1Case cases[] = {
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

}  // namespace
}  // namespace lumenwick::test
