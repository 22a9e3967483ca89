#pragma once
// A task pool whose threads exist only while there is work: a task that finds
// no idle thread starts one (up to the pool's most), and a thread idle for the
// linger time ends. An idle service then holds no thread for rare work, and
// nothing wakes for it. An Asio executor, so that post and co_spawn reach it.
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/thread_start.hpp"

namespace lumenwick {

inline constexpr std::chrono::milliseconds POOL_LINGER{2000};

class OnDemandPool : public boost::asio::execution_context {
 public:
  class executor_type;

  // `start_thread` makes each thread (a name, a stack size); its failure is the
  // failure of the post that needed the thread, when no thread is left to take it.
  explicit OnDemandPool(std::size_t max_threads, ThreadStart start_thread = start_plain_thread,
                        std::chrono::milliseconds linger = POOL_LINGER);
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;
  // Drops the tasks that have not begun and waits for those running.
  ~OnDemandPool();

  executor_type get_executor() noexcept;
  std::size_t live_threads() const;

 private:
  class Task {
   public:
    template <class F>
    explicit Task(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}
    void operator()() { body_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Body final : Base {
      explicit Body(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> body_;
  };

  void post(Task task);
  void work();

  const std::size_t max_threads_;
  const ThreadStart start_thread_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a task came, or the pool ends
  std::condition_variable ended_;  // a thread ended
  std::deque<Task> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

class OnDemandPool::executor_type {
 public:
  explicit executor_type(OnDemandPool& pool) noexcept : pool_(&pool) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    pool_->post(Task(std::move(f)));
  }

  bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
  bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

 private:
  OnDemandPool* pool_;
};

inline OnDemandPool::executor_type OnDemandPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace lumenwick
