#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

namespace lumenwick {
namespace {

// The empty last member makes this a bare error, with nothing yet said about what was being done.
const OsError DENIED{5, "Access denied. (os error 5)", ""};

TEST(FailureMessage, ReadsAsTheOsErrorOrTheReasonWithWhatWasBeingDoneInFront) {
  struct Case {
    const char* name;
    Failure failure;
    const char* doing;  // null: as made
    const char* expected;
  } cases[] = {
      {"bare OS error", Failure(DENIED), nullptr, "Access denied. (os error 5)"},
      {"OS error with its where", Failure(OsError{5, DENIED.text, "cannot resume the core"}), nullptr,
       "cannot resume the core: Access denied. (os error 5)"},
      {"reason", Failure("accept timeout"), nullptr, "accept timeout"},
      {"bare OS error within", Failure(DENIED), "listener create error", "listener create error: Access denied. (os error 5)"},
      {"OS error with its where, within", Failure(OsError{10048, "Unknown error (os error 10048)", "error creating server listener"}),
       "bind 127.0.0.1:47992 failed", "bind 127.0.0.1:47992 failed: error creating server listener: Unknown error (os error 10048)"},
      {"reason within", Failure("payload mismatch"), "roundtrip", "roundtrip: payload mismatch"},
      {"empty reason within", Failure(""), "no core", "no core"},
  };
  // The reference is not const because within changes the failure in place. Repeated context
  // stacks outermost first, joined by ": ", while an empty reason is replaced without a colon.
  for (auto& c : cases) {
    if (c.doing != nullptr) c.failure.within(c.doing);
    EXPECT_EQ(message(c.failure), c.expected) << c.name;
  }
}

TEST(FailureMessage, KeepsTheOsErrorCodeOnlyForOsErrors) {
  Failure os(OsError{232, "The pipe is being closed. (os error 232)", ""});
  // The context lands in the error's `where`, so code 232 stays available to callers that branch
  // on it.
  os.within("roundtrip io error");
  ASSERT_NE(os.os_error(), nullptr);
  EXPECT_EQ(os.os_error()->code, 232u);
  EXPECT_EQ(os.os_error()->where, "roundtrip io error");
  EXPECT_EQ(Failure("frame too long").os_error(), nullptr);
}

TEST(Result, HoldsEitherTheValueOrTheFailureAndRefusesTheOther) {
  Result<int> value = 7;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_THROW((void)value.failure(), std::bad_variant_access);

  Result<int> failed = DENIED;
  ASSERT_FALSE(failed);
  EXPECT_EQ(message(failed.failure()), DENIED.text);
  EXPECT_THROW((void)failed.value(), std::bad_variant_access);

  // A string value is a value, never a reason: reasons are made only as a Failure.
  Result<std::string> text = std::string("S-1-5-18");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 8u);
}

TEST(Result, MovesAMoveOnlyValueOut) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  ASSERT_TRUE(owned);
  // The std::move is needed: initialising from the value of an lvalue Result would mean copying a
  // unique_ptr, which does not compile.
  const std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 3);
}

TEST(Result, ValueOrFallsBackOnlyOnAFailure) {
  const Result<std::string> read = std::string("S-1-5-18");
  const Result<std::string> failed = OsError{5, "Access denied. (os error 5)", ""};
  EXPECT_EQ(read.value_or(""), "S-1-5-18");
  EXPECT_EQ(failed.value_or(""), "");
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(4);
  const std::unique_ptr<int> taken = std::move(owned).value_or(nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 4);
}

// A default-constructed Result<void> means success, and a Failure or an OsError converts to the
// refused state.
TEST(ResultVoid, IsDoneUnlessItCarriesAFailure) {
  const Result<void> done;
  EXPECT_TRUE(done);
  EXPECT_THROW((void)done.failure(), std::bad_variant_access);

  const Result<void> refused = Failure("the core path contains a NUL character");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.failure()), "the core path contains a NUL character");
  EXPECT_EQ(refused.failure().os_error(), nullptr);

  const Result<void> os = OsError{2, "File not found. (os error 2)", "cannot identify the verified core file"};
  ASSERT_FALSE(os);
  EXPECT_EQ(message(os.failure()), "cannot identify the verified core file: File not found. (os error 2)");
}

}  // namespace
}  // namespace lumenwick
