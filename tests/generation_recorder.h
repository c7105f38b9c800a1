#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "chat/chat_service.h"
#include "chat_test_support.h"

namespace vestrion::testing {

// Watches generations; every call comes from a worker's thread.
class GenerationRecorder : public GenerationProbe {
 public:
  void reached(GenerationStep step) override {
    std::function<void(GenerationStep, int)> hook;
    int count = 0;
    {
      std::lock_guard lock(mu_);
      steps_.push_back(step);
      for (GenerationStep s : steps_) count += s == step ? 1 : 0;
      hook = on_step;
      cv_.notify_all();
    }
    if (hook) hook(step, count);
  }
  void prompt_tokenized(const std::vector<llama_token>& tokens) override {
    std::lock_guard lock(mu_);
    prompts_.push_back(tokens);
  }
  std::vector<GenerationStep> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Waits until the step has been reached `count` times.
  bool wait_for(GenerationStep step, int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerationTimeout, [&] { return std::count(steps_.begin(), steps_.end(), step) >= count; });
  }
  std::vector<std::vector<llama_token>> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  // Called with the step and how often it has been reached so far; set before the first call.
  std::function<void(GenerationStep, int)> on_step;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GenerationStep> steps_;
  std::vector<std::vector<llama_token>> prompts_;
};

}  // namespace vestrion::testing
