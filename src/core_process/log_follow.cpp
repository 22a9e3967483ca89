#include "core_process/log_follow.hpp"

#include "core_process/core_status.hpp"
#include "platform/ascii.hpp"
#include "route/problem.hpp"

namespace lumenwick {
namespace {

Rejection bad_query(std::string text) { return Rejection{400, std::move(text), problem_code::BAD_REQUEST}; }

// Applies one "name=value" pair; the text of its 400 if it is not one of ours.
std::optional<std::string> apply(std::string_view pair, LogsQuery& query, bool& after_seen, bool& wait_seen) {
  if (pair.empty()) return std::nullopt;  // "a=1&&b=2", a trailing "&"
  const auto equals = pair.find('=');
  const std::string_view name = pair.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
  if (name == "after" && !after_seen) {
    after_seen = true;
    const auto after = parse_decimal<std::uint64_t>(value);
    if (!after) return "after must be a decimal entry number";
    query.after = *after;
    return std::nullopt;
  }
  if (name == "wait" && !wait_seen) {
    wait_seen = true;
    const auto wait = parse_decimal<unsigned>(value, MAX_LOGS_WAIT_SECONDS);
    if (!wait) return "wait must be a number of seconds from 0 to " + std::to_string(MAX_LOGS_WAIT_SECONDS);
    query.wait = std::chrono::seconds(*wait);
    return std::nullopt;
  }
  if (name == "after" || name == "wait") return std::string(name) + " is given twice";
  return "unknown query parameter: " + std::string(name);
}

HttpReply page_reply(const RecentPage& page) { return HttpReply{200, JSON_CONTENT_TYPE, logs_page_json(page)}; }

}  // namespace

std::variant<LogsQuery, Rejection> read_logs_query(std::string_view target) {
  LogsQuery query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  bool after_seen = false;
  bool wait_seen = false;
  while (!rest.empty()) {
    const auto amp = std::min(rest.find('&'), rest.size());
    if (auto bad = apply(rest.substr(0, amp), query, after_seen, wait_seen)) return bad_query(std::move(*bad));
    rest.remove_prefix(std::min(amp + 1, rest.size()));
  }
  return query;
}

boost::asio::awaitable<HttpReply> follow_logs(RecentLines& recent, LogsQuery query, std::string caller) {
  // The version first: an entry appended between it and the page wakes the wait at once.
  const std::uint64_t seen = recent.appended().version();
  RecentPage page = recent.after(query.after);
  if (!page.entries.empty() || query.wait.count() == 0) co_return page_reply(page);
  const auto waited = co_await recent.appended().wait(std::move(caller), seen, query.wait);
  if (waited == ChangeWaiters::Waited::refused)
    co_return unavailable_reply(problem_code::TOO_MANY_WAITING, std::string(TOO_MANY_LOG_WAITS_TEXT),
                                LOG_WAIT_RETRY_SECONDS);
  co_return page_reply(recent.after(query.after));
}

}  // namespace lumenwick
