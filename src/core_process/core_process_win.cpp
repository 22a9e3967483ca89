#include "core_process/core_process_win.hpp"

#include "caller/caller_gate.hpp"
#include "caller/caller_lookup_win.hpp"
#include "caller/refusal_collapse.hpp"
#include "caller/through_core.hpp"
#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_argument_win.hpp"
#include "core_process/core_path.hpp"
#include "core_process/core_job_win.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/verified_candidate_win.hpp"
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
    const ArgumentCaller who{ground != CallerGround::interactive_user, caller->caller.facts->user_sid};
    return check_core_argument(arg, who, token_of(*caller));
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
  return caller_gate().route(
      "start", "POST",
      [](const HttpRequest& request, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        auto accepted = accept_start_request(request);
        if (auto* rejection = std::get_if<Rejection>(&accepted)) co_return std::move(*rejection);
        StartParams params = std::get<StartParams>(std::move(accepted));
        // The candidate applies the rule as well; here it spares a refused path the queue.
        if (!core_path_allowed(params.path)) {
          HttpReply reply = text_reply(200, digest_rejection_message("", ALLOWED_CORE_DIGEST));
          caller_gate().audit(call, start_outcome_text(reply));
          co_return reply;
        }
        auto job = std::make_shared<StartJob>(
            std::move(params), std::string(ALLOWED_CORE_DIGEST),
            verified_candidates(core_slot(), token_of(*call.caller), call.caller->caller.facts->user_sid),
            argument_rule(call.caller, call.decision.ground));
        // Named, not temporaries of the co_await: GCC 12 destroys those twice.
        RetryingJob check = [job](bool last_try) { return job->check(last_try); };
        HttpReply checked = co_await start_checks().run_retrying(std::move(check), BUSY_RETRY_PAUSES);
        if (!job->ready()) {
          caller_gate().audit(call, start_outcome_text(checked));
          co_return checked;
        }
        std::function<HttpReply()> launch = [job, call]() mutable {
          if (auto refusal = caller_gate().refused_in_turn(call)) return std::move(*refusal);
          HttpReply reply = job->launch();
          caller_gate().audit(call, start_outcome_text(reply));
          return reply;
        };
        co_return co_await core_control().run(std::move(launch));
      },
      // A Content-Type refused anyway (415) is known from the head: the body is not read.
      [](const HttpRequest& head) { return content_type_accepted(head.header("content-type")); });
}

Route stop_route() {
  return caller_gate().route(
      "stop", "POST", [](const HttpRequest&, GatedCall call) -> boost::asio::awaitable<RouteOutcome> {
        std::function<HttpReply()> job = [call]() mutable {
          if (auto refusal = caller_gate().refused_in_turn(call)) return std::move(*refusal);
          const bool ran = core_slot().owner().has_value();
          stop_core();
          HttpReply reply = text_reply(200, std::string());  // a stop cannot fail: always the empty body
          caller_gate().audit(call, ran ? "the core was stopped" : "no core was running");
          return reply;
        };
        co_return co_await core_control().run(std::move(job));
      });
}

// Reading the core's output asks the rule with the running core's owner, at
// the head; no turn is needed, as nothing is changed.
Route logs_route() {
  return caller_gate().route("logs", "GET", [](const HttpRequest&, GatedCall) -> boost::asio::awaitable<RouteOutcome> {
    co_return logs_reply(recent_lines());
  });
}

}  // namespace lumenwick
