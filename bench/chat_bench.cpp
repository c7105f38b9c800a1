// chat_bench [--quick] [TOKENS] [ROUNDS] [FOLDER]: generation speed on a chat model shaped like a real 0.5B one
// (24 layers, width 896, Q8_0, random weights), made here at start.
//
// In one run, alternating within each round:
//   - our worker (run_generation: rewrite pass, retrieval, prompt, the token loop with its events),
//   - a plain llama.cpp loop on the same prompt tokens, context size, threads and sampler chain, on
//     ggml's own threads (no pool of its own),
//   - the same plain loop with greedy sampling alone (what the chain costs),
//   - a plain llama.cpp decode of the same prompt and the first token (our time to first token's
//     baseline).
// Then the time from a stop to the call's answer in each phase (the rewrite pass, the prompt
// decode, the token loop), and llama.cpp's own llama-bench on the same model, threads and cores
// (built from the same source and flags by scripts/build-llama-bench.sh on first use): generation
// at the depth of our prompt, and prompt decode. Everything runs on the cores this process may use:
// run it under taskset to measure a smaller machine. Retrieval is the program's own over the
// built-in knowledge base, as the start-up wires it, on keywords alone (no embedding model here).
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "bench_result.h"
#include "app/modules.h"
#include "chat/chat_service.h"
#include "chat/generation.h"
#include "chat/llama_steps.h"
#include "language_models.h"
#include "models/app_state.h"
#include "models/compute_threads.h"
#include "models/llama_backend.h"
#include "models/model_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace vestrion;
using Clock = std::chrono::steady_clock;
using S = GenerationStep;

constexpr uint32_t kSeed = 42;

// Events are serialised as the shell would and dropped; nothing else is needed.
class BenchShell : public Shell {
 public:
  explicit BenchShell(fs::path data) : Shell(make_system_env()), data_(std::move(data)) {}
  void emit(const std::string& event, const json& payload) override { bytes_ += (event + payload.dump()).size(); }
  Result<fs::path> base_dir(BaseDir) override { return data_; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool on_window_thread() const override { return true; }

 private:
  fs::path data_;
  size_t bytes_ = 0;
};

// Stamps the steps of one generation; read by other threads while it runs.
class Stamps : public GenerationProbe {
 public:
  void reached(GenerationStep step) override {
    std::lock_guard lock(mu_);
    at_[step] = Clock::now();
  }
  void decoding(DecodePhase phase) override {
    std::lock_guard lock(mu_);
    ++decodes_[phase];
  }
  void prompt_tokenized(const std::vector<llama_token>& t) override {
    std::lock_guard lock(mu_);
    tokens_ = t;
  }
  void loop_ended(uint32_t n) override {
    std::lock_guard lock(mu_);
    sampled_ = n;
  }

  void reset() {
    std::lock_guard lock(mu_);
    at_.clear();
    decodes_.clear();
    tokens_.clear();
    sampled_ = 0;
  }
  bool has(GenerationStep step) {
    std::lock_guard lock(mu_);
    return at_.count(step) != 0;
  }
  int decodes(DecodePhase phase) {
    std::lock_guard lock(mu_);
    return decodes_[phase];
  }
  Clock::time_point at(GenerationStep step) {
    std::lock_guard lock(mu_);
    return at_.at(step);
  }
  double ms(GenerationStep from, GenerationStep to) {
    return std::chrono::duration<double, std::milli>(at(to) - at(from)).count();
  }
  std::vector<llama_token> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  uint32_t sampled() {
    std::lock_guard lock(mu_);
    return sampled_;
  }

 private:
  std::mutex mu_;
  std::map<GenerationStep, Clock::time_point> at_;
  std::map<DecodePhase, int> decodes_;
  std::vector<llama_token> tokens_;
  uint32_t sampled_ = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same chain as build_sampler_chain with a seed, made from llama.cpp's own constructors.
llama_sampler* plain_chain(const llama_model* model, bool greedy_only) {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  llama_sampler* chain = llama_sampler_chain_init(params);
  if (greedy_only) {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return chain;
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const char* breakers[] = {"\n"};
  llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 256, 1.1f, 0.0f, 0.0f));
  llama_sampler_chain_add(chain, llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2, llama_model_n_ctx_train(model), breakers, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7f));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(kSeed));
  return chain;
}

// llama.cpp as a plain program uses it: the whole prompt in one call, ggml's own threads.
llama_context* plain_context(llama_model* model, uint32_t n_ctx) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = n_ctx;
  params.n_threads = params.n_threads_batch = compute_threads();
  return llama_init_from_model(model, params);
}

void fill(llama_batch& batch, const llama_token* tokens, int32_t n, int32_t first_pos, bool last_logits) {
  for (int32_t i = 0; i < n; ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = first_pos + i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = last_logits && i + 1 == n;
  }
  batch.n_tokens = n;
}

void decode_or_die(llama_context* ctx, const llama_batch& batch) {
  if (llama_decode(ctx, batch) != 0) {
    std::fprintf(stderr, "decode failed\n");
    std::exit(1);
  }
}

// The cache of every prompt token but the last, decoded once: each plain run restores it and decodes
// the last token itself, so that the runs do not pay for the long prompt again.
std::vector<uint8_t> prompt_state(llama_model* model, const std::vector<llama_token>& prompt, uint32_t n_ctx) {
  llama_context* ctx = plain_context(model, n_ctx);
  llama_batch batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
  fill(batch, prompt.data(), static_cast<int32_t>(prompt.size()) - 1, 0, false);
  decode_or_die(ctx, batch);
  std::vector<uint8_t> state(llama_state_get_size(ctx));
  state.resize(llama_state_get_data(ctx, state.data(), state.size()));
  llama_batch_free(batch);
  llama_free(ctx);
  return state;
}

// Tokens per second of a plain loop after the prompt: sample, render and decode each token; on
// ggml's own threads, or on a pool of them kept for the context (what our worker does).
double plain_loop(llama_model* model, const std::vector<uint8_t>& state, const std::vector<llama_token>& prompt,
                  uint32_t n_ctx, uint32_t tokens, bool greedy_only, bool own_pool = false) {
  llama_context* ctx = plain_context(model, n_ctx);
  std::optional<ComputePool> pool;
  if (own_pool) pool.emplace();
  if (pool) pool->attach(ctx);
  llama_batch batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
  llama_state_set_data(ctx, state.data(), state.size());
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  fill(batch, &prompt.back(), 1, n_prompt - 1, true);
  decode_or_die(ctx, batch);
  llama_sampler* chain = plain_chain(model, greedy_only);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  char piece[256];
  int32_t pos = n_prompt;
  uint32_t n = 0;
  const auto start = Clock::now();
  for (; n < tokens; ++n, ++pos) {
    const llama_token token = llama_sampler_sample(chain, ctx, 0);
    if (llama_vocab_is_eog(vocab, token)) {
      ++n;
      break;
    }
    (void)llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
    fill(batch, &token, 1, pos, true);
    decode_or_die(ctx, batch);
  }
  const double rate = n / seconds_since(start);
  llama_sampler_free(chain);
  llama_batch_free(batch);
  llama_free(ctx);
  return rate;
}

// Milliseconds from a fresh context to the first sampled token of the prompt, decoded in one call.
double plain_first_token_ms(llama_model* model, const std::vector<llama_token>& prompt, uint32_t n_ctx) {
  const auto start = Clock::now();
  llama_context* ctx = plain_context(model, n_ctx);
  llama_batch batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
  fill(batch, prompt.data(), static_cast<int32_t>(prompt.size()), 0, true);
  decode_or_die(ctx, batch);
  llama_sampler* chain = plain_chain(model, false);
  (void)llama_sampler_sample(chain, ctx, -1);
  const double ms = seconds_since(start) * 1000;
  llama_sampler_free(chain);
  llama_batch_free(batch);
  llama_free(ctx);
  return ms;
}

fs::path make_model(const fs::path& folder) {
  const fs::path f16 = folder / "chat-0.5b-f16.gguf";
  const fs::path q8 = folder / "model-s.gguf";
  test_models::ChatModelShape shape;
  shape.n_layer = 24;
  shape.n_embd = 896;
  shape.n_head = 14;
  shape.n_head_kv = 2;
  shape.n_ff = 4864;
  shape.n_ctx_train = 32768;
  auto start = Clock::now();
  test_models::write_chat_model(fs::path(VESTRION_LLAMA_VOCAB_DIR) / "ggml-vocab-qwen2.gguf", f16, 7, shape);
  std::printf("model: 0.5B-shaped qwen2 written in %.1f s", seconds_since(start));
  start = Clock::now();
  llama_model_quantize_params params = llama_model_quantize_default_params();
  params.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
  params.nthread = compute_threads();
  if (llama_model_quantize(f16.c_str(), q8.c_str(), &params) != 0) {
    std::fprintf(stderr, "quantize failed\n");
    std::exit(1);
  }
  fs::remove(f16);
  std::printf(", Q8_0 in %.1f s (%.0f MB)\n", seconds_since(start), fs::file_size(q8) / 1e6);
  return q8;
}

// The last line a shell command printed, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command, bool last_line_only) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  if (!last_line_only) return out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// llama-bench's mean tokens per second for one test (its JSON lines output), or nothing.
std::optional<double> llama_bench_rate(const std::string& program, const fs::path& model, const std::string& test,
                                       int repetitions) {
  const std::string command = program + " -m '" + model.string() + "' -t " + std::to_string(compute_threads()) +
                              " -ngl 0 -r " + std::to_string(repetitions) + " -o jsonl " + test + " 2>/dev/null";
  const auto out = command_output(command, false);
  if (!out) return std::nullopt;
  for (size_t from = 0; from < out->size();) {
    const size_t end = std::min(out->find('\n', from), out->size());
    const auto line = nlohmann::json::parse(out->substr(from, end - from), nullptr, false);
    if (line.is_object() && line.contains("avg_ts")) return line["avg_ts"].get<double>();
    from = end + 1;
  }
  return std::nullopt;
}

// One stopped generation: the phase it was stopped in, and the seconds from the stop to its answer.
struct StopRun {
  double latency_s = NAN;
  bool in_phase = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vestrion::bench::take_quick_flag(argc, argv);
  const uint32_t tokens = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : quick ? 48 : 128;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : quick ? 2 : 5;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("chat-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  if (!init_llama_backend()) return 1;

  const fs::path model_file = make_model(folder);
  BenchShell app(folder / "data");
  auto state = std::make_shared<AppState>();
  app.store().manage(state);
  Stamps stamps;
  ChatDependencies dependencies = chat_dependencies(app);
  dependencies.probe = &stamps;
  register_chat_service(app, std::move(dependencies));
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;  // as the program loads it without a GPU, and llama-bench -ngl 0
  llama_model* model = llama_model_load_from_file(model_file.c_str(), model_params);
  if (!model) return 1;
  *PoisonGuard(model_slot(app)) = llama_model_ptr(model);

  const GenerateRequest request{
      .messages = {{"user", "Привет! Хочу начать вести бюджет."},
                   {"assistant", "Отличная мысль. Расскажите, какой у вас доход и основные траты?"},
                   {"user", "Зарплата 80 000 рублей, аренда 30 000. Как распределить остальное?"}},
      .max_tokens = tokens,
      .seed = kSeed,
      .assistant_id = "budget",
  };
  std::printf("%u tokens per run, %d rounds, %d threads (llama.cpp's default %d)\n", tokens, rounds, compute_threads(),
              llama_context_default_params().n_threads);

  // One unmeasured generation first: the first pass over the weights and buffers pays for faults.
  GenerateRequest warm_up = request;
  warm_up.max_tokens = 8;
  if (auto reply = run_generation(app, chat_service(app), warm_up, GenerationTicket::take(app)); !reply) {
    std::fprintf(stderr, "generation failed: %s\n", reply.error().c_str());
    return 1;
  }

  std::vector<double> ours, plain, pooled, greedy, ours_to_plain, pooled_to_plain, plain_to_greedy, rewrite, retrieval,
      prompt, first, total;
  std::vector<double> plain_first, ttft_ratio, prompt_rate;
  uint32_t n_prompt = 0, n_ctx = 0;
  std::vector<llama_token> prompt_tokens;
  std::vector<uint8_t> cache;
  for (int round = 0; round < rounds; ++round) {
    stamps.reset();
    const auto start = Clock::now();
    auto reply = run_generation(app, chat_service(app), request, GenerationTicket::take(app));
    if (!reply) {
      std::fprintf(stderr, "generation failed: %s\n", reply.error().c_str());
      return 1;
    }
    ours.push_back(stamps.sampled() / (stamps.ms(S::PromptDecoded, S::Finished) / 1000));
    rewrite.push_back(stamps.ms(S::SlotTaken, S::QueryRewritten));
    retrieval.push_back(stamps.ms(S::QueryRewritten, S::ContextRetrieved));
    prompt.push_back(stamps.ms(S::ContextRetrieved, S::PromptDecoded));
    first.push_back(stamps.ms(S::PromptDecoded, S::FirstToken));
    total.push_back(ms_between(start, stamps.at(S::FirstToken)));
    prompt_tokens = stamps.tokens();
    n_prompt = static_cast<uint32_t>(prompt_tokens.size());
    prompt_rate.push_back(n_prompt / (prompt.back() / 1000));
    n_ctx = context_size(tokens, n_prompt, context_limit(model));

    PoisonGuard slot(model_slot(app));
    if (cache.empty()) cache = prompt_state(slot->get(), prompt_tokens, n_ctx);
    plain.push_back(plain_loop(slot->get(), cache, prompt_tokens, n_ctx, stamps.sampled(), false));
    pooled.push_back(plain_loop(slot->get(), cache, prompt_tokens, n_ctx, stamps.sampled(), false, true));
    greedy.push_back(plain_loop(slot->get(), cache, prompt_tokens, n_ctx, stamps.sampled(), true));
    plain_first.push_back(plain_first_token_ms(slot->get(), prompt_tokens, n_ctx));
    ours_to_plain.push_back(ours.back() / plain.back());
    pooled_to_plain.push_back(pooled.back() / plain.back());
    plain_to_greedy.push_back(plain.back() / greedy.back());
    ttft_ratio.push_back(total.back() / plain_first.back());
    std::printf("round %d: ours %.1f tok/s, plain %.1f, plain with a pool %.1f, greedy-only %.1f (%u tokens sampled); "
                "first token %.0f ms, plain prompt decode and first token %.0f ms\n",
                round + 1, ours.back(), plain.back(), pooled.back(), greedy.back(), stamps.sampled(), total.back(),
                plain_first.back());
    std::fflush(stdout);
  }

  std::printf("\nprompt %u tokens, context %u\n", n_prompt, n_ctx);
  std::printf("token loop, median tok/s: ours %.1f | plain llama.cpp %.1f | plain with a pool %.1f | greedy-only %.1f\n",
              median(ours), median(plain), median(pooled), median(greedy));
  // Ratios within a round first: neighbours in time share the machine's state of the moment.
  std::printf("ratio ours / plain, median of rounds: %.3f (target >= 0.98)\n", median(ours_to_plain));
  std::printf("ratio plain / greedy-only, median of rounds: %.3f (the sampler chain costs %.1f %%)\n",
              median(plain_to_greedy), 100.0 * (1.0 - median(plain_to_greedy)));
  std::printf("time to first token, median ms: %.0f = rewrite pass %.0f + retrieval (keywords) %.1f + prompt "
              "decode %.0f + first token %.1f (+ model check and lock); plain prompt decode and first token %.0f\n",
              median(total), median(rewrite), median(retrieval), median(prompt), median(first), median(plain_first));
  std::fflush(stdout);

  // Stops: a canceller waits until the phase is under way (its second decode has begun, or the
  // first token is out), lets a moment pass so that the stop lands inside a decode, stops every
  // generation and notes the time; the latency ends when run_generation returns.
  struct Phase {
    const char* name;
    std::function<bool()> under_way;
    double delay_ms;
    std::function<bool()> stopped_inside;  // asked after the call: did the stop land in the phase
  };
  const std::vector<Phase> phases = {
      {"rewrite", [&] { return stamps.decodes(DecodePhase::Rewrite) >= 2; }, 5,
       [&] { return !stamps.has(S::QueryRewritten); }},
      {"prompt", [&] { return stamps.decodes(DecodePhase::Prompt) >= 2; }, 50,
       [&] { return !stamps.has(S::PromptDecoded); }},
      {"tokens", [&] { return stamps.has(S::FirstToken); }, 100,
       [&] { return stamps.has(S::FirstToken) && stamps.sampled() < tokens; }},
  };
  const int stop_rounds = quick ? 2 : 5;
  std::map<std::string, std::vector<double>> latencies;
  for (const Phase& phase : phases) {
    int missed = 0;
    for (int round = 0; round < stop_rounds; ++round) {
      stamps.reset();
      std::atomic<bool> done{false};
      Clock::time_point stop_at;
      std::thread canceller([&] {
        while (!phase.under_way() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase.delay_ms));
        stop_at = Clock::now();
        state->cancel_generations();
      });
      auto reply = run_generation(app, chat_service(app), request, GenerationTicket::take(app));
      const auto answered = Clock::now();
      done = true;
      canceller.join();
      if (!reply) {
        std::fprintf(stderr, "stopped generation failed: %s\n", reply.error().c_str());
        return 1;
      }
      if (!phase.stopped_inside() || stop_at > answered) {
        ++missed;
        continue;
      }
      latencies[phase.name].push_back(ms_between(stop_at, answered) / 1000);
    }
    std::printf("stop in the %s phase: %zu measured, %d landed elsewhere; median %.3f s\n", phase.name,
                latencies[phase.name].size(), missed, median(latencies[phase.name]));
  }

  // llama.cpp's own benchmark on the same model file, threads and cores.
  std::optional<double> bench_tg, bench_pp;
  const auto program = command_output("bash '" VESTRION_SOURCE_DIR "/scripts/build-llama-bench.sh' 2>&1", true);
  if (program && fs::exists(*program)) {
    const int reps = quick ? 2 : 5;
    bench_tg = llama_bench_rate(*program, model_file,
                                "-p 0 -n " + std::to_string(tokens) + " -d " + std::to_string(n_prompt), reps);
    bench_pp = llama_bench_rate(*program, model_file, "-n 0 -p " + std::to_string(n_prompt), reps);
    std::printf("llama-bench: tg%u at depth %u %.1f tok/s, pp%u %.1f tok/s\n", tokens, n_prompt,
                bench_tg.value_or(NAN), n_prompt, bench_pp.value_or(NAN));
  } else {
    std::printf("llama-bench: not available (scripts/build-llama-bench.sh failed)\n");
  }

  using vestrion::bench::Figure;
  using vestrion::bench::print_result;
  print_result("chat.token_loop",
               "tokens per second of our generation loop beside a plain llama.cpp loop (same prompt, context, "
               "threads and chain, ggml's own threads)",
               {median(ours), "tok/s"}, Figure{median(plain), "tok/s"}, ">=0.98", median(ours_to_plain));
  print_result("chat.threadpool",
               "tokens per second of the plain loop on a thread pool kept for its context beside the same loop on "
               "ggml's own threads (same threads)",
               {median(pooled), "tok/s"}, Figure{median(plain), "tok/s"}, ">=1", median(pooled_to_plain));
  print_result("chat.first_token", "time to first token: rewrite pass, retrieval, prompt decode, first token",
               {median(total) / 1000, "s"}, std::nullopt, "");
  print_result("chat.ttft",
               "time to first token beside a plain llama.cpp decode of the same prompt and its first token "
               "(same threads, one call)",
               {median(total) / 1000, "s"}, Figure{median(plain_first) / 1000, "s"}, "<=1.5", median(ttft_ratio));
  for (const char* name : {"rewrite", "prompt", "tokens"}) {
    const auto& measured = latencies[name];
    print_result(std::string("chat.stop_latency.") + name,
                 std::string("seconds from a stop during the ") + name + " phase to the call's answer (" +
                     std::to_string(measured.size()) + " stops, median)",
                 {measured.empty() ? NAN : median(measured), "s"}, std::nullopt, "<=0.3");
  }
  if (bench_tg) {
    print_result("chat.tokens_vs_llama_bench",
                 "tokens per second of our loop beside llama.cpp's llama-bench tg" + std::to_string(tokens) +
                     " at depth " + std::to_string(n_prompt) + " (same model, threads, cores)",
                 {median(ours), "tok/s"}, Figure{*bench_tg, "tok/s"}, ">=0.9");
  }
  if (bench_pp) {
    print_result("chat.prompt_vs_llama_bench",
                 "prompt decode tokens per second (ours: tokenising, context, decode) beside llama-bench pp" +
                     std::to_string(n_prompt) + " (same model, threads, cores)",
                 {median(prompt_rate), "tok/s"}, Figure{*bench_pp, "tok/s"}, ">=0.8");
  }
  fs::remove_all(folder);
  return 0;
}
