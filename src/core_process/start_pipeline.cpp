#include "core_process/start_pipeline.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "core_process/core_path.hpp"
#include "route/problem.hpp"

namespace lumenwick {
namespace {

// What a turn on a worker left: the result, unless the worker answered instead.
struct TurnResult {
  std::optional<StartResult> result;
  std::optional<HttpReply> refused;  // the caller, refused in the turn
};

boost::asio::awaitable<StartAnswer> checked_and_launched(std::shared_ptr<StartJob> job, StartSystem system) {
  auto checked = std::make_shared<TurnResult>();
  // Named, not temporaries of the co_await: GCC 12 destroys those twice.
  RetryingJob check = [job, checked](bool last_try) -> std::optional<HttpReply> {
    checked->result = job->check(last_try);
    if (!checked->result && !job->ready()) return std::nullopt;  // busy: tried again later
    return HttpReply{};
  };
  HttpReply checks_reply = co_await system.checks->run_retrying(std::move(check), system.busy_pauses);
  if (!job->ready()) {
    if (!checked->result) co_return checks_reply;  // the checks never ran
    system.audit(*checked->result);
    co_return std::move(*checked->result);
  }
  auto launched = std::make_shared<TurnResult>();
  std::function<HttpReply()> launch = [job, launched, refused_in_turn = system.refused_in_turn,
                                       audit = system.audit]() {
    if ((launched->refused = refused_in_turn())) return HttpReply{};
    launched->result = job->launch();
    audit(*launched->result);
    return HttpReply{};
  };
  HttpReply control_reply = co_await system.control->run(std::move(launch));
  if (launched->refused) co_return std::move(*launched->refused);
  if (!launched->result) co_return control_reply;
  co_return std::move(*launched->result);
}

}  // namespace

boost::asio::awaitable<StartAnswer> run_start(const HttpRequest& request, StartSystem system) {
  auto accepted = accept_start_request(request);
  if (auto* rejection = std::get_if<Rejection>(&accepted)) co_return std::move(*rejection);
  StartParams params = std::get<StartParams>(std::move(accepted));
  // The candidate applies the rule as well; here it spares a refused path the queue.
  if (!core_path_allowed(params.path)) {
    StartResult refused{StartOutcome::path_refused, digest_rejection_message("", system.allowed_digest)};
    system.audit(refused);
    co_return refused;
  }
  auto job = std::make_shared<StartJob>(std::move(params), system.allowed_digest, system.open, system.check_argument);
  co_return co_await checked_and_launched(std::move(job), std::move(system));
}

std::string start_audit_text(const StartResult& result) {
  return result.outcome == StartOutcome::launched ? "the core was launched" : "not launched: " + result.text;
}

RouteOutcome plain_start_reply(StartAnswer answer) {
  if (auto* rejection = std::get_if<Rejection>(&answer)) return std::move(*rejection);
  if (auto* reply = std::get_if<HttpReply>(&answer)) return std::move(*reply);
  StartResult& result = std::get<StartResult>(answer);
  HttpReply reply = text_reply(200, std::move(result.text));
  reply.run = result.run;
  return reply;
}

RouteOutcome typed_start_reply(StartAnswer answer) {
  if (auto* rejection = std::get_if<Rejection>(&answer))
    return problem_reply(rejection->status, refusal_code(rejection->status, rejection->text), rejection->text);
  if (auto* reply = std::get_if<HttpReply>(&answer)) return typed_refusal(*reply);
  const StartResult& result = std::get<StartResult>(answer);
  nlohmann::ordered_json document;
  document["outcome"] = start_outcome_code(result.outcome);
  document["message"] = result.text;
  document["run"] = result.run;
  HttpReply reply{200, APPLICATION_JSON,
                  document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  reply.run = result.run;
  return reply;
}

HttpReply typed_refusal(const HttpReply& plain) {
  // A refusal that names its code where it was made keeps it.
  const std::string_view code = plain.code.empty() ? refusal_code(plain.status, plain.body) : plain.code;
  HttpReply problem = problem_reply(plain.status, code, plain.body);
  problem.retry_after = plain.retry_after;
  problem.allow = plain.allow;
  return problem;
}

std::string_view refusal_code(unsigned status, std::string_view text) {
  if (text == CORE_CONTROL_BUSY_TEXT) return problem_code::QUEUE_FULL;
  if (text == CORE_CONTROL_STOPPING_TEXT) return problem_code::SERVICE_STOPPING;
  switch (status) {
    case 400: return problem_code::BAD_REQUEST;
    case 403: return problem_code::STARTED_BY_ANOTHER_USER;  // the only refusal decided again in turn
    case 405: return problem_code::METHOD_NOT_ALLOWED;
    case 413: return problem_code::BODY_TOO_LARGE;
    case UNSUPPORTED_MEDIA_TYPE: return problem_code::UNSUPPORTED_MEDIA_TYPE;
    case 503: return problem_code::QUEUE_FULL;
    default: return problem_code::INTERNAL_ERROR;
  }
}

}  // namespace lumenwick
