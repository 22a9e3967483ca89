/*
 * Tables of sample strings fix how proxy settings text becomes host and port pairs, which hosts
 * count as loopback, and what trimming removes. Each table row is a struct that googletest hands
 * to one TEST_P body, which calls the function under test and compares the result with the row's
 * second field. The layers share their grammar: a server string is cut into pieces, and each piece
 * follows the endpoint rules of the second table. Bad text is reported through the return value,
 * as an empty list or as nullopt. The rows share no changing state, so they can run in any order.
 */
#include "watchdog/proxy_address.hpp"

#include <gtest/gtest.h>

namespace lumenwick::watchdog {
namespace {

using Endpoints = std::vector<ProxyEndpoint>;

struct ServerCase {
  const char* text;
  // Compared as a vector, so order and duplicates count: the same address given for http and https
  // is expected twice. An empty list means the whole text was refused, whether it was blank or had
  // one bad piece.
  Endpoints expected;
};

class ParseProxyServer : public testing::TestWithParam<ServerCase> {};

TEST_P(ParseProxyServer, GivesTheEndpointsInOrder) {
  // The text is added to the message because the generated test names carry only a row index.
  EXPECT_EQ(parse_proxy_server(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

const ProxyEndpoint LOCAL_7890{"127.0.0.1", 7890};

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProxyServer,
    testing::Values(
        ServerCase{"127.0.0.1:7890", {LOCAL_7890}},
        ServerCase{"  127.0.0.1:7890\t\r\n", {LOCAL_7890}},
        ServerCase{"\u3000127.0.0.1:7890\u2029", {LOCAL_7890}},  // non-ASCII White_Space
        ServerCase{"http=127.0.0.1:7890;https=127.0.0.1:7890", {LOCAL_7890, LOCAL_7890}},
        ServerCase{"http=127.0.0.1:7890 https=127.0.0.1:7890", {LOCAL_7890, LOCAL_7890}},
        ServerCase{"http=127.0.0.1:7890;https=127.0.0.1:7890;", {LOCAL_7890, LOCAL_7890}},
        ServerCase{"http=127.0.0.1:7890;;\u00a0 https=127.0.0.1:7891",
                   {LOCAL_7890, {"127.0.0.1", 7891}}},  // empty pieces are skipped
        ServerCase{"=127.0.0.1:1", {{"127.0.0.1", 1}}},  // the protocol name is not examined
        ServerCase{"http=a=b:1", {{"a=b", 1}}},           // cut at the first "=" only
        ServerCase{"socks=http://[::1]:1080", {{"::1", 1080}}},
        ServerCase{"http=127.0.0.1:7890;127.0.0.1:7891", {}},  // second piece has no "="
        ServerCase{"http=127.0.0.1:7890;https=", {}},           // one bad piece spoils all
        ServerCase{"socks=127.0.0.1:0", {}},
        ServerCase{"", {}},
        ServerCase{" \t ", {}},
        ServerCase{"127.0.0.1", {}},
        ServerCase{"127.0.0.1 :7890", {{"127.0.0.1", 7890}}},  // no "=": a single plain endpoint
        ServerCase{"http=127.0.0.1 :7890", {}}));            // the space cuts the piece

struct EndpointCase {
  const char* text;
  // nullopt is a refusal and differs from an endpoint with an empty host: ":7890" gives nullopt,
  // while "[]:7890" gives host "" and port 7890.
  std::optional<ProxyEndpoint> expected;
};

class ParseProxyEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(ParseProxyEndpoint, SplitsHostAndPort) {
  EXPECT_EQ(parse_proxy_endpoint(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// Without brackets the last colon separates the port, so "::1:7890" gives "::1" and 7890, and both
// sides are trimmed. With brackets a colon must directly follow the "]". A port may have one "+"
// and any number of leading zeros, so its length says nothing about its range; the value must be 1
// to 65535. 65536 must be refused before narrowing, since in 16 bits it would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProxyEndpoint,
    testing::Values(
        EndpointCase{"http://127.0.0.1:7890", ProxyEndpoint{"127.0.0.1", 7890}},
        EndpointCase{"https://127.0.0.1:7890", ProxyEndpoint{"127.0.0.1", 7890}},
        EndpointCase{"socks5://127.0.0.1:7890", ProxyEndpoint{"127.0.0.1", 7890}},
        EndpointCase{"socks://127.0.0.1:7890", ProxyEndpoint{"127.0.0.1", 7890}},
        EndpointCase{"HTTP://127.0.0.1:7890", ProxyEndpoint{"HTTP://127.0.0.1", 7890}},  // case-sensitive
        EndpointCase{"ftp://127.0.0.1:7890", ProxyEndpoint{"ftp://127.0.0.1", 7890}},
        EndpointCase{"http://http://h:1", ProxyEndpoint{"http://h", 1}},  // one prefix only
        EndpointCase{"[::1]:7890", ProxyEndpoint{"::1", 7890}},
        EndpointCase{"http://[::1]:7890", ProxyEndpoint{"::1", 7890}},
        EndpointCase{"[::1] :7890", std::nullopt},
        EndpointCase{"[::1]7890", std::nullopt},
        EndpointCase{"[::1]", std::nullopt},
        EndpointCase{"[::1:7890", std::nullopt},
        EndpointCase{"[]:7890", ProxyEndpoint{"", 7890}},
        EndpointCase{"[ a ]:7890", ProxyEndpoint{" a ", 7890}},  // bracketed host is not trimmed
        EndpointCase{"[::1]: 7890", std::nullopt},               // nor is its port text
        EndpointCase{"[a]b]:1", std::nullopt},                   // the first "]" ends the host
        EndpointCase{"::1:7890", ProxyEndpoint{"::1", 7890}},
        EndpointCase{"localhost : 7890", ProxyEndpoint{"localhost", 7890}},
        EndpointCase{"localhost\u00a0:\u20037890", ProxyEndpoint{"localhost", 7890}},
        EndpointCase{":7890", std::nullopt},
        EndpointCase{"  :7890", std::nullopt},
        EndpointCase{"localhost", std::nullopt},
        EndpointCase{"127.0.0.1:+80", ProxyEndpoint{"127.0.0.1", 80}},
        EndpointCase{"127.0.0.1:0000080", ProxyEndpoint{"127.0.0.1", 80}},
        EndpointCase{"127.0.0.1:00000000000000000000065535", ProxyEndpoint{"127.0.0.1", 65535}},
        EndpointCase{"127.0.0.1:1", ProxyEndpoint{"127.0.0.1", 1}},
        EndpointCase{"127.0.0.1:65536", std::nullopt},
        EndpointCase{"127.0.0.1:99999999999999999999", std::nullopt},
        EndpointCase{"127.0.0.1:0", std::nullopt},
        EndpointCase{"127.0.0.1:-1", std::nullopt},
        EndpointCase{"127.0.0.1:+", std::nullopt},
        EndpointCase{"127.0.0.1:++1", std::nullopt},
        EndpointCase{"127.0.0.1:", std::nullopt},
        EndpointCase{"127.0.0.1:7890/", std::nullopt},
        EndpointCase{"127.0.0.1:\u0661", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
        EndpointCase{"h\xff:1", ProxyEndpoint{"h\xff", 1}}));  // invalid UTF-8 is kept, never a crash

struct LoopbackCase {
  const char* host;
  bool loopback;
};

class IsLoopbackProxyHost : public testing::TestWithParam<LoopbackCase> {};

TEST_P(IsLoopbackProxyHost, Judges) {
  EXPECT_EQ(is_loopback_proxy_host(GetParam().host), GetParam().loopback) << GetParam().host;
}

// Hosts are judged exactly as given: a trailing space or brackets make the answer false, since
// removing them belongs to endpoint parsing. An IPv4 host needs four parts, the first being 127
// and none above 255, with the same "+" and leading zeros as ports: "127.+0.0.+1" reads as 127, 0,
// 0, 1. The IPv6 rows follow spelling rather than value, so a last group of "01" is refused
// although it is the same address.
INSTANTIATE_TEST_SUITE_P(Cases, IsLoopbackProxyHost,
                         testing::Values(LoopbackCase{"localhost", true}, LoopbackCase{"LocalHost", true},
                                         LoopbackCase{"LOOPBACK", true}, LoopbackCase{"loopback", true},
                                         LoopbackCase{"LOOPBAC\u212a", true},  // KELVIN SIGN lower-cases to k
                                         LoopbackCase{"\u0130localhost", false},
                                         LoopbackCase{"loopbac\u0138", false},  // KRA is not k
                                         LoopbackCase{"::1", true}, LoopbackCase{"0:0:0:0:0:0:0:1", true},
                                         LoopbackCase{"127.0.0.1", true}, LoopbackCase{"127.255.255.255", true},
                                         LoopbackCase{"127.00.0.01", true}, LoopbackCase{"127.+0.0.+1", true},
                                         LoopbackCase{"127.0.0.000255", true}, LoopbackCase{"127.1", false},
                                         LoopbackCase{"127.0.0.256", false}, LoopbackCase{"127.0.0.1.5", false},
                                         LoopbackCase{"127.0.0.", false}, LoopbackCase{"127.0..1", false},
                                         LoopbackCase{"127.0.0.-1", false}, LoopbackCase{"127.0.0.++1", false},
                                         LoopbackCase{"127.0.0.1 ", false}, LoopbackCase{"0.0.0.0", false},
                                         LoopbackCase{"::ffff:127.0.0.1", false}, LoopbackCase{"[::1]", false},
                                         LoopbackCase{"0:0:0:0:0:0:0:01", false}, LoopbackCase{"", false},
                                         LoopbackCase{"localhost.", false}, LoopbackCase{"HTTP://127.0.0.1", false}));

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // U+0085, U+1680 and the space go from the front, and U+205F, \v and \f from the back. The space
  // and U+2000 between a and b stay. Several of these take more than one byte in UTF-8, so
  // trimming has to step by whole characters.
  EXPECT_EQ(trim_white_space("\u0085\u1680 a \u2000b\u205f\v\f"), "a \u2000b");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // ZERO WIDTH SPACE has no White_Space property
  // With nothing but white space, trimming from one end uses up the text, and the other end must
  // cope with an empty rest.
  EXPECT_EQ(trim_white_space("\u202f\u3000"), "");
}

}  // namespace
}  // namespace lumenwick::watchdog
