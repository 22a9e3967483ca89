#include "core_process/core_process_win.hpp"

#include "caller/caller_lookup_win.hpp"
#include "caller/caller_rule.hpp"
#include "caller/refusal_collapse.hpp"
#include "caller/through_core.hpp"
#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_argument_win.hpp"
#include "core_process/core_path.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/core_takeback_win.hpp"
#include "core_process/line_sink.hpp"
#include "core_process/recent_lines.hpp"
#include "core_process/serial_worker.hpp"
#include "core_process/start_request.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/text.hpp"
#include "platform/no_destructor.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

// A file or folder that another program holds (an installer or a virus scanner that
// is just finishing) gets about 1.5 s, in tries further and further apart.
const RetryPauses BUSY_RETRY_PAUSES = {50ms, 100ms, 200ms, 400ms, 800ms};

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

using CallerPtr = std::shared_ptr<const IdentifiedCaller>;

TcpEndpoint remote_of(const HttpRequest& request) {
  return request.connection != nullptr ? request.connection->remote : TcpEndpoint{};
}

RefusalLog& refusal_log() {
  static NoDestructor<RefusalLog> log([](const std::string& line) { append_log_line(line); });
  return *log;
}

// What was done goes to audit.log at once; refusals are collapsed, so that a flood
// of them cannot push those lines out of helper.log either.
void audit(std::string_view action, const Caller& who, const TcpEndpoint& remote, const CallerDecision& decision,
           std::string_view outcome = {}) {
  const std::string line = caller_audit_line(action, who, remote, decision, outcome);
  if (decision.allowed) return append_audit_line(line);
  refusal_log().refused(refusal_kind(action, who, remote, decision.refusal), line);
}
void audit(std::string_view action, const IdentifiedCaller& who, const TcpEndpoint& remote,
           const CallerDecision& decision, std::string_view outcome = {}) {
  audit(action, who.caller, remote, decision, outcome);
}

// The caller as the rule takes it: one whose connection comes through the core is
// unidentified, whatever the core's token says.
Caller judged(const IdentifiedCaller& who) { return judged_caller(who.caller, core_slot().running_core()); }

// For the server's shares of bodies and connection slots.
void note_standing(const ConnectionContext& connection, const Caller& who, const CallerDecision& decision) {
  if (connection.standing.load(std::memory_order_relaxed) != PeerStanding::unknown) return;
  const bool identified = decision.allowed && who.facts;
  if (identified) connection.owner_pid.store(who.facts->pid, std::memory_order_relaxed);
  connection.standing.store(identified ? PeerStanding::identified : PeerStanding::unidentified,
                            std::memory_order_release);
}

// The caller, once the rule has let it through as far as it can tell without
// the core's owner; otherwise the refusal, audited.
boost::asio::awaitable<std::variant<CallerPtr, HttpReply>> admitted(std::string_view action,
                                                                     const HttpRequest& request) {
  CallerPtr caller = co_await caller_of(request);
  if (!caller) co_return unavailable_reply(std::string(CALLER_LOOKUP_BUSY_TEXT), CALLER_LOOKUP_BUSY_RETRY_SECONDS);
  const Caller who = judged(*caller);
  const CallerDecision decision = decide_caller(who, std::nullopt);
  if (request.connection != nullptr) note_standing(*request.connection, who, decision);
  if (decision.allowed) co_return caller;
  audit(action, who, remote_of(request), decision);
  co_return text_reply(FORBIDDEN, decision.refusal);
}

// The whole rule, the running core's owner included. Start and stop ask in core
// control's turn, so that the owner cannot change before they act.
std::optional<HttpReply> refused_by_owner(std::string_view action, const IdentifiedCaller& caller,
                                          const TcpEndpoint& remote, CallerDecision& decision) {
  const Caller who = judged(caller);
  decision = decide_caller(who, core_slot().owner());
  if (decision.allowed) return std::nullopt;
  audit(action, who, remote, decision);
  return text_reply(FORBIDDEN, decision.refusal);
}

// What the caller may pass the core: judged on the start checks' thread, with the
// ground the rule allowed it on.
ArgumentCheck argument_rule(CallerPtr caller, CallerGround ground) {
  return [caller = std::move(caller), ground](const std::string& arg) {
    const ArgumentCaller who{ground != CallerGround::interactive_user, caller->caller.facts->user_sid};
    return check_core_argument(arg, who, caller->token.get());
  };
}

std::string start_outcome_text(const HttpReply& reply) {
  return reply.body.empty() ? "the core was launched" : "not launched: " + reply.body;
}

}  // namespace

void line_sink(std::string line) { process_line_sink().put(std::move(line)); }
void line_sink_all(std::vector<std::string> lines) { process_line_sink().put_all(std::move(lines)); }

void stop_core() { core_slot().stop(); }
bool core_running() { return core_slot().running(); }

void take_back_core() { take_back_cores(core_slot(), CORE_JOB_NAME); }

void close_core_control() {
  core_control().close();
  start_checks().close();
}

Route start_route() {
  return Route{"start", "POST", [](const HttpRequest& request) -> boost::asio::awaitable<RouteOutcome> {
                 auto who = co_await admitted("start", request);
                 if (auto* refusal = std::get_if<HttpReply>(&who)) co_return std::move(*refusal);
                 CallerPtr caller = std::get<CallerPtr>(std::move(who));
                 const TcpEndpoint remote = remote_of(request);
                 auto accepted = accept_start_request(request);
                 if (auto* rejection = std::get_if<Rejection>(&accepted)) co_return std::move(*rejection);
                 StartParams params = std::get<StartParams>(std::move(accepted));
                 // The candidate applies the rule as well; here it spares a refused path the queue.
                 if (!core_path_allowed(params.path)) {
                   HttpReply reply = text_reply(200, digest_rejection_message("", ALLOWED_CORE_DIGEST));
                   audit("start", *caller, remote, decide_caller(caller->caller, std::nullopt),
                         start_outcome_text(reply));
                   co_return reply;
                 }
                 // A caller that the running core's owner refuses learns nothing of the file; the
                 // launch asks again in core control's turn, where the owner cannot change.
                 CallerDecision decision;
                 if (auto refusal = refused_by_owner("start", *caller, remote, decision)) co_return std::move(*refusal);
                 auto job = std::make_shared<StartJob>(
                     std::move(params), std::string(ALLOWED_CORE_DIGEST),
                     verified_candidates(core_slot(), caller->token.get(), caller->caller.facts->user_sid),
                     argument_rule(caller, decision.ground));
                 // Named, not temporaries of the co_await: GCC 12 destroys those twice.
                 RetryingJob check = [job](bool last_try) { return job->check(last_try); };
                 HttpReply checked = co_await start_checks().run_retrying(std::move(check), BUSY_RETRY_PAUSES);
                 if (!job->ready()) {
                   audit("start", *caller, remote, decision, start_outcome_text(checked));
                   co_return checked;
                 }
                 std::function<HttpReply()> launch = [job, caller, remote] {
                   CallerDecision in_turn;
                   if (auto refusal = refused_by_owner("start", *caller, remote, in_turn)) return std::move(*refusal);
                   HttpReply reply = job->launch();
                   audit("start", *caller, remote, in_turn, start_outcome_text(reply));
                   return reply;
                 };
                 co_return co_await core_control().run(std::move(launch));
               },
               // A Content-Type refused anyway (415) is known from the head: the body is not read.
               [](const HttpRequest& head) { return content_type_accepted(head.header("content-type")); }};
}

Route stop_route() {
  return Route{"stop", "POST", [](const HttpRequest& request) -> boost::asio::awaitable<RouteOutcome> {
                 auto who = co_await admitted("stop", request);
                 if (auto* refusal = std::get_if<HttpReply>(&who)) co_return std::move(*refusal);
                 std::function<HttpReply()> job = [caller = std::get<CallerPtr>(std::move(who)),
                                                   remote = remote_of(request)] {
                   CallerDecision decision;
                   if (auto refusal = refused_by_owner("stop", *caller, remote, decision)) return std::move(*refusal);
                   const bool ran = core_slot().owner().has_value();
                   stop_core();
                   HttpReply reply = text_reply(200, std::string());  // a stop cannot fail: always the empty body
                   audit("stop", *caller, remote, decision, ran ? "the core was stopped" : "no core was running");
                   return reply;
                 };
                 co_return co_await core_control().run(std::move(job));
               }};
}

Route logs_route() {
  return Route{"logs", "GET", [](const HttpRequest& request) -> boost::asio::awaitable<RouteOutcome> {
                 auto who = co_await admitted("logs", request);
                 if (auto* refusal = std::get_if<HttpReply>(&who)) co_return std::move(*refusal);
                 CallerDecision decision;
                 if (auto refusal = refused_by_owner("logs", *std::get<CallerPtr>(who), remote_of(request), decision))
                   co_return std::move(*refusal);
                 co_return logs_reply(recent_lines());
               }};
}

}  // namespace lumenwick
