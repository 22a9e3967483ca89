// The gate of start, stop and logs and the per-connection lookups, over fake
// lookups: under Wine every caller has the same token, so refused callers,
// another user's core and a crowd waiting for lookups exist only here.
#include "caller/caller_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "caller/caller_lookups.hpp"

namespace lumenwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string ALICE = "S-1-5-21-1-2-3-1001";
const std::string BOB = "S-1-5-21-1-2-3-1002";

TcpEndpoint from(std::uint8_t last, std::uint16_t port) {
  TcpEndpoint end;
  end.address = {127, 0, 0, last};
  end.port = port;
  return end;
}

std::shared_ptr<const IdentifiedCaller> user(const std::string& sid, std::uint32_t pid,
                                             std::uint32_t integrity = INTEGRITY_MEDIUM) {
  auto found = std::make_shared<IdentifiedCaller>();
  CallerFacts facts;
  facts.user_sid = sid;
  facts.integrity = integrity;
  facts.groups = {{std::string(INTERACTIVE_SID), true, false}};
  facts.image_path = "C:\\client.exe";
  facts.pid = pid;
  found->caller = Caller::identified(std::move(facts));
  return found;
}

std::shared_ptr<const IdentifiedCaller> stranger() {
  auto found = std::make_shared<IdentifiedCaller>();
  found->caller = Caller::unknown(UnidentifiedKind::no_process, "no process is named as the owner of the connection (PID 0)");
  return found;
}

TEST(LookupTurns, HoldsExactlyItsBoundsPerAddressAndInAll) {
  LookupTurns turns(LookupBounds{2, 3});
  const TcpEndpoint a = from(1, 1000), a2 = from(1, 1001), b = from(2, 1000), c = from(3, 1000);
  EXPECT_TRUE(turns.take_turn(a));
  EXPECT_TRUE(turns.take_turn(a2));
  EXPECT_FALSE(turns.take_turn(a)) << "a third turn for one address";
  EXPECT_TRUE(turns.take_turn(b));
  EXPECT_FALSE(turns.take_turn(c)) << "a fourth turn in all";
  turns.give_back(a);
  EXPECT_FALSE(turns.take_turn(c) && turns.take_turn(c)) << "one turn given back is one turn";
  turns.give_back(b);
  EXPECT_TRUE(turns.take_turn(a));
  EXPECT_FALSE(turns.take_turn(a));
}

// A lookup that blocks on the lookup thread until released, counting its calls.
struct HeldLookUps {
  std::mutex mutex;
  std::vector<const ConnectionContext*> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag opened;
  std::map<const ConnectionContext*, std::shared_ptr<const IdentifiedCaller>> answers;

  CallerLookups::LookUp look_up() {
    return [this](const ConnectionContext& c, std::chrono::steady_clock::time_point) {
      {
        const std::lock_guard lock(mutex);
        asked.push_back(&c);
      }
      released.wait();
      return answers.at(&c);
    };
  }
  void open() {
    std::call_once(opened, [this] { release.set_value(); });
  }
  std::size_t calls() {
    const std::lock_guard lock(mutex);
    return asked.size();
  }
};

class LookupsTest : public testing::Test {
 protected:
  ~LookupsTest() override {
    held.open();
    guard.reset();
    for (auto& t : threads) t.join();
  }
  std::future<std::shared_ptr<const IdentifiedCaller>> ask(const ConnectionContext& c) {
    return asio::co_spawn(io, lookups.caller_of(c), asio::use_future);
  }

  HeldLookUps held;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  // One I/O thread: the requests join in the order they are asked.
  std::vector<std::thread> threads = [this] {
    std::vector<std::thread> t;
    t.emplace_back([this] { io.run(); });
    return t;
  }();
  CallerLookups lookups{held.look_up(), LookupBounds{2, 8}};
};

TEST_F(LookupsTest, OneLookupPerConnectionAnswersAllItsRequestsAndSetsItsStanding) {
  ConnectionContext client, low;
  client.remote = from(1, 1000);
  low.remote = from(1, 1001);
  held.answers[&client] = user(ALICE, 4242);
  held.answers[&low] = user(BOB, 77, INTEGRITY_LOW);

  std::vector<std::future<std::shared_ptr<const IdentifiedCaller>>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(ask(client));
  waiting.push_back(ask(low));
  // Both lookups began (the second behind the first), however many requests wait.
  for (auto until = std::chrono::steady_clock::now() + 5s; held.calls() < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client.standing, PeerStanding::unknown);
  held.open();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(waiting[i].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting[i].get(), held.answers[&client]);
  }
  ASSERT_EQ(waiting[5].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting[5].get(), held.answers[&low]);
  EXPECT_EQ(held.calls(), 2u);
  EXPECT_EQ(client.standing, PeerStanding::identified);
  EXPECT_EQ(client.owner_pid, 4242u);
  // Refused by the rule: known, but not identified for the server's shares.
  EXPECT_EQ(low.standing, PeerStanding::unidentified);
  EXPECT_EQ(low.owner_pid, 0u);
  // Known now: no lookup at all.
  EXPECT_EQ(ask(client).get(), held.answers[&client]);
  EXPECT_EQ(held.calls(), 2u);
}

TEST_F(LookupsTest, PastTheBoundNewConnectionsGetNoTurnButWaitingOnesStillWait) {
  ConnectionContext first, second, third, elsewhere;
  first.remote = from(1, 1000);
  second.remote = from(1, 1001);
  third.remote = from(1, 1002);
  elsewhere.remote = from(2, 1000);
  for (auto* c : {&first, &second, &third, &elsewhere}) held.answers[c] = stranger();

  auto a = ask(first);
  auto b = ask(second);
  auto again = ask(first);  // the same connection: no turn of its own
  EXPECT_EQ(ask(third).get(), nullptr) << "a third connection from the address";
  auto other = ask(elsewhere);
  held.open();
  for (auto* f : {&a, &b, &again, &other}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    const auto found = f->get();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->caller.facts());
  }
  EXPECT_EQ(first.standing, PeerStanding::unidentified);
  // The turns came back with the answers.
  held.answers[&third] = user(ALICE, 9);
  const auto later = ask(third).get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later, held.answers[&third]);
}

// A gate over a fake lookup, its lines kept.
struct GateFixture {
  std::shared_ptr<const IdentifiedCaller> found;
  bool busy = false;
  std::optional<std::string> owner;
  std::vector<std::string> lines;
  CallerGate gate{CallerGateSystem{
      [this](const HttpRequest&) -> asio::awaitable<std::shared_ptr<const IdentifiedCaller>> {
        co_return busy ? nullptr : found;
      },
      [this] { return owner; }, [](const IdentifiedCaller& caller) { return caller.caller; },
      [this](std::string line) { lines.push_back(std::move(line)); },
      [this](std::string, std::string line) { lines.push_back(std::move(line)); }}};
};

template <typename T>
T await(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

TEST(CallerGate, AdmitsAtTheHeadWritesOneLineAndHandsOnTheCaller) {
  struct Case {
    const char* name;
    std::shared_ptr<const IdentifiedCaller> found;
    bool busy;
    std::optional<std::string> owner;
    unsigned status;  // 0: admitted
    const char* text;
  } cases[] = {
      {"an interactive user", user(ALICE, 10), false, std::nullopt, 0, ""},
      {"the owner of the running core", user(ALICE, 10), false, ALICE, 0, ""},
      {"another user while the core runs", user(BOB, 11), false, ALICE, 403, "the core was started by another user"},
      {"unidentified", stranger(), false, std::nullopt, 403, "the caller could not be identified: no process"},
      {"Low integrity", user(ALICE, 12, INTEGRITY_LOW), false, std::nullopt, 403, "integrity level is Low"},
      {"no lookup turn", nullptr, true, std::nullopt, 503, "too many callers are being identified; try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    f.found = c.found;
    f.busy = c.busy;
    f.owner = c.owner;
    std::vector<std::shared_ptr<const IdentifiedCaller>> handed;
    const Route route = f.gate.route("stop", "POST", [&](const HttpRequest&, GatedCall call) -> asio::awaitable<RouteOutcome> {
      handed.push_back(call.caller);
      co_return text_reply(200, "done");
    });
    ASSERT_TRUE(route.admit);
    ConnectionContext connection;
    connection.remote = from(1, 50123);
    HttpRequest head{"POST", "/stop", {}, "", std::nullopt};
    head.connection = &connection;
    const HeadVerdict verdict = await(route.admit(head));
    if (c.status == 0) {
      ASSERT_FALSE(verdict.refusal) << verdict.refusal->body;
      ASSERT_TRUE(verdict.call);
      EXPECT_EQ(verdict.call->caller, c.found);
      EXPECT_EQ(verdict.call->action, "stop");
      EXPECT_TRUE(f.lines.empty()) << "an admission writes nothing; the act's outcome does";
      // As the server hands it on: the handler gets the caller without asking again.
      head.gated = verdict.call;
      f.found = stranger();
      const RouteOutcome outcome = await(std::get<RouteHandler>(route.handler)(head));
      EXPECT_EQ(std::get<HttpReply>(outcome).body, "done");
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0], c.found);
      continue;
    }
    ASSERT_TRUE(verdict.refusal);
    EXPECT_FALSE(verdict.call);
    EXPECT_EQ(verdict.refusal->status, c.status);
    EXPECT_NE(verdict.refusal->body.find(c.text), std::string::npos) << verdict.refusal->body;
    // Retry-After goes out with a 503 only; a busy lookup's is the lookups' own.
    if (c.busy) {
      EXPECT_EQ(verdict.refusal->retry_after, CALLER_LOOKUP_RETRY_SECONDS);
    }
    // Every refusal by the rule is one [caller] line; a busy lookup refuses no one.
    ASSERT_EQ(f.lines.size(), c.busy ? 0u : 1u);
    if (!c.busy) {
      EXPECT_NE(f.lines[0].find("[caller] stop refused to "), std::string::npos) << f.lines[0];
    }
    // A handler called without the server's admission (directly) admits the same way.
    const RouteOutcome outcome = await(std::get<RouteHandler>(route.handler)(head));
    EXPECT_EQ(std::get<HttpReply>(outcome).status, c.status);
    EXPECT_TRUE(handed.empty());
  }
}

TEST(CallerGate, DecidesTheOwnerAgainInTurnAndAuditsTheOutcome) {
  GateFixture f;
  f.found = user(ALICE, 10);
  const Route route = f.gate.route("start", "POST", [](const HttpRequest&, GatedCall) -> asio::awaitable<RouteOutcome> {
    co_return text_reply(200, "");
  });
  ConnectionContext connection;
  HttpRequest head{"POST", "/start", {}, "", std::nullopt};
  head.connection = &connection;
  GatedCall call = *await(route.admit(head)).call;

  EXPECT_FALSE(f.gate.refused_in_turn(call));
  f.gate.audit(call, "the core was launched");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("[caller] start by " + ALICE + " (pid 10, C:\\client.exe) as an interactive user: "
                            "the core was launched"),
            std::string::npos)
      << f.lines[0];

  f.owner = BOB;  // another user started a core meanwhile
  const auto refusal = f.gate.refused_in_turn(call);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403u);
  EXPECT_EQ(refusal->body, "the core was started by another user");
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_NE(f.lines[1].find("[caller] start refused to "), std::string::npos) << f.lines[1];
}

}  // namespace
}  // namespace lumenwick
