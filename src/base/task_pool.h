// The pool for blocking work and the async runtime on which async commands run.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"

namespace vestrion {

// Threads started on demand and reused while idle, for long jobs (model load, downloads,
// generation, synthesis). Thread-safe. Made with std::make_shared: each thread owns the pool too,
// so a job may outlive whoever made it, and the pool ends with the last of them.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  explicit BlockingPool(size_t max_threads = 512);

  // Queues job. Fails with the system's error text when a needed thread cannot be started.
  Status spawn(std::function<void()> job);

  // Runs work on the pool and hands its result to done, on the pool thread. An exception escaping
  // work becomes the error "join error: task {id} panicked with message \"{what}\"".
  template <class T>
  Status spawn_blocking(std::function<Result<T>()> work, std::function<void(Result<T>)> done) {
    const uint64_t id = next_id();
    return spawn([id, work = std::move(work), done = std::move(done)]() mutable {
      std::string failure;
      try {
        done(work());
        return;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      done(join_error(id, failure));
    });
  }

  static Error join_error(uint64_t id, const std::string& what);

 private:
  void worker_loop();
  uint64_t next_id();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  const size_t max_threads_;
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t starting_ GUARDED_BY(mu_) = 0;  // threads being started for a job not queued yet
  uint64_t ids_ GUARDED_BY(mu_) = 0;
};

// A few worker threads that run short async tasks (reading an async command's arguments and
// handing its work to the blocking pool). Thread-safe.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(size_t workers);
  ~AsyncRuntime() = delete;
  void spawn(std::function<void()> task);

 private:
  void worker_loop();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
};

}  // namespace vestrion
