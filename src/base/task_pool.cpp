#include "base/task_pool.h"

#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/thread_name.h"

namespace vestrion {
namespace {

// Idle pool threads wait this long for new work before they end.
constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

}  // namespace

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads) {}

uint64_t BlockingPool::next_id() {
  MutexLock lock(mu_);
  return ++ids_;
}

Error BlockingPool::join_error(uint64_t id, const std::string& what) {
  return err("join error: task " + std::to_string(id) + " panicked with message \"" + what + "\"");
}

Status BlockingPool::spawn(std::function<void()> job) {
  MutexLock lock(mu_);
  // Idle threads beyond the jobs already waiting, and beyond the jobs whose callers are still
  // starting a thread for them, will take this one; otherwise start a thread first, so that a
  // refused thread leaves the queue exactly as it was. A thread started for another job may go
  // idle before that job is queued: it is that job's thread, not a free one.
  if (idle_ <= queue_.size() + starting_ && threads_ < max_threads_) {
    ++threads_;
    ++starting_;
    lock.unlock();
    try {
      std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
    } catch (const std::system_error& e) {
      lock.lock();
      --starting_;
      --threads_;
      return err(os_error_text(e.code().value()));
    }
    lock.lock();
    --starting_;
  }
  queue_.push_back(std::move(job));
  cv_.notify_one();
  return {};
}

void BlockingPool::worker_loop() {
  name_this_thread("blocking-pool");
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + kIdleKeepAlive;
    while (queue_.empty()) {
      if (!cv_.wait_until(lock, deadline)) break;
    }
    --idle_;
    if (queue_.empty()) {
      --threads_;
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

AsyncRuntime::AsyncRuntime(size_t workers) {
  for (size_t i = 0; i < workers; ++i) std::thread([this] { worker_loop(); }).detach();
}

void AsyncRuntime::worker_loop() {
  name_this_thread("async-runtime");
  MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty()) cv_.wait(lock);
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

}  // namespace vestrion
