#include "caller/caller_gate.hpp"
#include "route/problem.hpp"

#include "caller/caller_lookups.hpp"
#include "caller/refusal_collapse.hpp"

namespace lumenwick {

Route CallerGate::route(std::string_view action, std::string method, GatedHandler handler,
                        std::function<bool(const HttpRequest& head)> wants_body, std::string_view word) const {
  Route route{std::string(word.empty() ? action : word), std::move(method),
              [this, action, handler = std::move(handler)](const HttpRequest& request) -> boost::asio::awaitable<RouteOutcome> {
                std::shared_ptr<const GatedCall> call = request.gated;
                if (!call) {  // not through a server that admits heads (a handler called directly)
                  HeadVerdict verdict = co_await admit(action, request);
                  if (verdict.refusal) co_return std::move(*verdict.refusal);
                  call = std::move(verdict.call);
                }
                co_return co_await handler(request, *call);
              },
              std::move(wants_body)};
  route.admit = [this, action](const HttpRequest& head) { return admit(action, head); };
  return route;
}

boost::asio::awaitable<HeadVerdict> CallerGate::admit(std::string_view action, const HttpRequest& head) const {
  std::shared_ptr<const IdentifiedCaller> caller = co_await system_.caller_of(head);
  if (!caller) {
    co_return HeadVerdict{unavailable_reply(problem_code::IDENTIFICATION_BUSY, std::string(CALLER_LOOKUP_BUSY_TEXT),
                                            CALLER_LOOKUP_RETRY_SECONDS),
                          nullptr};
  }
  auto call = std::make_shared<GatedCall>();
  call->action = action;
  call->remote = head.connection != nullptr ? head.connection->remote : TcpEndpoint{};
  call->who = system_.judged(*caller);
  // Named by the lookup yet unidentified to the rule (through the core): a
  // stranger to the server's limits as well.
  if (caller->caller.facts() && !call->who.facts() && head.connection != nullptr)
    head.connection->standing.store(PeerStanding::unidentified, std::memory_order_release);
  call->decision = decide_caller(call->who, system_.core_owner());
  call->caller = std::move(caller);
  if (call->decision.refused()) co_return HeadVerdict{refuse(*call), nullptr};
  co_return HeadVerdict{std::nullopt, std::move(call)};
}

std::optional<HttpReply> CallerGate::refused_in_turn(GatedCall& call) const {
  call.who = system_.judged(*call.caller);
  call.decision = decide_caller(call.who, system_.core_owner());
  if (call.decision.allowed()) return std::nullopt;
  return refuse(call);
}

HttpReply CallerGate::refuse(const GatedCall& call) const {
  audit(call);
  return refusal_reply(*call.decision.refused());
}

void CallerGate::audit(const GatedCall& call, std::string_view outcome) const {
  std::string line = caller_audit_line(call.action, call.who, call.remote, call.decision, outcome);
  const CallerRefused* refused = call.decision.refused();
  if (!refused) return system_.write_act(std::move(line));
  system_.write_refusal(refusal_kind(call.action, call.who, call.remote, refused->text), std::move(line));
}

}  // namespace lumenwick
