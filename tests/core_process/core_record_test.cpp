// The core record's text: what one service instance writes, the next one reads back,
// and nothing else it might find under that name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_process/core_record.hpp"

namespace lumenwick {
namespace {

TEST(CoreRecord, ReadsBackWhatItWrites) {
  const std::vector<RecordedCore> records = {
      {{4242, 133000000000000000ULL, 0xA1B2C3D4u, 0x0001000000001234ULL}, "S-1-5-21-1-2-3-1001", 3},
      {{0, 0, 0, 0}, "", 0},
      {{4294967295u, 18446744073709551615ULL, 4294967295u, 18446744073709551615ULL}, "S-1-5-18",
       18446744073709551615ULL},
  };
  for (const auto& record : records) {
    const std::string text = core_record_text(record);
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.ends_with('\n'));
    EXPECT_EQ(parse_core_record(text), std::optional<RecordedCore>(record));
  }
  EXPECT_EQ(core_record_text({{7, 8, 9, 10}, "S-1-5-21-0-0-0-1000", 2}),
            "lumenwick-core 1 7 8 9 10 S-1-5-21-0-0-0-1000 2\n");
  EXPECT_EQ(core_record_text({{7, 8, 9, 10}, "", 1}), "lumenwick-core 1 7 8 9 10 - 1\n");
  // Whatever is not a SID is not written as the owner.
  EXPECT_EQ(core_record_text({{7, 8, 9, 10}, "S-1 x\n", 1}), "lumenwick-core 1 7 8 9 10 - 1\n");
}

// A record written by 1.0.0 or 1.0.1 names no run: it is read, as run 0.
TEST(CoreRecord, ARecordWithoutItsRunIsReadAsRunZero) {
  EXPECT_EQ(parse_core_record("lumenwick-core 1 7 8 9 10 S-1-5-21-0-0-0-1000\n"),
            std::optional<RecordedCore>(RecordedCore{{7, 8, 9, 10}, "S-1-5-21-0-0-0-1000", 0}));
  EXPECT_EQ(parse_core_record("lumenwick-core 1 7 8 9 10 -\n"), std::optional<RecordedCore>(RecordedCore{{7, 8, 9, 10}}));
}

TEST(CoreRecord, RefusesAnythingElse) {
  const std::vector<std::string> texts = {
      "",
      "lumenwick-core 1 7 8 9 10 -",         // cut before its end
      "lumenwick-core 1 7 8 9 10 -\nmore",   // something after it
      "lumenwick-core 2 7 8 9 10 -\n",       // another form
      "lumenwick-core 1 7 8 9 -\n",
      "lumenwick-core 1 7 8 9 10\n",         // no owner
      "lumenwick-core 1 7 8 9 10 11 -\n",
      "lumenwick-core 1 7 8 9 10 - -1\n",   // a run that is not a number
      "lumenwick-core 1 7 8 9 10 - 1 2\n",
      "lumenwick-core 1 7 8 9 10 - \n",
      "lumenwick-core 1 7 8 9 10 - 18446744073709551616\n",
      "lumenwick-core 1 7 8 9 10 S-1 x\n",   // an owner that is not a SID
      "lumenwick-core 1 7 8 9 10 S-\n",
      "lumenwick-core 1 -7 8 9 10 -\n",
      "lumenwick-core 1 +7 8 9 10 -\n",
      "lumenwick-core 1 7  8 9 10 -\n",
      "lumenwick-core 1 0x7 8 9 10 -\n",
      "lumenwick-core 1 4294967296 8 9 10 -\n",            // a PID beyond 32 bits
      "lumenwick-core 1 7 18446744073709551616 9 10 -\n",  // a time beyond 64 bits
      "lumenwick-core 1 7 8 9 10 -\r\n",
      "LUMENWICK-CORE 1 7 8 9 10 -\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(parse_core_record(text), std::nullopt);
  }
}

TEST(CoreRecord, LogLinesNameTheProcess) {
  EXPECT_EQ(core_taken_back_line(4242),
            "[helper] the core that an earlier run left running (PID 4242) was taken back; its output can no longer "
            "be captured");
  EXPECT_EQ(core_record_discarded_line(4242),
            "[helper] the recorded core (PID 4242) no longer runs; its record was discarded");
}

}  // namespace
}  // namespace lumenwick
