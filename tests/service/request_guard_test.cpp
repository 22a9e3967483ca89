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

HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/ping";
  r.headers = std::move(headers);
  return r;
}

TEST(IsForeignOrigin, OnlyWebSchemesWithAHostThatIsNotLoopback) {
  struct Case {
    const char* origin;
    bool foreign;
  } cases[] = {
      {"null", false},
      {"file://", false},
      {"app://evil.example", false},
      {"chrome-extension://abcdef", false},
      {"tauri://localhost", false},
      {"", false},
      {"x", false},
      {"http://127.0.0.1:47992", false},
      {"https://localhost", false},
      {"HTTP://LOCALHOST", false},
      {"http://client.localhost:3000", false},
      {"ws://[::1]:8080", false},
      {"wss://127.1.2.3", false},
      {"http://evil.example", true},
      {"https://evil.example:47992", true},
      {"ws://evil.example", true},
      {"WSS://127.0.0.1.evil.example", true},
      {"http://localhost.evil.example", true},
      {"http://127.0.0.1/", true},  // not an origin's form
      {"http:127.0.0.1", true},
      {"http://", true},
      {"http://user@127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_foreign_origin(c.origin), c.foreign) << '"' << c.origin << '"';
}

TEST(SplitAbsoluteForm, SplitsHttpTargetsOnly) {
  struct Case {
    const char* target;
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
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (!split) continue;
    EXPECT_EQ(split->authority, c.split->first);
    EXPECT_EQ(split->path, c.split->second);
  }
}

TEST(GuardRequest, RefusesForeignHostsAndWebOrigins) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* refusal;  // null: let through
  } cases[] = {
      {"no host (HTTP/1.0)", {}, nullptr},
      {"loopback host", {{"host", "127.0.0.1:47992"}, {"accept", "*/*"}}, nullptr},
      {"localhost", {{"host", "localhost"}}, nullptr},
      {"foreign host", {{"host", "evil.example:47992"}}, "Request host is not allowed"},
      {"empty host", {{"host", ""}}, "Request host is not allowed"},
      {"second host foreign", {{"host", "127.0.0.1"}, {"host", "evil.example"}}, "Request host is not allowed"},
      {"loopback origin", {{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1:47992"}}, nullptr},
      {"null origin", {{"origin", "null"}}, nullptr},
      {"file origin", {{"origin", "file://"}}, nullptr},
      {"foreign origin", {{"host", "127.0.0.1"}, {"origin", "http://evil.example"}}, "Cross-origin requests are not allowed"},
      {"second origin foreign", {{"origin", "file://"}, {"origin", "https://evil.example"}}, "Cross-origin requests are not allowed"},
      {"foreign host and origin", {{"origin", "http://evil.example"}, {"host", "evil.example"}}, "Request host is not allowed"},
  };
  for (const auto& c : cases) {
    const auto reply = guard_request(with_headers(c.headers));
    SCOPED_TRACE(c.name);
    if (!c.refusal) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->body, c.refusal);
    EXPECT_EQ(reply->content_type, std::optional<std::string>(TEXT_PLAIN_UTF8));
  }
}

}  // namespace
}  // namespace lumenwick
