#include "core_process/core_process_win.hpp"

#include "caller/caller_gate.hpp"
#include "caller/caller_lookup_win.hpp"
#include "caller/refusal_collapse.hpp"
#include "caller/through_core.hpp"
#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_argument_win.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_record_win.hpp"
#include "core_process/core_status.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/verified_candidate_win.hpp"
#include "core_process/core_takeback_win.hpp"
#include "core_process/line_sink.hpp"
#include "core_process/log_follow.hpp"
#include "core_process/recent_lines.hpp"
#include "core_process/serial_worker.hpp"
#include "core_process/start_pipeline.hpp"
#include "core_process/start_request.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/no_destructor.hpp"
#include "route/change_waiters.hpp"
#include "route/problem.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

// A file or folder that another program holds (an installer or a virus scanner that
// is just finishing) gets about 1.5 s, in tries further and further apart.
const RetryPauses BUSY_RETRY_PAUSES = {50ms, 100ms, 200ms, 400ms, 800ms};

constexpr std::string_view STATUS_WAITS_BUSY_TEXT = "too many status requests are waiting; try again later";

LineSink& process_line_sink() {
  // Never destroyed: its mirror worker runs for the life of the process.
  static NoDestructor<LineSink> sink(recent_lines(), [] {
    return std::make_unique<OutputMirror>(append_log_lines, recent_lines(), win::named_thread_start(L"ipc-out-mirror"));
  });
  return *sink;
}

SerialWorker& core_control() {
  // Never destroyed: the job in progress may outlive the service body.
  static NoDestructor<SerialWorker> worker(CORE_CONTROL_QUEUE_CAPACITY, 1, win::named_thread_start(L"core-control"));
  return *worker;
}

// Starts are checked, opened and hashed on up to a few threads of their own, so that a
// crowd of starts (each refused in the end) never stands between core control and the
// real client's stop or launch, and a slow check does not hold the others. The threads
// exist only while there are checks. Its bound is that of the open connections.
constexpr std::size_t START_CHECK_QUEUE_CAPACITY = 256;
constexpr std::size_t START_CHECK_THREADS = 8;

SerialWorker& start_checks() {
  static NoDestructor<SerialWorker> worker(START_CHECK_QUEUE_CAPACITY, START_CHECK_THREADS,
                                          win::named_thread_start(L"start-check"));
  return *worker;
}

RefusalLog& refusal_log() {
  static NoDestructor<RefusalLog> log([](const std::string& line) { append_log_line(line); });
  return *log;
}

// Start, stop and logs act only for a caller the rule allows. What was done goes
// to audit.log at once; refusals are collapsed, so that a flood of them cannot
// push those lines out of helper.log either.
const CallerGate& caller_gate() {
  // Never destroyed: the routes it made hold it.
  static NoDestructor<CallerGate> gate(CallerGateSystem{
      caller_of, [] { return core_slot().owner(); },
      [](const IdentifiedCaller& who) { return judged_caller(who.caller, core_slot().running_core()); },
      [](std::string line) { append_audit_line(line); },
      [](std::string kind, std::string line) { refusal_log().refused(kind, line); }});
  return *gate;
}

// What the caller may pass the core: judged on the start checks' thread, with the
// ground the rule allowed it on.
ArgumentCheck argument_rule(std::shared_ptr<const IdentifiedCaller> caller, CallerGround ground) {
  return [caller = std::move(caller), ground](const std::string& arg) {
    const ArgumentCaller who{ground != CallerGround::interactive_user, caller->caller.facts()->user_sid};
    return check_core_argument(arg, who, token_of(*caller));
  };
}

// Status requests that wait for the core to change: at most a few per caller and
// some dozens in all, on timers.
ChangeWaiters& status_waiters() {
  static NoDestructor<ChangeWaiters> waiters(4, 32);
  return *waiters;
}

// A start as the gate let it on: the in-turn check and the audit line judge one call.
StartSystem start_system(GatedCall gated) {
  auto call = std::make_shared<GatedCall>(std::move(gated));
  StartSystem system;
  system.allowed_digest = std::string(ALLOWED_CORE_DIGEST);
  system.open = verified_candidates(core_slot(), token_of(*call->caller), call->caller->caller.facts()->user_sid,
                                    call->decision.allowed()->ground == CallerGround::administrator);
  system.check_argument = argument_rule(call->caller, call->decision.allowed()->ground);
  system.checks = &start_checks();
  system.busy_pauses = BUSY_RETRY_PAUSES;
  system.control = &core_control();
  system.refused_in_turn = [call] { return caller_gate().refused_in_turn(*call); };
  system.audit = [call](const StartResult& result) {
    caller_gate().audit(*call, start_audit_text(result));
    if (result.outcome == StartOutcome::launched) status_waiters().notify();
  };
  return system;
}

Route start_route_at(std::string_view word, RouteOutcome (*reply)(StartAnswer)) {
  return caller_gate().route(
      "start", "POST",
      [reply](const HttpRequest& request, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        // Named, not temporaries of the co_await: GCC 12 destroys those twice.
        StartSystem system = start_system(std::move(call));
        StartAnswer answer = co_await run_start(request, std::move(system));
        co_return reply(std::move(answer));
      },
      // A Content-Type refused anyway (415) is known from the head: the body is not read.
      [](const HttpRequest& head) { return content_type_accepted(head.header("content-type")); }, word);
}

// Stops in core control's turn; `reply` says it from whether a core ran and the latest run.
Route stop_route_at(std::string_view word, HttpReply (*reply)(bool stopped, const CoreRunFacts& latest),
                    bool typed) {
  return caller_gate().route(
      "stop", "POST",
      [reply, typed](const HttpRequest&, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        std::function<HttpReply()> job = [call, reply, typed]() mutable {
          if (auto refusal = caller_gate().refused_in_turn(call)) return typed ? typed_refusal(*refusal) : *refusal;
          const bool ran = core_slot().owner().has_value();
          stop_core();
          caller_gate().audit(call, ran ? "the core was stopped" : "no core was running");
          return reply(ran, core_slot().runs().latest());
        };
        HttpReply done = co_await core_control().run(std::move(job));
        co_return typed && done.status >= 400 && done.content_type != PROBLEM_CONTENT_TYPE ? typed_refusal(done) : done;
      },
      nullptr, word);
}

HttpReply plain_stop_reply(bool, const CoreRunFacts&) {
  return text_reply(200, std::string());  // a stop cannot fail: always the empty body
}

HttpReply typed_stop_reply(bool stopped, const CoreRunFacts& latest) {
  return HttpReply{200, APPLICATION_JSON, stop_json(stopped, latest)};
}

ServiceFacts service_facts() {
  static const ServiceFacts facts = [] {
    const auto created = win::process_creation_time(::GetCurrentProcess());
    return ServiceFacts{LUMENWICK_VERSION, ::GetCurrentProcessId(), created ? unix_ms_from_filetime(*created) : 0};
  }();
  return facts;
}

// Who waits: one caller's process, or all that share an unidentified caller's address.
std::string waiter_key(const GatedCall& call) {
  const CallerFacts* facts = call.caller->caller.facts();
  return facts != nullptr ? "pid " + std::to_string(facts->pid) : "unidentified";
}

boost::asio::awaitable<HttpReply> status_reply(const HttpRequest& request, GatedCall call) {
  auto query = read_status_query(request.target);
  if (!query) co_return problem_reply(400, problem_code::BAD_REQUEST, message(query.failure()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(query->wait_seconds);
  for (;;) {
    const std::uint64_t seen = status_waiters().version();
    if (query->wait_seconds == 0 || status_differs(*query, core_slot().runs().latest())) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const ChangeWaiters::Waited waited = co_await status_waiters().wait(waiter_key(call), seen, left);
    if (waited == ChangeWaiters::Waited::refused) {
      HttpReply busy = problem_reply(503, problem_code::TOO_MANY_WAITING, STATUS_WAITS_BUSY_TEXT);
      busy.retry_after = 1;
      co_return busy;
    }
    if (waited == ChangeWaiters::Waited::timed_out) break;
  }
  core_slot().running();  // notes an end that no wait has reported yet
  const CallerFacts* facts = call.caller->caller.facts();
  const std::string sid = facts != nullptr ? facts->user_sid : std::string();
  co_return HttpReply{200, APPLICATION_JSON, status_json(service_facts(), core_slot().runs().latest(), sid)};
}

}  // namespace

void line_sink(std::string line) { process_line_sink().put(std::move(line), EntrySource::helper); }
void line_sink_all(std::vector<std::string> lines) {
  // The one place an output line gets its run: the latest launch's, which is the
  // reader's own but for the last lines of a core just replaced.
  process_line_sink().put_all(std::move(lines), EntrySource::core, core_slot().runs().latest().run);
}

void stop_core() { core_slot().stop(); }
bool core_running() { return core_slot().running(); }

void take_back_core() { take_back_cores(core_slot(), CORE_JOB_NAME); }

void close_core_control() {
  core_control().close();
  start_checks().close();
}

void report_core_ends() {
  core_slot().runs().notify_ends_to([](const CoreRunFacts& ended) {
    const std::string line = core_ended_line(ended);
    append_log_line(line);
    recent_lines().append(line + "\n", EntrySource::helper, ended.run);
    status_waiters().notify();
  });
}

Route start_route() { return start_route_at("start", &plain_start_reply); }
Route typed_start_route() { return start_route_at("v1/start", &typed_start_reply); }
Route stop_route() { return stop_route_at("stop", &plain_stop_reply, false); }
Route typed_stop_route() { return stop_route_at("v1/stop", &typed_stop_reply, true); }

// Reading the core's output asks the rule with the running core's owner, at
// the head; no turn is needed, as nothing is changed.
Route logs_route() {
  return caller_gate().route("logs", "GET", [](const HttpRequest&, GatedCall) -> boost::asio::awaitable<RouteOutcome> {
    co_return logs_reply(recent_lines());
  });
}

// Under the rule of the logs route: what it shows is the core's, as its output is.
Route status_route() {
  return caller_gate().route(
      "status", "GET",
      [](const HttpRequest& request, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        HttpReply reply = co_await status_reply(request, std::move(call));
        co_return reply;
      },
      nullptr, "v1/status");
}

// Its waits are bounded per caller: a process, by its PID (the gate has identified it).
Route followed_logs_route() {
  return caller_gate().route(
      "v1/logs", "GET", [](const HttpRequest& request, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        auto query = read_logs_query(request.target);
        if (auto* rejection = std::get_if<Rejection>(&query)) co_return std::move(*rejection);
        const CallerFacts* facts = call.who.facts();
        std::string caller = facts != nullptr ? std::to_string(facts->pid) : std::string();
        co_return co_await follow_logs(recent_lines(), std::get<LogsQuery>(query), std::move(caller));
      });
}

}  // namespace lumenwick
