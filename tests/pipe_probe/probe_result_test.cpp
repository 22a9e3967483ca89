/*
 * Pins the JSON text written for a pipe probe's result, and the rule that the first recorded
 * failure stays. Expected strings are compared whole, so key order, spacing and null as against an
 * empty string all count. Two builders take matching arguments, one making the result and the
 * other the JSON it must give, which keeps the two halves of a table row in step. The other tests
 * cover escaping, the refusal of invalid UTF-8, and the failure record on a plain result and
 * through the shared state.
 */
#include "pipe_probe/probe_result.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

const std::string PIPE = R"(\\.\pipe\LumenwickPipeProbe_1234_0)";
// The same path as a quoted JSON string: each backslash is doubled, so the two leading ones become
// four.
const std::string PIPE_JSON = R"("\\\\.\\pipe\\LumenwickPipeProbe_1234_0")";

struct JsonCase {
  const char* name;
  PipeProbeResult result;
  std::string json;
};

// Builds a failed result. It leaves ok and roundtrip_ok at their defaults, which the "initial"
// case below shows to be false.
PipeProbeResult with(bool listener, bool connect, std::string layer, std::string message,
                     std::string pipe = PIPE, bool timed_out = false) {
  PipeProbeResult r;
  r.listener_ok = listener;
  r.client_connect_ok = connect;
  r.timed_out = timed_out;
  r.error_layer = std::move(layer);
  r.error = std::move(message);
  r.pipe_name = std::move(pipe);
  return r;
}

// The texts are pasted in unescaped, so layer and message must hold no quote, backslash or control
// character. pipe_json must come already quoted and escaped, as R"("")" does for an empty name.
std::string failure_json(bool listener, bool connect, const std::string& layer, const std::string& message,
                         const std::string& pipe_json = PIPE_JSON, bool timed_out = false) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return R"({"ok":false,"listener_ok":)" + b(listener) + R"(,"client_connect_ok":)" + b(connect) +
         R"(,"roundtrip_ok":false,"timed_out":)" + b(timed_out) + R"(,"error_layer":")" + layer +
         R"(","error":")" + message + R"(","pipe_name":)" + pipe_json + "}";
}

TEST(ProbeResultJson, ShapeOfEveryOutcome) {
  // Neither error text is set here, and both must then be written as null; an unset pipe name is
  // written as an empty string instead, as the "initial" case shows.
  PipeProbeResult success;
  success.ok = success.listener_ok = success.client_connect_ok = success.roundtrip_ok = true;
  success.pipe_name = PIPE;
  const std::string denied = "listener create error: Access denied. (os error 5)";
  const std::string gone = "roundtrip io error: The pipe has been ended. (os error 109)";
  const JsonCase cases[] = {
      {"success", success,
       R"({"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,"timed_out":false,)"
       R"("error_layer":null,"error":null,"pipe_name":)" + PIPE_JSON + "}"},
      {"initial", PipeProbeResult{},
       R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,)"
       R"("error_layer":null,"error":null,"pipe_name":""})"},
      {"name", with(false, false, "name", "ns name error: x"), failure_json(false, false, "name", "ns name error: x")},
      {"listener", with(false, false, "listener", denied), failure_json(false, false, "listener", denied)},
      {"set_nonblocking", with(false, false, "listener", "set_nonblocking error: e"),
       failure_json(false, false, "listener", "set_nonblocking error: e")},
      {"client name", with(true, false, "name", "client ns name error: x"),
       failure_json(true, false, "name", "client ns name error: x")},
      {"connect", with(true, false, "connect", "client connect error: e"),
       failure_json(true, false, "connect", "client connect error: e")},
      {"roundtrip io", with(true, true, "roundtrip", gone), failure_json(true, true, "roundtrip", gone)},
      {"mismatch", with(true, true, "roundtrip", "payload mismatch"),
       failure_json(true, true, "roundtrip", "payload mismatch")},
      {"timeout", with(true, true, "timeout", "probe exceeded 1500ms budget", PIPE, true),
       failure_json(true, true, "timeout", "probe exceeded 1500ms budget", PIPE_JSON, true)},
      {"busy", with(false, false, "busy", "another pipe probe is still running", ""),
       failure_json(false, false, "busy", "another pipe probe is still running", R"("")")},
      {"join", with(false, false, "join", "probe worker join error", ""),
       failure_json(false, false, "join", "probe worker join error", R"("")")},
  };
  for (const auto& c : cases) {
    const auto json = probe_result_json(c.result);
    // Must stop the test, since the next line dereferences the value.
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(ProbeResultJson, EscapesTextsByTheStandardRules) {
  // The case with a zero byte gives its length of 4, because a string built from the bare literal
  // would end at the zero and test an empty text.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"quote \" and backslash \\", R"(quote \" and backslash \\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)"},
      {"\x1a\x1b", R"(\u001a\u001b)"},  // hexadecimal digits in lower case
      {"\x7f and / stay", "\x7f and / stay"},
      {"h\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80", "h\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80"},  // non-ASCII unchanged
  };
  for (const auto& c : cases) {
    PipeProbeResult r;
    // The same text goes into the message and the pipe name, so both fields are held to the same
    // escaping.
    record_failure(r, "roundtrip", c.text);
    r.pipe_name = c.text;
    const std::string quoted = "\"" + c.escaped + "\"";
    EXPECT_EQ(probe_result_json(r).value_or("(not written)"),
              R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,)"
              R"("error_layer":"roundtrip","error":)" + quoted + R"(,"pipe_name":)" + quoted + "}")
        << c.escaped;
  }
}

TEST(ProbeResultJson, InvalidUtf8CannotBeWritten) {
  // In turn: a byte that UTF-8 never uses, a two-byte sequence cut short, and an encoded surrogate
  // (U+D800).
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    PipeProbeResult in_message;
    record_failure(in_message, "connect", bad);
    EXPECT_FALSE(probe_result_json(in_message));
    // A fresh result, so that the pipe name alone must cause the refusal.
    PipeProbeResult in_pipe_name;
    in_pipe_name.pipe_name = bad;
    EXPECT_FALSE(probe_result_json(in_pipe_name));
  }
}

// Later records change neither the layer nor the message: a timeout noted after a connect failure
// still reads as "connect".
TEST(RecordFailure, FirstFailureWins) {
  PipeProbeResult r;
  record_failure(r, "connect", "client connect error: first");
  record_failure(r, "roundtrip", "payload mismatch");
  record_failure(r, "timeout", "probe exceeded 1500ms budget");
  EXPECT_EQ(r.error_layer, "connect");
  EXPECT_EQ(r.error, "client connect error: first");
}

TEST(RecordFailure, SharedStateKeepsTheFirstToo) {
  ProbeState state(PIPE);
  state.record_failure("listener", "listener create error: a");
  state.record_failure("name", "client ns name error: b");
  const PipeProbeResult copy = state.copy();
  EXPECT_EQ(copy.error_layer, "listener");
  EXPECT_EQ(copy.error, "listener create error: a");
  EXPECT_EQ(copy.pipe_name, PIPE);
}

}  // namespace
}  // namespace lumenwick
