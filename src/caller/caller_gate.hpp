#pragma once
// Who may use a route, stated once. Open routes (ping, pipe-probe) are plain
// routes; start, stop and logs are made here: they act only for a caller the
// rule allows, the running core's owner included, and that is decided from
// the request head, before any of its body is read. The handler is given the
// identified caller; an act on the core decides the owner part again in core
// control's turn (refused_in_turn), where the owner cannot change before it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "caller/caller_facts.hpp"
#include "caller/caller_rule.hpp"
#include "route/route.hpp"

namespace lumenwick {

// A request the gate has let on, as its handler gets it.
struct GatedCall {
  std::string_view action;  // "start", "stop", "logs": a literal
  std::shared_ptr<const IdentifiedCaller> caller;
  // The caller as the rule takes it (CallerGateSystem::judged); refused_in_turn judges anew.
  Caller who;
  TcpEndpoint remote;
  // The decision that let it on; refused_in_turn makes it anew.
  CallerDecision decision;
};

using GatedHandler = std::function<boost::asio::awaitable<RouteOutcome>(const HttpRequest&, GatedCall)>;

// What the gate needs of the system, so that tests can give fakes.
struct CallerGateSystem {
  // The caller on the request's connection (its one lookup); null when no
  // lookup can be started now.
  std::function<boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>>(const HttpRequest&)> caller_of;
  // The user SID of whoever started the running core, if one runs.
  std::function<std::optional<std::string>()> core_owner;
  // The caller as the rule takes it: one whose connection comes through the
  // core is unidentified, whatever the core's token says.
  std::function<Caller(const IdentifiedCaller&)> judged;
  // Where the [caller] lines go: an act's outcome, kept where refusals cannot
  // push it out; a refusal, with what makes it alike to others (refusal_kind),
  // so that a flood of them is collapsed.
  std::function<void(std::string line)> write_act;
  std::function<void(std::string kind, std::string line)> write_refusal;
};

class CallerGate {
 public:
  explicit CallerGate(CallerGateSystem system) : system_(std::move(system)) {}

  // A route for `action` that admits its requests at the head; its path word is
  // `word`, or the action itself when empty.
  Route route(std::string_view action, std::string method, GatedHandler handler,
              std::function<bool(const HttpRequest& head)> wants_body = nullptr, std::string_view word = {}) const;

  // The whole rule again, with the core's owner as it is now: the refusal
  // (written to the log) or nullopt, `call.decision` then the new one.
  std::optional<HttpReply> refused_in_turn(GatedCall& call) const;

  // The one [caller] line of every refusal and of each act's outcome.
  void audit(const GatedCall& call, std::string_view outcome = {}) const;

 private:
  boost::asio::awaitable<HeadVerdict> admit(std::string_view action, const HttpRequest& head) const;
  // Writes the refusal's line; its 403.
  HttpReply refuse(const GatedCall& call) const;

  CallerGateSystem system_;
};

}  // namespace lumenwick
