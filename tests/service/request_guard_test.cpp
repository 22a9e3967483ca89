#include "service/request_guard.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

TEST(IsLoopbackAuthority, AcceptsOnlyLoopbackNamesWithOptionalPort) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:47992", true},
      {"127.255.255.255", true},
      {"127.1.2.3:1", true},
      {"127.0.0.1:65535", true},
      {"localhost", true},
      {"LocalHost:47992", true},
      {"helper.localhost", true},
      {"a.b-c.LOCALHOST:47992", true},
      {"[::1]", true},
      {"[::1]:47992", true},
      {"", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.2", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},    // leading zero: octal to some parsers
      {"0127.0.0.1", false},
      {"127.0.0.1.", false},
      {"127..0.1", false},
      {"127.0.0.-1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:80:80", false},
      {"localhost.", false},
      {"localhost.evil.example", false},
      {".localhost", false},
      {"a..localhost", false},
      {"a_b.localhost", false},
      {"evil.example/.localhost", false},
      {"xlocalhost", false},
      {"evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::2]", false},
      {"[0:0:0:0:0:0:0:1]", false},
      {"::1", false},
      {"[::ffff:127.0.0.1]", false},
      {"2130706433", false},
      {"user@127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_authority(c.host), c.loopback) << '"' << c.host << '"';
}

// Keeps the headers in the order given, repeats included. Callers write the names in lower case.
HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/ping";
  r.headers = std::move(headers);
  return r;
}

TEST(SplitAbsoluteForm, SplitsHttpTargetsOnly) {
  struct Case {
    const char* target;
    // Empty when the target is not in absolute http form. The views point at string literals, so
    // they stay valid for the whole test.
    std::optional<std::pair<std::string_view, std::string_view>> split;
  } cases[] = {
      {"http://127.0.0.1:47992/ping/x?y", std::pair{"127.0.0.1:47992", "/ping/x?y"}},
      {"HTTP://localhost", std::pair{"localhost", ""}},
      {"http://localhost?q", std::pair{"localhost", "?q"}},
      {"http://", std::pair{"", ""}},
      {"/ping", std::nullopt},
      {"https://127.0.0.1/ping", std::nullopt},
      {"http:/127.0.0.1/ping", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto split = split_absolute_form(c.target);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (!split) continue;
    EXPECT_EQ(split->authority, c.split->first);
    EXPECT_EQ(split->path, c.split->second);
  }
}

// The two refusal texts are compared with the whole reply body, so they also show which rule
// refused a request when both could.
constexpr const char* HOST = "Request host is not allowed";
constexpr const char* BROWSER = "Cross-origin requests are not allowed";

TEST(GuardRequest, RefusesForeignHostsAndEveryBrowserRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* refusal;  // null: let through
  } cases[] = {
      {"no host (HTTP/1.0)", {}, nullptr},
      {"loopback host", {{"host", "127.0.0.1:47992"}, {"accept", "*/*"}}, nullptr},
      {"localhost", {{"host", "localhost"}}, nullptr},
      {"foreign host", {{"host", "evil.example:47992"}}, HOST},
      {"empty host", {{"host", ""}}, HOST},
      {"second host foreign", {{"host", "127.0.0.1"}, {"host", "evil.example"}}, HOST},
      {"foreign host before a browser's fields", {{"origin", "http://evil.example"}, {"host", "evil.example"}}, HOST},
      // Any Origin at all is a browser's: a sandboxed frame or a file:// page
      // sends "null", a web view an app scheme or a loopback page.
      {"opaque origin", {{"host", "127.0.0.1"}, {"origin", "null"}}, BROWSER},
      {"file page", {{"origin", "file://"}}, BROWSER},
      {"app scheme", {{"origin", "app://evil.example"}}, BROWSER},
      {"extension", {{"origin", "chrome-extension://abcdef"}}, BROWSER},
      {"web view scheme on localhost", {{"origin", "tauri://localhost"}}, BROWSER},
      {"loopback page", {{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1:47992"}}, BROWSER},
      {"page under localhost", {{"origin", "https://client.localhost:3000"}}, BROWSER},
      {"loopback socket page", {{"origin", "ws://[::1]:8080"}}, BROWSER},
      {"foreign page", {{"origin", "http://evil.example"}}, BROWSER},
      {"foreign socket page", {{"origin", "WSS://127.0.0.1.evil.example"}}, BROWSER},
      {"empty origin", {{"origin", ""}}, BROWSER},
      {"malformed origin", {{"origin", "x"}}, BROWSER},
      {"origin repeated", {{"origin", "null"}, {"origin", "null"}}, BROWSER},
      {"origin after other fields", {{"host", "localhost"}, {"accept", "*/*"}, {"origin", "null"}}, BROWSER},
      {"a field that only looks like one", {{"x-origin", "null"}, {"origin-agent-cluster", "?1"}}, nullptr},
  };
  for (const auto& c : cases) {
    const GuardVerdict guarded = guard_request(with_headers(c.headers));
    const HttpReply* reply = guarded.refusal();
    SCOPED_TRACE(c.name);
    if (!c.refusal) {
      EXPECT_TRUE(guarded.is_let_on());
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, std::string_view(c.refusal) == HOST ? "host-not-allowed" : "cross-origin");
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->body, c.refusal);
    EXPECT_EQ(reply->content_type, std::optional<std::string>(TEXT_PLAIN_UTF8));
  }
}

// A browser sends Sec-Fetch-Site on every request, with no Origin on a GET
// from a link or an <img>. Only the user's own navigation ("none") and a page
// on the service's loopback name ("same-origin") pass; any value that no
// browser sends is taken as one that does not pass. With an Origin, nothing passes.
TEST(GuardRequest, SecFetchSiteLetsThroughOnlyTheUsersOwnRequestsAndLoopbackPages) {
  struct Case {
    const char* site;
    bool passes;
  } cases[] = {
      {"none", true},         {"same-origin", true}, {"same-site", false}, {"cross-site", false},
      {"Cross-Site", false},  {"NONE", false},       {"", false},          {"none, cross-site", false},
      {"same-origin ", false}, {"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    const GuardVerdict alone = guard_request(with_headers({{"host", "127.0.0.1"}, {"sec-fetch-site", c.site}}));
    EXPECT_EQ(alone.is_let_on(), c.passes);
    if (alone.refusal()) {
      EXPECT_EQ(alone.refusal()->body, BROWSER);
    }
    const GuardVerdict with_origin = guard_request(with_headers({{"sec-fetch-site", c.site}, {"origin", "null"}}));
    ASSERT_TRUE(with_origin.refusal());
    EXPECT_EQ(with_origin.refusal()->body, BROWSER);
    // Repeated, every one is judged.
    EXPECT_FALSE(guard_request(with_headers({{"sec-fetch-site", c.site}, {"sec-fetch-site", "cross-site"}})).is_let_on());
    EXPECT_EQ(guard_request(with_headers({{"sec-fetch-site", "none"}, {"sec-fetch-site", c.site}})).is_let_on(),
              c.passes);
  }
  // A foreign host is named first.
  const GuardVerdict both = guard_request(with_headers({{"sec-fetch-site", "cross-site"}, {"host", "evil.example"}}));
  ASSERT_TRUE(both.refusal());
  EXPECT_EQ(both.refusal()->body, HOST);
}

}  // namespace
}  // namespace lumenwick
