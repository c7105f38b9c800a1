// How many threads llama.cpp's CPU work uses, and a pool of them that lives as long as one llama
// context. ggml's default of four threads spins in its barrier on a machine with fewer cores, and
// without a pool of its own a context starts and joins its threads at every decode.
#pragma once

#include <ggml.h>
#include <llama.h>

#include <cstdint>

namespace vestrion {

inline constexpr int kMaxComputeThreads = 4;
// Below this many parameters a token's work is too small to split: the threads' barrier after every
// operation costs more than they save, many times over on a busy machine. The embedding model is
// this small, and so its vectors, computed in the background, leave the other cores to a chat.
inline constexpr uint64_t kSmallModelParams = 100'000'000;

// min(the CPUs this process may run on, 4), at least 1. The affinity mask counts, not the machine:
// taskset, a cgroup's cpuset or a container narrows it. Thread-safe.
int compute_threads();

// The threads for contexts of this model: compute_threads(), or 1 for a model below
// kSmallModelParams.
int compute_threads(const llama_model* model);

// llama.cpp context parameters with n_threads and n_threads_batch set to compute_threads(model).
llama_context_params compute_context_params(const llama_model* model);

// ggml's CPU thread pool of `threads` threads, made through the CPU backend module (loaded at run
// time); empty when that module or its pool is not there, and a context then uses ggml's own
// threads. Not copyable; frees the pool when destroyed, so it must outlive the contexts it serves.
class ComputePool {
 public:
  explicit ComputePool(int threads = compute_threads());
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Lets the context compute on this pool (prompt and tokens alike). No effect when empty.
  void attach(llama_context* ctx) const;

 private:
  ggml_threadpool* pool_ = nullptr;
};

}  // namespace vestrion
