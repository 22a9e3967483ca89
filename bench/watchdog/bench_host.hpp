#pragma once
// What both watchdog benchmarks share: timing a loop of assessments on one run time.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "watchdog/watchdog.hpp"

namespace lumenwick::watchdog::bench {

// Mean wall time of one call of `work`, in microseconds, over `rounds` calls.
inline double per_call_us(int rounds, const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

inline std::string verdict_text(const Verdict& v) {
  if (std::holds_alternative<Pending>(v)) return "Pending";
  if (const auto* b = std::get_if<Bail>(&v)) return std::string(b->reason);
  return "Cleanup";
}

struct AssessmentTimes {
  double mean_us;
  double max_us;
};

// Mean and slowest time of one assessment, run back to back inside one coroutine;
// `before_each` (not timed) puts back what an assessment used up, and every verdict is checked.
inline AssessmentTimes per_assessment_times(WatchdogHost& host, WatchdogState& state, Trigger trigger, int rounds,
                                            std::string_view expected, const std::function<void()>& before_each = {}) {
  boost::asio::io_context io;
  std::chrono::steady_clock::duration spent{};
  std::chrono::steady_clock::duration slowest{};
  // A named closure: the coroutine refers to its captures until it ends.
  const auto loop = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      if (before_each) before_each();
      const auto start = std::chrono::steady_clock::now();
      const Verdict v = co_await assess(host, state, trigger);
      const auto took = std::chrono::steady_clock::now() - start;
      spent += took;
      slowest = std::max(slowest, took);
      if (verdict_text(v) != expected) {
        std::fprintf(stderr, "round %d gave %s, expected %.*s\n", i, verdict_text(v).c_str(),
                     static_cast<int>(expected.size()), expected.data());
        std::exit(1);
      }
    }
  };
  boost::asio::co_spawn(io, loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return {std::chrono::duration<double, std::micro>(spent).count() / rounds,
          std::chrono::duration<double, std::micro>(slowest).count()};
}

inline double per_assessment_us(WatchdogHost& host, WatchdogState& state, Trigger trigger, int rounds,
                                std::string_view expected, const std::function<void()>& before_each = {}) {
  return per_assessment_times(host, state, trigger, rounds, expected, before_each).mean_us;
}

inline void print_header(const char* reference) {
  std::printf("%-52s %14s %14s %8s\n", "scenario (verdict)", "us/assessment", reference, "ratio");
}
inline void print_row(const std::string& scenario, double us, double reference_us) {
  std::printf("%-52s %14.2f %14.2f %7.3fx\n", scenario.c_str(), us, reference_us, us / reference_us);
}

}  // namespace lumenwick::watchdog::bench
