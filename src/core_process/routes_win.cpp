#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_process_win.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/line_sink.hpp"
#include "core_process/recent_lines.hpp"
#include "core_process/start_request.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

std::thread named_mirror_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    win::name_this_thread(L"ipc-out-mirror");
    body();
  });
}

LineSink& process_line_sink() {
  // Never destroyed: its mirror worker runs for the life of the process.
  static LineSink* const sink = new LineSink(recent_lines(), [] {
    return std::make_unique<OutputMirror>(append_log_line, recent_lines(), named_mirror_thread);
  });
  return *sink;
}

}  // namespace

void line_sink(std::string line) { process_line_sink().put(std::move(line)); }

Route start_route() {
  return Route{"start", "POST", [](const HttpRequest& request) -> boost::asio::awaitable<RouteOutcome> {
                 co_return start_outcome(request, ALLOWED_CORE_DIGEST, verified_candidates(core_slot()));
               },
               // A Content-Type refused anyway (415) is known from the head: the body is not read.
               [](const HttpRequest& head) { return content_type_accepted(head.header("content-type")); }};
}

Route stop_route() {
  return Route{"stop", "POST", [](const HttpRequest&) -> boost::asio::awaitable<RouteOutcome> {
                 co_return text_reply(200, stop_core());
               }};
}

Route logs_route() {
  return Route{"logs", "GET", [](const HttpRequest&) -> boost::asio::awaitable<RouteOutcome> {
                 co_return logs_reply(recent_lines());
               }};
}

}  // namespace lumenwick
