#include "models/llama_diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <llama.h>

namespace vestrion {
namespace {

std::atomic<bool> g_whole_log{false};

void log_to_stderr(ggml_log_level, const char* text, void*) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The level of the last message that was not a continuation: a continued line belongs to it.
std::atomic<ggml_log_level> g_last_level{GGML_LOG_LEVEL_NONE};

// Errors only: the program keeps no log, and llama.cpp says hundreds of lines about every load.
void log_errors_to_stderr(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_CONT) g_last_level.store(level, std::memory_order_relaxed);
  if (g_last_level.load(std::memory_order_relaxed) != GGML_LOG_LEVEL_ERROR) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void keep_whole_llama_log() { g_whole_log.store(true); }

void configure_llama_diagnostics() {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  llama_log_set(g_whole_log.load() ? &log_to_stderr : &log_errors_to_stderr, nullptr);
}

}  // namespace vestrion
