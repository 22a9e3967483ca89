#include "service/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

namespace lumenwick {
namespace {

using boost::asio::awaitable;

// The request is taken by value and lives in this frame until io.run() returns, so a coroutine
// handler can use its reference across suspensions. The router has to outlive the call for the
// same reason.
HttpReply run_dispatch(const Router& router, HttpRequest request) {
  boost::asio::io_context io;
  std::optional<HttpReply> reply;
  boost::asio::co_spawn(io, reply_of(router.dispatch(request)), [&](std::exception_ptr error, HttpReply result) {
    // An exception thrown in a completion handler comes out of io.run(), so a failing handler
    // fails the test that called it.
    if (error) std::rethrow_exception(error);
    reply = std::move(result);
  });
  io.run();
  // run() returns when no work is left, which also happens if the coroutine was dropped before it
  // finished. The reply is still empty then.
  if (!reply) throw std::runtime_error("dispatch did not complete");
  return *reply;
}

HttpRequest request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The real table's shape; each handler answers with its own name and counts its calls.
struct FiveRoutes {
  // Indexing adds a missing word with a count of zero, so handlers need no setup. The handlers
  // hold a pointer to this object, so it must not be copied or moved once built.
  std::map<std::string, int> calls;
  // An empty method takes any method. The first route is therefore the only one that can answer a
  // DELETE or PATCH.
  Router router{{
      route("ping", ""),
      route("start", "POST"),
      route("stop", "POST"),
      route("logs", "GET"),
      route("pipe-probe", "GET"),
  }};

  // The word is copied into the route and again into the lambda, where it serves as both counter
  // key and reply body. A coroutine lambda reads its captures from the closure, so the table must
  // stay alive while the handler runs.
  Route route(std::string word, std::string method) {
    return Route{word, std::move(method), [this, word](const HttpRequest&) -> awaitable<RouteOutcome> {
                   ++calls[word];
                   co_return text_reply(200, word);
                 }};
  }
};

TEST(Router, MatchesMethodThenFirstPathSegmentInTableOrder) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/ping", 200, "ping"},
      {"POST", "/ping", 200, "ping"},
      {"DELETE", "/ping/anything", 200, "ping"},
      {"PATCH", "/ping?x=1", 200, "ping"},
      {"OPTIONS", "/ping", 405, "HTTP method not allowed"},  // no route answers a preflight
      {"POST", "/start", 200, "start"},
      {"POST", "/stop?now", 200, "stop"},
      {"GET", "/logs/", 200, "logs"},
      {"GET", "/pipe-probe", 200, "pipe-probe"},
      {"GET", "/start", 405, "HTTP method not allowed"},
      {"GET", "/stop", 405, "HTTP method not allowed"},
      {"GET", "/", 405, "HTTP method not allowed"},
      {"GET", "/unknown", 405, "HTTP method not allowed"},
      {"POST", "/unknown", 405, "HTTP method not allowed"},
      {"PUT", "/logs", 405, "HTTP method not allowed"},
      {"GET", "/Ping", 405, "HTTP method not allowed"},
      {"GET", "/pingx", 405, "HTTP method not allowed"},
      {"post", "/stop", 405, "HTTP method not allowed"},
      {"GET", "", 405, "HTTP method not allowed"},
  };
  for (const auto& c : cases) {
    FiveRoutes table;
    const HttpReply reply = run_dispatch(table.router, request(c.method, c.target));
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_type, std::optional<std::string>(TEXT_PLAIN_UTF8));
    // Only the answering route's handler runs; method and path mismatches call nothing.
    int total = 0;
    for (const auto& [word, n] : table.calls) total += n;
    EXPECT_EQ(total, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(table.calls[c.body], 1);
    }
  }
}

// Makes a route whose coroutine handler refuses with the given rejection. The counter is optional,
// and when given it has to outlive the route.
Route rejecting(std::string word, std::string method, Rejection rejection, int* calls = nullptr) {
  return Route{std::move(word), std::move(method), [rejection, calls](const HttpRequest&) -> awaitable<RouteOutcome> {
                 if (calls) ++*calls;
                 co_return rejection;
               }};
}

TEST(Router, AllowNamesTheMethodsOfThePathsRoutesOnceEachInTableOrder) {
  const auto any = [](std::string word, std::string method) {
    return Route{std::move(word), std::move(method), [](const HttpRequest&) -> RouteOutcome { return text_reply(200, ""); }};
  };
  const Router router({any("x", "POST"), any("y", "GET"), any("x", "GET"), any("x", "POST"), any("z", "")});
  EXPECT_EQ(router.allowed_methods("x"), "POST, GET");
  EXPECT_EQ(router.allowed_methods("y"), "GET");
  EXPECT_EQ(router.allowed_methods("z"), "GET, HEAD, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(router.allowed_methods("w"), "");
  // The 405 carries it; a rejection of another status does not.
  EXPECT_EQ(run_dispatch(router, request("PUT", "/x/1")).allow, "POST, GET");
  EXPECT_EQ(run_dispatch(router, request("OPTIONS", "/z")).allow, "GET, HEAD, POST, PUT, PATCH, DELETE");
  const Router rejecting_route({rejecting("x", "GET", {400, "bad"}), any("x", "POST")});
  EXPECT_EQ(run_dispatch(rejecting_route, request("GET", "/x")).allow, "");
}

TEST(Router, CombinesRejectionsOfAllRoutes) {
  int later_calls = 0;
  // A handler's own rejection outranks the method refusals of the other routes.
  Router input_check({rejecting("ping", "GET", METHOD_NOT_ALLOWED), rejecting("start", "POST", {400, "bad body"}),
                      rejecting("logs", "GET", METHOD_NOT_ALLOWED)});
  HttpReply reply = run_dispatch(input_check, request("POST", "/start"));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "bad body");
  EXPECT_EQ(reply.content_type, std::optional<std::string>(TEXT_PLAIN_UTF8));

  // Equal codes: the earlier route's text; later matching routes still run.
  Router equal({rejecting("x", "", {422, "first"}), rejecting("x", "", {422, "second"}, &later_calls)});
  reply = run_dispatch(equal, request("GET", "/x"));
  EXPECT_EQ(reply.body, "first");
  EXPECT_EQ(later_calls, 1);

  // A later route may still accept after an earlier rejection.
  Router fallback({rejecting("x", "", {400, "no"}),
                   Route{"x", "", [](const HttpRequest&) -> awaitable<RouteOutcome> { co_return text_reply(200, "yes"); }}});
  reply = run_dispatch(fallback, request("GET", "/x"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "yes");
}

TEST(Router, ImmediateAndAsynchronousHandlersShareOneWalk) {
  // Every route takes "/x"; each handler counts its calls, and must run once
  // whether the walk ended at once or had to await an asynchronous handler.
  struct Step {
    // Chooses the kind of handler built for this step: one that returns its outcome directly, or a
    // coroutine.
    bool immediate;
    RouteOutcome outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Whether dispatch itself should hold the finished reply. One asynchronous step on the way
    // makes it false, even if an immediate handler gives the final answer.
    bool at_once;
    unsigned status;
    const char* body;
  } cases[] = {
      {"immediate reply", {{true, text_reply(200, "now")}}, true, 200, "now"},
      {"immediate refusals ranked", {{true, Rejection{422, "first"}}, {true, Rejection{422, "second"}}}, true, 422,
       "first"},
      {"asynchronous after immediate refusal", {{true, Rejection{400, "no"}}, {false, text_reply(200, "later")}},
       false, 200, "later"},
      {"immediate after asynchronous refusal", {{false, Rejection{400, "bad"}}, {true, text_reply(200, "now")}},
       false, 200, "now"},
      {"refusals of both kinds ranked", {{false, Rejection{422, "first"}}, {true, Rejection{422, "second"}}}, false,
       422, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized once and never grown, because the handlers keep pointers to its elements.
    std::vector<int> calls(c.steps.size());
    std::vector<Route> routes;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const RouteOutcome outcome = c.steps[i].outcome;
      int* count = &calls[i];
      // The lambda's return type is what marks the route as immediate or asynchronous, so the two
      // branches differ only there and in co_return.
      if (c.steps[i].immediate)
        routes.push_back(Route{"x", "", [outcome, count](const HttpRequest&) -> RouteOutcome {
                                 ++*count;
                                 return outcome;
                               }});
      else
        routes.push_back(Route{"x", "", [outcome, count](const HttpRequest&) -> awaitable<RouteOutcome> {
                                 ++*count;
                                 co_return outcome;
                               }});
    }
    const Router router(std::move(routes));
    // Looks only at which alternative dispatch returned. The temporary request ends with this
    // statement, which is enough because an awaitable result is dropped without being awaited.
    EXPECT_EQ(std::holds_alternative<HttpReply>(router.dispatch(request("GET", "/x"))), c.at_once);
    // The dispatch above has already run the immediate handlers up to the first asynchronous one.
    // The counts are cleared in place, keeping the handlers' pointers valid, so the next run is
    // counted alone.
    std::fill(calls.begin(), calls.end(), 0);
    const HttpReply reply = run_dispatch(router, request("GET", "/x"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(calls, std::vector<int>(c.steps.size(), 1));
  }
}

// Covers an empty table and a route that takes any method but not this path. With no method
// refusal to outrank it, the 404 remains, and it carries neither text nor content type.
TEST(Router, PathMissEverywhereIsAnEmpty404) {
  for (const Router& router : {Router({}), Router({rejecting("ping", "", {400, "unused"})})}) {
    const HttpReply reply = run_dispatch(router, request("GET", "/other"));
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.content_type);
  }
}

// A legacy embedded browser may post a form without an Origin; the routes that
// drop their body refuse the three form types before their handler runs. A route
// that reads its body judges its own Content-Type.
TEST(Router, RoutesThatDropTheirBodyRefuseFormContentTypes) {
  struct Case {
    const char* content_type;  // null: no Content-Type field
    bool form;
  } cases[] = {
      {nullptr, false},
      {"application/x-www-form-urlencoded", true},
      {"multipart/form-data; boundary=----x", true},
      {"text/plain", true},
      {"Text/Plain;charset=UTF-8", true},
      {" TEXT/PLAIN ", true},
      {"MULTIPART/FORM-DATA;", true},
      {"application/json", false},
      {"text/plainx", false},
      {"text/html", false},
      {"multipart/mixed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type ? c.content_type : "(none)");
    const std::string value = c.content_type ? c.content_type : "";
    EXPECT_EQ(is_form_content_type(c.content_type ? &value : nullptr), c.form);
    for (const char* target : {"/stop", "/ping", "/start"}) {
      int calls = 0;
      const bool reads_body = std::string_view(target) == "/start";
      Route route{std::string(target + 1), "POST", [&calls](const HttpRequest&) -> awaitable<RouteOutcome> {
                    ++calls;
                    co_return text_reply(200, "");
                  }};
      if (reads_body) route.wants_body = [](const HttpRequest&) { return true; };
      // Every one admits its heads, as stop and start do: a refused form needs no caller.
      route.admit = [](const HttpRequest&) -> awaitable<HeadVerdict> { co_return HeadVerdict{}; };
      const Router router({std::move(route)});
      HttpRequest r = request("POST", target);
      if (c.content_type) r.headers.emplace_back("content-type", value);
      const bool refused = c.form && !reads_body;
      EXPECT_EQ(router.admission(r) == nullptr, refused) << target;
      const HttpReply reply = run_dispatch(router, r);
      EXPECT_EQ(reply.status, refused ? 415u : 200u) << target;
      EXPECT_EQ(reply.body, refused ? "The request's content-type is not supported" : "") << target;
      EXPECT_EQ(calls, refused ? 0 : 1) << target;
    }
  }
}

// The router picks the route by the first segment but hands the handler the full target, query
// included, and the body.
TEST(Router, HandlerSeesTheRequest) {
  std::string seen;
  Router router({Route{"start", "POST", [&seen](const HttpRequest& r) -> awaitable<RouteOutcome> {
                         seen = r.target + "|" + r.body;
                         co_return text_reply(200, "");
                       }}});
  HttpRequest r = request("POST", "/start/a?b");
  r.body = "{}";
  EXPECT_EQ(run_dispatch(router, r).status, 200u);
  EXPECT_EQ(seen, "/start/a?b|{}");
}

// One leading slash is dropped if present, and the segment then runs to the next slash or question
// mark. In /pipe-probe?x=1/2 the question mark comes first, and in //ping the second slash ends
// the segment at once, leaving it empty. Percent escapes are not decoded.
TEST(FirstPathSegment, EndsAtSlashQueryOrEnd) {
  struct Case {
    const char* target;
    const char* segment;
  } cases[] = {
      {"/ping", "ping"},       {"/ping/x", "ping"},     {"/ping?x", "ping"},   {"/ping/", "ping"},
      {"/", ""},               {"", ""},                {"/?q", ""},           {"//ping", ""},
      {"/a/b/c", "a"},         {"/pipe-probe?x=1/2", "pipe-probe"},            {"/stop?now", "stop"},
      {"ping", "ping"},        {"*", "*"},              {"/%70ing", "%70ing"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_path_segment(c.target), c.segment) << c.target;
}

// A word of one segment names what first_path_segment gives; one of two
// segments names only paths that begin with both.
TEST(NamesRoute, WordsOfOneOrMoreSegments) {
  struct Case {
    const char* target;
    const char* word;
    bool named;
  } cases[] = {
      {"/ping", "ping", true},          {"/ping/x", "ping", true},          {"/ping?x", "ping", true},
      {"/pingx", "ping", false},        {"/pin", "ping", false},            {"ping", "ping", true},
      {"/v1/logs", "v1/logs", true},    {"/v1/logs?after=3", "v1/logs", true}, {"/v1/logs/x", "v1/logs", true},
      {"/v1/logsx", "v1/logs", false},  {"/v1", "v1/logs", false},          {"/v1/", "v1/logs", false},
      {"/v1/logs", "logs", false},      {"/logs", "v1/logs", false},        {"/V1/logs", "v1/logs", false},
      {"/v1/start", "start", false},    {"/v1/start", "v1/status", false},  {"/v1/status?x=/v1", "v1/status", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_route(c.target, c.word), c.named) << c.target << " " << c.word;
}

// 404 loses to 405 and 405 loses to 400, so those two do not follow numeric order. Among the rest
// the higher status wins, 409 over 400, and a tie such as 422 with 422 goes to the earlier
// argument.
TEST(Prefer, NotFoundLosesThenMethodNotAllowedThenHigherStatusThenEarlier) {
  const Rejection not_found{NOT_FOUND, ""};
  const Rejection bad{400, "bad"};
  const Rejection conflict{409, "conflict"};
  const Rejection first{422, "first"};
  const Rejection second{422, "second"};
  struct Case {
    // References, so that the result can be matched by address and each row refers to the shared
    // objects above.
    const Rejection& earlier;
    const Rejection& later;
    const Rejection& expected;
  } cases[] = {
      {not_found, METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED},
      {METHOD_NOT_ALLOWED, not_found, METHOD_NOT_ALLOWED},
      {not_found, bad, bad},
      {METHOD_NOT_ALLOWED, bad, bad},
      {bad, METHOD_NOT_ALLOWED, bad},
      {bad, conflict, conflict},
      {conflict, bad, conflict},
      {first, second, first},
      {second, first, second},
  };
  for (const auto& c : cases) {
    const Rejection& got = prefer(c.earlier, c.later);
    // Compares addresses, not contents: prefer has to return one of its two arguments, and this
    // shows which one.
    EXPECT_EQ(&got, &c.expected) << c.earlier.status << " vs " << c.later.status << " gave " << got.text;
  }
}

}  // namespace
}  // namespace lumenwick
