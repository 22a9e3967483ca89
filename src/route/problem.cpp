#include "route/problem.hpp"

#include <nlohmann/json.hpp>

namespace lumenwick {

std::string_view status_title(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

HttpReply problem_reply(unsigned status, std::string_view code, std::string_view detail) {
  nlohmann::ordered_json document = {{"type", "about:blank"},
                                     {"title", status_title(status)},
                                     {"status", status},
                                     {"detail", detail},
                                     {"code", code}};
  return HttpReply{status, PROBLEM_CONTENT_TYPE,
                   document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   {}, 1, code};
}

HttpReply framed_for(std::string_view target, HttpReply reply) {
  if (reply.status < 400 || !target.starts_with(TYPED_PREFIX) || reply.content_type == PROBLEM_CONTENT_TYPE)
    return reply;
  HttpReply problem = problem_reply(reply.status, reply.code, reply.body);
  problem.allow = std::move(reply.allow);
  problem.retry_after = reply.retry_after;
  return problem;
}

}  // namespace lumenwick
