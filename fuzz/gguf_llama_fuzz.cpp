// libFuzzer target: whatever the GGUF pre-check accepts, llama.cpp must load without ending the
// process. An accepted input is handed to llama_model_load_from_file as the head of a file whose
// tensor data follows (a hole; the load allocates no tensor data), then its vocabulary tokenises
// and prints a few texts. A crash here is a gap in the pre-check. llama.cpp itself is not
// instrumented: the findings are aborts and crashes, and coverage guides through the pre-check.
#include <llama.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models/gguf_check.h"

namespace {

constexpr uint64_t kDataHole = uint64_t{1} << 32;

void exercise_vocabulary(const llama_vocab* vocab) {
  for (const std::string text : {"Привет, как сэкономить 1000 ₽?", "<|im_start|>user\n\t x<|im_end|>", "\xff\xfe a"}) {
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, true);
    for (int i = 0; i < n; ++i) {
      char piece[256];
      llama_token_to_piece(vocab, tokens[i], piece, sizeof piece, 0, true);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (!vestrion::check_gguf_head(head, size + kDataHole, {512})) return 0;

  static const int fd = memfd_create("gguf-llama-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd, static_cast<off_t>(size + kDataHole)) != 0) {
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  params.no_alloc = true;                   // shapes and buffers worked out, no tensor data read
  params.load_mode = LLAMA_LOAD_MODE_NONE;  // llama.cpp asserts that such a load maps nothing
  if (llama_model* model = llama_model_load_from_file(path.c_str(), params)) {
    exercise_vocabulary(llama_model_get_vocab(model));
    llama_model_free(model);
  }
  return 0;
}
