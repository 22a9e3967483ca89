// Problem documents parse as JSON whatever the detail holds, and name their status twice.
#include "route/problem.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumenwick {
namespace {

TEST(Problem, IsAProblemDocumentWhateverTheDetailHolds) {
  struct Case {
    unsigned status;
    const char* code;
    std::string detail;
    const char* title;
    std::string shown;  // the detail as the document gives it back
  };
  const Case cases[] = {
      {403, "caller-unidentified", "the caller could not be identified: no process", "Forbidden",
       "the caller could not be identified: no process"},
      {415, "unsupported-media-type", "quote \" backslash \\ tab \t", "Unsupported Media Type",
       "quote \" backslash \\ tab \t"},
      {503, "queue-full", "bad \xff byte", "Service Unavailable", "bad \xef\xbf\xbd byte"},
      {418, "teapot", "", "Error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const HttpReply reply = problem_reply(c.status, c.code, c.detail);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, std::optional<std::string_view>(PROBLEM_CONTENT_TYPE));
    const auto document = nlohmann::json::parse(reply.body);
    EXPECT_EQ(document["type"], "about:blank");
    EXPECT_EQ(document["title"], c.title);
    EXPECT_EQ(document["status"], c.status);
    EXPECT_EQ(document["detail"], c.shown);
    EXPECT_EQ(document["code"], c.code);
  }
}

}  // namespace
}  // namespace lumenwick
