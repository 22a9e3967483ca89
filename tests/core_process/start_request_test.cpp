// The start body reader, the Content-Type rule and the acceptance order of the start route.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core_process/start_params.hpp"
#include "core_process/start_request.hpp"
#include "route/problem.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include "start_now.hpp"

namespace lumenwick {
namespace {

// Checks how a start request is read, refused or carried through to a launch, with a scripted file
// standing in for a real program. The reader and Content-Type tests call their functions directly
// with tables of inputs. The others go through start_outcome, which accepts the request, opens a
// FakeCandidate through a callback and tries its data up to four times. FakeFile holds both the
// scripted answers and the record of calls, and the candidate only refers to it, so a test sets
// the answers before the run and reads the record afterwards.
struct ReadCase {
  std::string body;
  std::optional<StartParams> params;  // expected record, or
  std::string message;                // expected reader message
};

TEST(StartParamsReader, ReadsRecordsAndNamesEveryFaultWithItsPosition) {
  // Positions point at the byte where the fault becomes certain. In
  // {"path":"a","path":"b","arg":"c"} the second key fills columns 13 to 18, so the duplicate is
  // reported at 18, its closing quote. A missing field is known only at the closing brace, which
  // is column 12 in {"path":"p"}.
  const std::vector<ReadCase> cases = {
      {R"({"path":"C:\\core.exe","arg":"x"})", StartParams{"C:\\core.exe", "x"}, ""},
      {R"({"arg":"","path":"p"})", StartParams{"p", ""}, ""},
      {R"({"path":"a","arg":"b","extra":"c"})", StartParams{"a", "b"}, ""},
      {R"({"path":"a","n":{"path":1,"arg":[null]},"arg":"b"})", StartParams{"a", "b"}, ""},
      {R"({"x":1,"x":2,"path":"a","arg":"b"})", StartParams{"a", "b"}, ""},
      {" \r\n\t{\"path\":\"a\",\"arg\":\"b\"} \n\t", StartParams{"a", "b"}, ""},
      {R"(["a","b"])", StartParams{"a", "b"}, ""},
      {R"({"path":"\u00e9\u0000","arg":"\"q\""})", StartParams{std::string("\xC3\xA9\0", 3), "\"q\""}, ""},

      {R"({"path":"p"})", std::nullopt, "missing field `arg` at line 1 column 12"},
      {R"({"arg":"a"})", std::nullopt, "missing field `path` at line 1 column 11"},
      {R"({"Path":"a","arg":"b"})", std::nullopt, "missing field `path` at line 1 column 22"},
      {"{\n  \"path\": \"a\"\n}", std::nullopt, "missing field `arg` at line 3 column 1"},
      {R"({})", std::nullopt, "missing field `path` at line 1 column 2"},
      {R"({"path":"a","path":"b","arg":"c"})", std::nullopt, "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","arg":"b","arg":"c"})", std::nullopt, "duplicate field `arg` at line 1 column 27"},
      {R"(["a"])", std::nullopt, "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"([])", std::nullopt, "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", std::nullopt,
       "invalid length 3, expected struct StartParams with 2 elements at line 1 column 13"},

      {R"({"path":"a","arg":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"path":"a","arg":-12 })", std::nullopt,
       "invalid type: integer `-12`, expected a string at line 1 column 21"},
      {R"({"path":1.5,"arg":"b"})", std::nullopt,
       "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"path":"a","arg":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 22"},
      {R"({"path":"a","arg":["x"]})", std::nullopt, "invalid type: sequence, expected a string at line 1 column 19"},
      {R"({"path":{},"arg":"b"})", std::nullopt, "invalid type: map, expected a string at line 1 column 9"},
      {R"(["a",true])", std::nullopt, "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct StartParams at line 1 column 3"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct StartParams at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_start_params(c.body);
    if (c.params) {
      // The assertion ends the test on a failed read, so read-> below is reached only with a
      // record; the streamed message shows why the read failed.
      ASSERT_TRUE(read) << message(read.failure());
      EXPECT_EQ(read->path, c.params->path);
      EXPECT_EQ(read->arg, c.params->arg);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(message(read.failure()), c.message);
    }
  }
}

// For malformed JSON the wording is the library's; what matters is that it is
// refused, that the position is the fault's, and that no lead-in or echo of the body leaks.
TEST(StartParamsReader, RefusesMalformedJsonAndTrailingText) {
  // Only the end of each message is given. Text that stops too early is reported at its length, so
  // three spaces give column 3 and an empty body column 0. A newline restarts the column: in the
  // second line "arg":tru} the fault is the brace at column 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"a","arg":"b"} x)", " at line 1 column 24"},
      {R"({"path":"a","arg":"b"}{})", " at line 1 column 23"},
      {R"(["a","b"],)", " at line 1 column 10"},
      {"", " at line 1 column 0"},
      {"   ", " at line 1 column 3"},
      {R"({"path":"a")", " at line 1 column 11"},
      {R"({"path":"a",})", " at line 1 column 13"},
      {"{\"path\":\"a\",\n\"arg\":tru}", " at line 2 column 10"},
      {R"({"path":"\x"})", " at line 1 column 11"},
      {"{\"path\":\"\xFF\"}", " at line 1 column 10"},
      {R"({"path":"\ud800","arg":""})", " at line 1 column 16"},
      {R"({"path":"a","arg":1e999})", " at line 1 column 23"},
      {R"({"path":"a'; expected x)", " at line 1 column 23"},
  };
  for (const auto& [body, position] : cases) {
    SCOPED_TRACE(body);
    const auto read = read_start_params(body);
    ASSERT_FALSE(read);
    // The qualifier is needed because the new string is already in scope in its own initializer
    // and hides the function of the same name.
    const std::string message = lumenwick::message(read.failure());
    EXPECT_TRUE(message.ends_with(position)) << message;
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    EXPECT_EQ(message.find("parse error"), std::string::npos) << message;
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    // Something must stand before the position, so a message stripped down to the bare position
    // fails here.
    EXPECT_GT(message.size(), position.size()) << message;
    // The cast matters where char is signed: a raw byte such as 0xFF would be negative there and
    // pass as less than 0x80.
    for (const char c : message) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << message;
  }
}

TEST(ContentType, AcceptsOnlyAbsentOrApplicationJson) {
  // The whole value is parsed, parameters included: a correct media type is still refused when a
  // semicolon has nothing after it, a parameter has no value or a quote stays open.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ;\tcharset=utf-8 ; q=\"a\\\"b\"", true},
      {" application/json ", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+ld", false},
      {"application/xml; x=json", false},
      {"application/json\xC3\xA9", false},
      {"application/json; charset=\xC3\xA9", false},
      {"application/json\x01", false},
      {"", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application /json", false},
      {"application/json, text/plain", false},
  };
  for (const auto& [value, accepted] : cases) {
    SCOPED_TRACE(value.value_or("<absent>"));
    // A null pointer means the header is absent, which is accepted, while a pointer to an empty
    // string is a present but empty header, which is refused.
    EXPECT_EQ(content_type_accepted(value ? &*value : nullptr), accepted);
  }
}

constexpr char ALLOWED[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Records what the gate asked of the file.
struct FakeFile {
  Result<void> location;
  std::vector<DataOpen> data_opens;  // one per try, the last repeated; none: Opened
  std::string busy_text;
  std::string digest;
  Result<std::uint64_t> launch_result = std::uint64_t{7};
  Result<void> argument;  // the argument rule's answer
  std::vector<std::string> arguments_checked;
  std::vector<std::string> opened;
  int data_opened = 0, digested = 0;
  std::vector<std::string> launched;
};

class FakeCandidate : public CoreCandidate {
 public:
  explicit FakeCandidate(FakeFile& file) : file_(file) {}
  Result<void> check_location() override { return file_.location; }
  DataOpen open_data() override {
    const auto at = static_cast<std::size_t>(file_.data_opened++);
    if (file_.data_opens.empty()) return DataOpen::Opened;
    return file_.data_opens[std::min(at, file_.data_opens.size() - 1)];
  }
  std::string busy_text() override { return file_.busy_text; }
  std::string digest() override {
    ++file_.digested;
    return file_.digest;
  }
  Result<std::uint64_t> launch(const std::string& arg) override {
    file_.launched.push_back(arg);
    return file_.launch_result;
  }

 private:
  FakeFile& file_;
};

class StartRequest : public ::testing::Test {
 protected:
  RouteOutcome run(HttpRequest request) {
    const auto open = [this](const std::string& path) {
      file.opened.push_back(path);
      return std::make_unique<FakeCandidate>(file);
    };
    return plain_start_reply(start_now(request, ALLOWED, open, 4, [this](const std::string& arg) {
      file.arguments_checked.push_back(arg);
      return file.argument;
    }));
  }
  static HttpRequest request(std::string body, std::optional<std::string> content_type = std::nullopt) {
    HttpRequest r{"POST", "/start", {}, std::move(body), std::nullopt};
    if (content_type) r.headers.emplace_back("content-type", *content_type);
    return r;
  }
  FakeFile file;
};

void expect_rejection(const RouteOutcome& outcome, unsigned status, const std::string& text) {
  // Stops this helper before std::get would throw on the wrong alternative. It returns only from
  // the helper, so the calling test goes on.
  ASSERT_TRUE(std::holds_alternative<Rejection>(outcome));
  EXPECT_EQ(std::get<Rejection>(outcome).status, status);
  EXPECT_EQ(std::get<Rejection>(outcome).text, text);
}

void expect_reply(const RouteOutcome& outcome, const std::string& body) {
  ASSERT_TRUE(std::holds_alternative<HttpReply>(outcome));
  const auto& reply = std::get<HttpReply>(outcome);
  // A refused digest, a refused location and a failed launch are also answered with 200; only the
  // body tells them apart.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, std::string(TEXT_PLAIN_UTF8));
  EXPECT_EQ(reply.body, body);
}

TEST_F(StartRequest, ChecksContentTypeBeforeBodyAndBodyBeforeFile) {
  // Starts with three faults at once, a wrong type, a failed body read and malformed JSON, so the
  // reply shows which check comes first.
  auto broken = request("{", "text/plain");
  broken.body_error = "connection reset";
  expect_rejection(run(broken), 415, "The request's content-type is not supported");

  // With no header the type passes, and the read error is reported although the body "{" would not
  // parse either.
  broken.headers.clear();
  expect_rejection(run(broken), 400, "Request body read error: connection reset");

  expect_rejection(run(request(R"({"path":"p"})", "application/json")), 400,
                   "Request body deserialize error: missing field `arg` at line 1 column 12");
  EXPECT_TRUE(file.opened.empty());
}

TEST_F(StartRequest, MismatchAnswersTheRejectionAndLaunchesNothing) {
  const std::string prefix = "The SHA256 hash of the program requesting execution is: ";
  const std::string middle = ". The helper program only allows execution of applications with the SHA256 hash: ";
  // The near misses show that the match is exact: one digest is a 63-character prefix of the
  // allowed one, and another differs only in the case of six letters.
  for (const std::string& digest : {std::string(64, 'f'), std::string(), std::string(ALLOWED).substr(0, 63),
                                   std::string("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")}) {
    file.digest = digest;
    expect_reply(run(request(R"(["C:\\x.exe","a"])")), prefix + digest + middle + ALLOWED + ".");
  }
  EXPECT_EQ(file.opened, std::vector<std::string>(4, "C:\\x.exe"));
  EXPECT_TRUE(file.launched.empty());
}

TEST_F(StartRequest, MatchLaunchesWithTheArgumentAndAnswersItsText) {
  file.digest = ALLOWED;
  expect_reply(run(request(R"({"path":"C:\\core.exe","arg":"--x y"})", "application/json; charset=utf-8")), "");
  // From here the launch fails, and the error's text becomes the body in place of the empty one
  // that a successful launch gives.
  file.launch_result = OsError{2, "File not found. (os error 2)", ""};
  expect_reply(run(request(R"({"path":"C:\\core.exe","arg":""})")), "File not found. (os error 2)");
  EXPECT_EQ(file.launched, (std::vector<std::string>{"--x y", ""}));
}

// The location rule comes before any data is opened: a file that others can change is
// never read, so its digest is never told.
TEST_F(StartRequest, ARefusedLocationIsAnsweredBeforeTheDataIsOpened) {
  const std::string refusal = "the core's folder C:\\Users\\ann can be changed by users other than administrators";
  file.location = Failure(refusal);
  // The digest would match, so only the location can be what stops the launch.
  file.digest = ALLOWED;
  expect_reply(run(request(R"(["C:\\Users\\ann\\core.exe","a"])")), refusal);
  EXPECT_EQ(file.data_opened, 0);
  EXPECT_EQ(file.digested, 0);
  EXPECT_TRUE(file.launched.empty());
}

// The argument rule comes after the location rule and before any data is opened; its
// refusal is the reply, and no core is launched (nor a running one stopped).
TEST_F(StartRequest, ARefusedArgumentIsAnsweredBeforeTheDataIsOpened) {
  const std::string refusal = "the core's argument \\\\host\\c.json: it is a network path";
  file.argument = Failure(refusal);
  file.digest = ALLOWED;
  file.location = Failure("the core's folder C:\\p can be changed by users other than administrators");
  expect_reply(run(request(R"(["C:\\p\\core.exe","\\\\host\\c.json"])")), message(file.location.failure()));
  EXPECT_TRUE(file.arguments_checked.empty());

  file.location = {};
  expect_reply(run(request(R"(["C:\\p\\core.exe","\\\\host\\c.json"])")), refusal);
  EXPECT_EQ(file.arguments_checked, std::vector<std::string>{"\\\\host\\c.json"});
  EXPECT_EQ(file.data_opened, 0);
  EXPECT_EQ(file.digested, 0);
  EXPECT_TRUE(file.launched.empty());

  file.argument = {};
  expect_reply(run(request(R"(["C:\\p\\core.exe","--sample"])")), "");
  EXPECT_EQ(file.launched, std::vector<std::string>{"--sample"});
}

// A busy data open is tried again; what it stays after the last try decides the reply.
TEST_F(StartRequest, ABusyFileIsTriedAgainThenAnsweredByWhatHeldIt) {
  // The same text as for an unreadable file, expected when the data never opens and no folder is
  // named as held.
  const std::string no_digest = digest_rejection_message("", ALLOWED);
  struct Case {
    const char* what;
    std::vector<DataOpen> opens;
    std::string busy_text;
    std::string reply;
    int data_opened;
    bool launched;
  };
  using D = DataOpen;
  // A lone Busy lasts for all four tries, with three pauses of 50 ms between them. Failed ends the
  // tries at once, hence two opens in the last case.
  const std::vector<Case> cases = {
      {"free on the third try", {D::Busy, D::Busy, D::Opened}, "", "", 3, true},
      {"a folder stays held", {D::Busy}, "the core's folder C:\\p is in use by another program",
       "the core's folder C:\\p is in use by another program", 4, false},
      {"the file stays held", {D::Busy}, "", no_digest, 4, false},
      {"it went away meanwhile", {D::Busy, D::Failed}, "", no_digest, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the records and scripts of the case before, since every case shares the fixture's
    // file.
    file = FakeFile{};
    file.data_opens = c.opens;
    file.busy_text = c.busy_text;
    // Matches in every case, so a missing launch can come only from the data open.
    file.digest = ALLOWED;
    expect_reply(run(request(R"(["C:\\p\\core.exe","a"])")), c.reply);
    EXPECT_EQ(file.opened.size(), 1u);  // the candidate and what it holds are kept across tries
    EXPECT_EQ(file.data_opened, c.data_opened);
    EXPECT_EQ(file.launched.size(), c.launched ? 1u : 0u);
  }
}

// What each way a start can end is called, and how each route says it: the plain
// route with the text alone, the typed one with the code, the text and the run.
TEST_F(StartRequest, EveryOutcomeHasItsCodeAndThePlainText) {
  const std::string mismatch = digest_rejection_message(std::string(64, 'f'), ALLOWED);
  struct Case {
    const char* body;
    std::function<void(FakeFile&)> arrange;
    StartOutcome outcome;
    const char* code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"(["C:\\p\\core.exe","a"])", [](FakeFile&) {}, StartOutcome::launched, "launched", ""},
      {R"(["core.exe","a"])", [](FakeFile&) {}, StartOutcome::path_refused, "path-refused",
       digest_rejection_message("", ALLOWED)},
      {R"(["C:\\p\\core.exe","a"])", [](FakeFile& f) { f.location = Failure("the folder can be changed"); },
       StartOutcome::location_refused, "location-refused", "the folder can be changed"},
      {R"(["C:\\p\\core.exe","a"])",
       [](FakeFile& f) {
         f.data_opens = {DataOpen::Busy};
         f.busy_text = "the core's folder C:\\p is in use by another program";
       },
       StartOutcome::folder_in_use, "folder-in-use", "the core's folder C:\\p is in use by another program"},
      {R"(["C:\\p\\core.exe","\\\\h\\c"])", [](FakeFile& f) { f.argument = Failure("a network path"); },
       StartOutcome::argument_refused, "argument-refused", "a network path"},
      {R"(["C:\\p\\core.exe","a"])", [](FakeFile& f) { f.digest = std::string(64, 'f'); },
       StartOutcome::digest_mismatch, "digest-mismatch", mismatch},
      {R"(["C:\\p\\core.exe","a"])",
       [](FakeFile& f) { f.launch_result = OsError{2, "File not found. (os error 2)", ""}; },
       StartOutcome::launch_failed, "launch-failed", "File not found. (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    file = FakeFile{};
    file.digest = ALLOWED;
    c.arrange(file);
    const auto open = [this](const std::string&) { return std::make_unique<FakeCandidate>(file); };
    const auto check = [this](const std::string&) { return file.argument; };
    const StartAnswer answer = start_now(request(c.body), ALLOWED, open, 2, check);
    ASSERT_TRUE(std::holds_alternative<StartResult>(answer));
    const StartResult& result = std::get<StartResult>(answer);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(start_outcome_code(result.outcome), c.code);
    EXPECT_EQ(result.text, c.text);
    const std::uint64_t run = c.outcome == StartOutcome::launched ? 7 : 0;
    EXPECT_EQ(result.run, run);

    const HttpReply plain = std::get<HttpReply>(plain_start_reply(answer));
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.content_type, std::string(TEXT_PLAIN_UTF8));
    EXPECT_EQ(plain.body, c.text);
    EXPECT_EQ(plain.run, run);  // the Lumenwick-Run field only on a launch

    const HttpReply typed = std::get<HttpReply>(typed_start_reply(answer));
    EXPECT_EQ(typed.status, 200u);
    EXPECT_EQ(typed.content_type, std::string(APPLICATION_JSON));
    EXPECT_EQ(nlohmann::json::parse(typed.body), nlohmann::json({{"outcome", c.code}, {"message", c.text}, {"run", run}}));
    EXPECT_EQ(typed.run, run);
  }
}

// What stops a start short is a problem document on the typed route, and as it was on the plain one.
TEST_F(StartRequest, RefusalsAreProblemsOnTheTypedRouteOnly) {
  const RouteOutcome refused_type = typed_start_reply(start_now(request("[]", "text/plain"), ALLOWED, nullptr));
  const HttpReply problem = std::get<HttpReply>(refused_type);
  EXPECT_EQ(problem.status, 415u);
  EXPECT_EQ(problem.content_type, std::string(PROBLEM_CONTENT_TYPE));
  const auto document = nlohmann::json::parse(problem.body);
  EXPECT_EQ(document["code"], "unsupported-media-type");
  EXPECT_EQ(document["detail"], std::string(UNSUPPORTED_CONTENT_TYPE_TEXT));
  expect_rejection(plain_start_reply(start_now(request("[]", "text/plain"), ALLOWED, nullptr)), 415,
                   std::string(UNSUPPORTED_CONTENT_TYPE_TEXT));

  const HttpReply busy = core_control_refusal(false);
  const HttpReply typed_busy = std::get<HttpReply>(typed_start_reply(StartAnswer(busy)));
  EXPECT_EQ(typed_busy.status, 503u);
  EXPECT_EQ(typed_busy.retry_after, busy.retry_after);
  EXPECT_EQ(nlohmann::json::parse(typed_busy.body)["code"], "queue-full");
  EXPECT_EQ(nlohmann::json::parse(typed_refusal(core_control_refusal(true)).body)["code"], "service-stopping");
  EXPECT_EQ(std::get<HttpReply>(plain_start_reply(StartAnswer(busy))).body, busy.body);
}

// An empty allowed digest must not let an unreadable file (empty digest) through.
TEST(StartGate, AnUnreadableFileNeverPasses) {
  FakeFile file;
  HttpRequest r{"POST", "/start", {}, R"(["", ""])", std::nullopt};
  const StartAnswer outcome =
      start_now(r, "", [&](const std::string&) { return std::make_unique<FakeCandidate>(file); });
  EXPECT_TRUE(file.launched.empty());
  ASSERT_TRUE(std::holds_alternative<StartResult>(outcome));
  EXPECT_NE(std::get<StartResult>(outcome).outcome, StartOutcome::launched);
}

}  // namespace
}  // namespace lumenwick
