/*
 * Chooses how many CPU threads llama.cpp contexts use, from the process's affinity mask and the
 * model's size. It also wraps a ggml thread pool whose create and free functions are looked up in
 * the CPU backend module at each use.
 */
#include "models/compute_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <ggml-backend.h>
#include <ggml-cpu.h>

namespace vestrion {
namespace {

using PoolNew = decltype(&ggml_threadpool_new);
using PoolFree = decltype(&ggml_threadpool_free);

// The CPU module's functions, looked up at each use: the module is loaded once, with the backend.
template <class F>
F cpu_function(const char* name) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) return nullptr;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  if (reg == nullptr) return nullptr;
  return reinterpret_cast<F>(ggml_backend_reg_get_proc_address(reg, name));
}

}  // namespace

int compute_threads() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 reads the calling thread's mask, so 12 allowed CPUs clamp to 4. A failed call or a count
  // of 0 falls back to hardware_concurrency, which may itself be 0 and is raised to 1 by the
  // clamp.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, kMaxComputeThreads);
}

int compute_threads(const llama_model* model) {
  return llama_model_n_params(model) < kSmallModelParams ? 1 : compute_threads();
}

llama_context_params compute_context_params(const llama_model* model) {
  llama_context_params params = llama_context_default_params();
  params.n_threads = params.n_threads_batch = compute_threads(model);
  return params;
}

ComputePool::ComputePool(int threads) {
  const auto make = cpu_function<PoolNew>("ggml_threadpool_new");
  // Without the module's function, pool_ stays null and attach then does nothing.
  if (make == nullptr) return;
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  pool_ = make(&params);
}

ComputePool::~ComputePool() {
  if (pool_ == nullptr) return;
  if (const auto release = cpu_function<PoolFree>("ggml_threadpool_free")) release(pool_);
}

void ComputePool::attach(llama_context* ctx) const {
  // The same pool serves both the token work and the batch work.
  if (pool_ != nullptr && ctx != nullptr) llama_attach_threadpool(ctx, pool_, pool_);
}

}  // namespace vestrion
