// chat_bench [--quick] [TOKENS] [ROUNDS] [FOLDER]: generation speed on a chat model shaped like a real 0.5B one
// (24 layers, width 896, Q8_0, random weights), made here at start.
//
// In one run, alternating within each round:
//   - our worker (run_generation: rewrite pass, retrieval, prompt, the token loop with its events),
//   - a plain llama.cpp loop on the same prompt tokens, context size, threads and sampler chain,
//   - the same plain loop with greedy sampling alone (what the chain costs).
// Prints the median tokens per second of each and the ratios, then our time to first token split
// into its parts. Retrieval is the program's own over the built-in knowledge base, as the start-up
// wires it, on keywords alone (no embedding model is loaded here).
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "bench_result.h"
#include "app/modules.h"
#include "chat/chat_service.h"
#include "chat/generation.h"
#include "chat/llama_steps.h"
#include "language_models.h"
#include "models/app_state.h"
#include "models/llama_backend.h"
#include "models/model_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace vestrion;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSeed = 42;

// Events are serialised as the shell would and dropped; nothing else is needed.
class BenchShell : public Shell {
 public:
  explicit BenchShell(fs::path data) : Shell(make_system_env()), data_(std::move(data)) {}
  void emit(const std::string& event, const json& payload) override { bytes_ += (event + payload.dump()).size(); }
  Result<fs::path> base_dir(BaseDir) override { return data_; }
  void post_to_main(std::function<void()> fn) override { fn(); }

 private:
  fs::path data_;
  size_t bytes_ = 0;
};

// Stamps the steps of one generation.
class Stamps : public GenerationProbe {
 public:
  void reached(GenerationStep step) override { at[step] = Clock::now(); }
  void prompt_tokenized(const std::vector<llama_token>& t) override { tokens = t; }
  void loop_ended(uint32_t n) override { sampled = n; }
  double ms(GenerationStep from, GenerationStep to) const {
    return std::chrono::duration<double, std::milli>(at.at(to) - at.at(from)).count();
  }

  std::map<GenerationStep, Clock::time_point> at;
  std::vector<llama_token> tokens;
  uint32_t sampled = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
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

llama_context* plain_context(llama_model* model, uint32_t n_ctx) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = n_ctx;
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

// Tokens per second of a plain loop after the prompt: sample, render and decode each token.
double plain_loop(llama_model* model, const std::vector<uint8_t>& state, const std::vector<llama_token>& prompt,
                  uint32_t n_ctx, uint32_t tokens, bool greedy_only) {
  llama_context* ctx = plain_context(model, n_ctx);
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
  params.nthread = 4;
  if (llama_model_quantize(f16.c_str(), q8.c_str(), &params) != 0) {
    std::fprintf(stderr, "quantize failed\n");
    std::exit(1);
  }
  fs::remove(f16);
  std::printf(", Q8_0 in %.1f s (%.0f MB)\n", seconds_since(start), fs::file_size(q8) / 1e6);
  return q8;
}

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
  app.store().manage(std::make_shared<AppState>());
  Stamps stamps;
  ChatDependencies dependencies = chat_dependencies(app);
  dependencies.probe = &stamps;
  register_chat_service(app, std::move(dependencies));
  llama_model* model = llama_model_load_from_file(model_file.c_str(), llama_model_default_params());
  if (!model) return 1;
  *model_slot(app).lock() = llama_model_ptr(model);

  const GenerateRequest request{
      .messages = {{"user", "Привет! Хочу начать вести бюджет."},
                   {"assistant", "Отличная мысль. Расскажите, какой у вас доход и основные траты?"},
                   {"user", "Зарплата 80 000 рублей, аренда 30 000. Как распределить остальное?"}},
      .max_tokens = tokens,
      .seed = kSeed,
      .assistant_id = "budget",
  };
  std::printf("%u tokens per run, %d rounds, llama.cpp's default threads (%d)\n", tokens, rounds,
              llama_context_default_params().n_threads);

  // One unmeasured generation first: the first pass over the weights and buffers pays for faults.
  GenerateRequest warm_up = request;
  warm_up.max_tokens = 8;
  if (auto reply = run_generation(app, chat_service(app), warm_up, GenerationTicket{}); !reply) {
    std::fprintf(stderr, "generation failed: %s\n", reply.error().c_str());
    return 1;
  }

  std::vector<double> ours, plain, greedy, ours_to_plain, plain_to_greedy, rewrite, retrieval, prompt, first, total;
  uint32_t n_prompt = 0, n_ctx = 0;
  std::vector<uint8_t> state;
  for (int round = 0; round < rounds; ++round) {
    stamps = Stamps();
    const auto start = Clock::now();
    auto reply = run_generation(app, chat_service(app), request, GenerationTicket{});
    if (!reply) {
      std::fprintf(stderr, "generation failed: %s\n", reply.error().c_str());
      return 1;
    }
    using S = GenerationStep;
    ours.push_back(stamps.sampled / (stamps.ms(S::PromptDecoded, S::Finished) / 1000));
    rewrite.push_back(stamps.ms(S::SlotTaken, S::QueryRewritten));
    retrieval.push_back(stamps.ms(S::QueryRewritten, S::ContextRetrieved));
    prompt.push_back(stamps.ms(S::ContextRetrieved, S::PromptDecoded));
    first.push_back(stamps.ms(S::PromptDecoded, S::FirstToken));
    total.push_back(std::chrono::duration<double, std::milli>(stamps.at[S::FirstToken] - start).count());
    n_prompt = static_cast<uint32_t>(stamps.tokens.size());
    n_ctx = *context_size(tokens, n_prompt);

    auto slot = model_slot(app).lock();
    if (state.empty()) state = prompt_state(slot->get(), stamps.tokens, n_ctx);
    plain.push_back(plain_loop(slot->get(), state, stamps.tokens, n_ctx, stamps.sampled, false));
    greedy.push_back(plain_loop(slot->get(), state, stamps.tokens, n_ctx, stamps.sampled, true));
    ours_to_plain.push_back(ours.back() / plain.back());
    plain_to_greedy.push_back(plain.back() / greedy.back());
    std::printf("round %d: ours %.1f tok/s, plain %.1f, greedy-only %.1f (%u tokens sampled)\n", round + 1,
                ours.back(), plain.back(), greedy.back(), stamps.sampled);
    std::fflush(stdout);
  }

  std::printf("\nprompt %u tokens, context %u\n", n_prompt, n_ctx);
  std::printf("token loop, median tok/s: ours %.1f | plain llama.cpp %.1f | greedy-only %.1f\n", median(ours),
              median(plain), median(greedy));
  // Ratios within a round first: neighbours in time share the machine's state of the moment.
  std::printf("ratio ours / plain, median of rounds: %.3f (target >= 0.98)\n", median(ours_to_plain));
  std::printf("ratio plain / greedy-only, median of rounds: %.3f (the sampler chain costs %.1f %%)\n",
              median(plain_to_greedy), 100.0 * (1.0 - median(plain_to_greedy)));
  std::printf("time to first token, median ms: %.0f = rewrite pass %.0f + retrieval (keywords) %.1f + prompt "
              "decode %.0f + first token %.1f (+ model check and lock)\n",
              median(total), median(rewrite), median(retrieval), median(prompt), median(first));
  using vestrion::bench::print_result;
  print_result("chat.token_loop", "tokens per second of our generation loop beside a plain llama.cpp loop",
               {median(ours), "tok/s"}, vestrion::bench::Figure{median(plain), "tok/s"}, ">=0.98",
               median(ours_to_plain));
  print_result("chat.first_token", "time to first token: rewrite pass, retrieval, prompt decode, first token",
               {median(total) / 1000, "s"}, std::nullopt, "");
  fs::remove_all(folder);
  return 0;
}
