#include "service/framing_rules.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

TEST(Framing, OnlyChunkedAloneFramesABody) {
  struct Case {
    const char* value;
    bool acceptable;
  } cases[] = {
      {"chunked", true},      {"Chunked", true},   {"CHUNKED", true},         {"chunked, identity", false},
      {"identity", false},    {"gzip, chunked", false}, {"chunked;q=1", false}, {"", false},
      {"chunked ", false},    {"xchunked", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_encoding_acceptable(c.value), c.acceptable) << c.value;
}

TEST(Framing, ALineBeginningWithWhiteSpaceInTheHeadIsAFold) {
  struct Case {
    const char* head;
    bool fold;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX: b\r\n\tc\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", true},  // white space before the first field
      {"GET / HTTP/1.1\r\nX: a b\tc\r\n\r\n", false},  // white space inside a value is no fold
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n body\r\n more", false},  // after the head: the body's
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_obs_fold(c.head), c.fold) << c.head;
}

}  // namespace
}  // namespace lumenwick
