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

// Only a typed route's refusal is reframed, and as its own code and text; a
// plain route's reply, a success and a document already framed go as they are.
TEST(Problem, FramedForATargetUnderTheTypedPrefixOnly) {
  HttpReply busy = unavailable_reply(problem_code::QUEUE_FULL, "the queue is full", 9);
  HttpReply refused = refusal_reply(405, problem_code::METHOD_NOT_ALLOWED, "HTTP method not allowed");
  refused.allow = "GET";
  const HttpReply framed = problem_reply(403, problem_code::CROSS_ORIGIN, "no");
  struct Case {
    const char* target;
    HttpReply reply;
    bool reframed;
  } cases[] = {
      {"/v1/logs?after=1", busy, true},
      {"/v1/x", refused, true},
      {"/v1/logs", text_reply(200, "fine"), false},
      {"/v1/logs", framed, false},
      {"/logs", busy, false},
      {"/v1", refused, false},
      {"/V1/logs", refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply sent = framed_for(c.target, c.reply);
    EXPECT_EQ(sent.status, c.reply.status);
    EXPECT_EQ(sent.allow, c.reply.allow);
    EXPECT_EQ(sent.retry_after, c.reply.retry_after);
    if (!c.reframed) {
      EXPECT_EQ(sent.body, c.reply.body);
      EXPECT_EQ(sent.content_type, c.reply.content_type);
      continue;
    }
    EXPECT_EQ(sent.content_type, std::optional<std::string_view>(PROBLEM_CONTENT_TYPE));
    const auto document = nlohmann::json::parse(sent.body);
    EXPECT_EQ(document["code"], c.reply.code);
    EXPECT_EQ(document["detail"], c.reply.body);
  }
}

TEST(Problem, CodesAreDistinctAndReadable) {
  for (std::size_t i = 0; i < PROBLEM_CODES.size(); ++i) {
    const std::string_view code = PROBLEM_CODES[i];
    SCOPED_TRACE(code);
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos);
    for (std::size_t j = i + 1; j < PROBLEM_CODES.size(); ++j) EXPECT_NE(code, PROBLEM_CODES[j]);
  }
}

}  // namespace
}  // namespace lumenwick
