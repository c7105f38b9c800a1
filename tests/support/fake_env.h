// The Env of in-process tests: every fact chosen by the test, nothing started, the fast exit
// counted instead of registered (the real one would turn a failing test program's exit into 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"

namespace vestrion::testing {

class FakeEnv : public Env {
 public:
  // A port on which nothing listens: a test that forgets to name its model server fails fast.
  static constexpr const char* kUnservedBaseUrl = "http://127.0.0.1:9/";

  uint64_t total_physical_memory() override { return memory_; }
  void set_total_physical_memory(uint64_t bytes) { memory_ = bytes; }

  std::string model_base_url() override {
    std::lock_guard lock(mu_);
    return base_url_;
  }
  void set_model_base_url(std::string url) {
    std::lock_guard lock(mu_);
    base_url_ = std::move(url);
  }

  // Records argv and answers with the launch answer (success unless the test set one).
  Status launch(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    launches_.push_back(argv);
    return launch_answer_;
  }
  void set_launch_answer(Status answer) {
    std::lock_guard lock(mu_);
    launch_answer_ = std::move(answer);
  }
  std::vector<std::vector<std::string>> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }

  Result<std::filesystem::path> executable_dir() override { return std::filesystem::path("/nonexistent/bin"); }
  Result<std::filesystem::path> user_data_dir() override { return std::filesystem::path("/nonexistent/data"); }

  bool software_gpu_counts() override { return software_gpu_counts_; }
  void set_software_gpu_counts(bool counts) { software_gpu_counts_ = counts; }

  void register_fast_exit() override { ++fast_exit_registrations_; }
  int fast_exit_registrations() const { return fast_exit_registrations_; }

 private:
  std::atomic<uint64_t> memory_{uint64_t{8} << 30};
  std::atomic<int> fast_exit_registrations_{0};
  std::atomic<bool> software_gpu_counts_{false};
  std::mutex mu_;
  std::string base_url_ = kUnservedBaseUrl;
  Status launch_answer_;
  std::vector<std::vector<std::string>> launches_;
};

}  // namespace vestrion::testing
