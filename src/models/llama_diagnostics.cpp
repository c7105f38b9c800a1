#include "models/llama_diagnostics.h"

#include <cstdio>
#include <cstdlib>

#include <llama.h>

namespace vestrion {
namespace {

void log_to_stderr(ggml_log_level, const char* text, void*) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void configure_llama_diagnostics() {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  llama_log_set(&log_to_stderr, nullptr);
}

}  // namespace vestrion
