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
  void decoding(DecodePhase phase) override {
    std::function<void(DecodePhase, int)> hook;
    int count = 0;
    {
      std::lock_guard lock(mu_);
      count = ++decodes_[phase == DecodePhase::Rewrite ? 0 : 1];
      hook = on_decode;
    }
    if (hook) hook(phase, count);
  }
  // How many decodes of the phase have begun.
  int decodes(DecodePhase phase) {
    std::lock_guard lock(mu_);
    return decodes_[phase == DecodePhase::Rewrite ? 0 : 1];
  }
  void prompt_tokenized(const std::vector<llama_token>& tokens) override {
    std::lock_guard lock(mu_);
    prompts_.push_back(tokens);
  }
  void loop_ended(uint32_t tokens_sampled) override {
    std::lock_guard lock(mu_);
    sampled_ = tokens_sampled;
  }
  // Tokens the last finished token loop sampled.
  uint32_t sampled() {
    std::lock_guard lock(mu_);
    return sampled_;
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
  // Called right before a decode of the phase, with how many of its decodes have begun (this one
  // included); set before the first call.
  std::function<void(DecodePhase, int)> on_decode;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GenerationStep> steps_;
  std::vector<std::vector<llama_token>> prompts_;
  int decodes_[2] = {0, 0};
  uint32_t sampled_ = 0;
};

}  // namespace vestrion::testing
