#pragma once
// A control server on an ephemeral loopback port with test routes, and the
// requests and checks its tests share.
#include "service/control_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "caller/caller_gate.hpp"
#include "platform/os_error.hpp"
#include "route/problem.hpp"
#include "test_clients.hpp"

namespace lumenwick::test {

namespace asio = boost::asio;
using asio::awaitable;

inline const std::string DIGEST(64, 'a');
// The guard's refusals, as a client reads them.
inline constexpr const char* HOST = "Request host is not allowed";
inline constexpr const char* ORIGIN = "Cross-origin requests are not allowed";
// Over the test limit of 256 KiB, and a body within it that still exceeds the
// HTTP/2 flow-control windows both ways.
inline constexpr std::size_t OVERSIZED = 300 * 1024;
inline constexpr std::size_t LARGE = 200 * 1024;
// More than loopback's socket buffers hold at once, so the server is left
// writing the rest as the client reads.
inline const std::string BIG = [] {
  std::string text(16 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}();

inline ServerLimits test_limits() {
  ServerLimits limits;
  limits.max_body_bytes = 256 * 1024;
  limits.stall_timeout = 10s;
  return limits;
}

// A server on an ephemeral loopback port with the real table's shape and test
// handlers: ping answers DIGEST, start echoes its body, stop waits for
// release(); so does hold, without blocking a thread, holding its body.
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = test_limits())
      : server_(io_.get_executor(), std::make_shared<Router>(routes()), limits) {
    if (auto bound = server_.bind({asio::ip::address_v4::loopback(), 0}); !bound)
      throw std::runtime_error(message(bound.failure()));
    asio::co_spawn(io_, server_.serve(), [this](std::exception_ptr) { served_.set_value(); });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    release();
    server_.stop();
    served_within(10s);
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return server_.local_endpoint().port(); }
  void stop() { server_.stop(); }
  bool served_within(std::chrono::milliseconds limit) { return served_future_.wait_for(limit) == std::future_status::ready; }

  bool slow_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return slow_started_ >= count; });
  }
  bool holds_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds_started_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }
  bool admissions_started(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return admissions_ >= count; });
  }
  int admissions() {
    std::lock_guard lock(mutex_);
    return admissions_;
  }
  int gated_calls() {
    std::lock_guard lock(mutex_);
    return gated_calls_;
  }
  // The start handler's calls, as "body" or "error: ..." entries.
  std::vector<std::string> starts(std::size_t at_least = 0, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return starts_.size() >= at_least; });
    return starts_;
  }

 private:
  std::vector<Route> routes();
  // A route that admits its heads, as start does, by a fake caller field:
  // "friend" is let on, "slow-friend" once release() is called, "busy" finds
  // no lookup turn; anyone else is refused.
  Route gated_route();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::mutex mutex_;
  std::condition_variable changed_;
  int slow_started_ = 0;
  int holds_started_ = 0;
  int admissions_ = 0;
  int gated_calls_ = 0;
  bool released_ = false;
  std::promise<void> release_;
  std::shared_future<void> released_future_ = release_.get_future().share();
  std::vector<std::string> starts_;
  std::promise<void> served_;
  std::future<void> served_future_ = served_.get_future();
  ControlServer server_;
  std::vector<std::thread> threads_;
};

inline std::string get(std::string_view target, std::string_view version = "1.1", std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/" + std::string(version) +
         "\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

inline std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// A raw HTTP/1 request and the reply it gets, for table tests.
struct Http1Case {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

// A chunked POST of `count` chunks of `size` bytes each.
inline std::string chunked_post(std::string_view target, int count, std::size_t size) {
  std::string request = "POST " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::ostringstream chunk_size;
  chunk_size << std::hex << size << "\r\n";
  for (int i = 0; i < count; ++i) request += chunk_size.str() + std::string(size, 'b') + "\r\n";
  return request + "0\r\n\r\n";
}

// Every reply: its body length, an IMF-fixdate "date" and no "server".
inline void expect_framing(const WireReply& reply) {
  static const std::regex IMF_FIXDATE(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  ASSERT_TRUE(reply.header("content-length"));
  EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
  ASSERT_TRUE(reply.header("date"));
  EXPECT_TRUE(std::regex_match(*reply.header("date"), IMF_FIXDATE)) << *reply.header("date");
  EXPECT_FALSE(reply.header("server"));
}

inline void expect_text(const WireReply& reply, unsigned status, std::string_view body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  ASSERT_TRUE(reply.header("content-type"));
  EXPECT_EQ(*reply.header("content-type"), TEXT_PLAIN_UTF8);
  expect_framing(reply);
}

}  // namespace lumenwick::test
