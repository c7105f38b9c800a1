// libFuzzer target: whatever the GGUF pre-check accepts, llama.cpp must load and run without
// ending the process. An accepted input is the head of a model file whose tensor data (zeros, a
// hole in a memory file) follows; llama.cpp loads it, and when the weights are small it also
// decodes a few tokens (or embeds them), so that values which only trip a generation are met too.
// A crash here is a gap in the pre-check.
//
// Most inputs that libFuzzer's byte mutations make fail the pre-check early, so a structured
// mutator rewrites one metadata value at a time (through gguf.h) into a value that llama.cpp gives
// meaning to. llama.cpp itself is not instrumented: coverage guides through the pre-check, and the
// findings inside llama.cpp are its aborts and crashes.
#include <ggml.h>
#include <gguf.h>
#include <llama.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gguf/gguf_head_check.h"
#include "models/gpu_device.h"

// libFuzzer's own byte mutator, which the custom mutator falls back to whenever it cannot or
// should not make a structured change.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// A 4 GiB gap placed after the head. The pre-check is told the file is this much longer than the
// input, and the memory file is first extended by it.
constexpr uint64_t kDataHole = uint64_t{1} << 32;
// The tensor sizes must sum to at most 64 MiB for a model to be decoded; larger models are only
// loaded, without their data.
constexpr uint64_t kMaxRunBytes = uint64_t{64} << 20;  // weights small enough to decode with
// Caps the prompt at 16 tokens, well inside the 64-slot batch and the 64-token context used for
// chat models.
constexpr uint32_t kMaxTokens = 16;

// Lets unique_ptr free gguf contexts with gguf_free.
struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
// Lets unique_ptr free ggml contexts with ggml_free.
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

// ---- Running an accepted input ----

int model_file() {
  // A single memory file per process, created on the first call and reused for every input. If
  // creation fails the descriptor is -1, and write_model then aborts.
  static const int fd = memfd_create("gguf-llama-fuzz", MFD_CLOEXEC);
  return fd;
}

// llama.cpp and gguf open models by path, so the memory file is reached through its /proc/self/fd
// entry.
std::string model_path() { return "/proc/self/fd/" + std::to_string(model_file()); }

// Writes the head and sizes the file to end with the last tensor's data; returns that data's size.
uint64_t write_model(const uint8_t* data, size_t size) {
  // Truncating to 0 first drops the previous input's bytes. Any failure here ends the run, so no
  // input is ever tested against a stale or partial file.
  const int fd = model_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd, static_cast<off_t>(size + kDataHole)) != 0) {
    std::abort();
  }
  // Reads metadata only (no_alloc, no tensor context), giving the tensor table and the data
  // offset.
  GgufPtr meta(gguf_init_from_file(model_path().c_str(), {true, nullptr}));
  // kDataHole exceeds kMaxRunBytes, so the caller takes the load-only path.
  if (!meta) return kDataHole;  // llama.cpp will refuse it too
  // The file end is the furthest tensor end. For example, with data offset 4096 and tensors of
  // 1024 bytes at 0 and 2048 bytes at 1024, end is 7168 and weights is 3072.
  uint64_t end = gguf_get_data_offset(meta.get());
  uint64_t weights = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(meta.get()); ++i) {
    const uint64_t tensor_end = gguf_get_data_offset(meta.get()) + gguf_get_tensor_offset(meta.get(), i) +
                                gguf_get_tensor_size(meta.get(), i);
    end = std::max(end, tensor_end);
    weights += gguf_get_tensor_size(meta.get(), i);
  }
  // Resizes the file from size + hole to exactly end, shrinking or growing it, so the last
  // tensor's data ends at the end of the file.
  if (ftruncate(fd, static_cast<off_t>(end)) != 0) std::abort();
  return weights;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text) {
  // Allows 8 slots more than the text has bytes. If llama_tokenize needs more it returns a
  // negative count, and the resize below then leaves the vector empty.
  std::vector<llama_token> tokens(text.size() + 8);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, true);
  tokens.resize(static_cast<size_t>(std::max(n, 0)));
  // Turns each token back into text with special tokens rendered; the output is discarded, so only
  // the conversion itself is exercised.
  for (llama_token t : tokens) {
    char piece[256];
    llama_token_to_piece(vocab, t, piece, sizeof piece, 0, true);
  }
  // Cut after detokenizing, so every token produced is converted back to text but at most
  // kMaxTokens are decoded.
  if (tokens.size() > kMaxTokens) tokens.resize(kMaxTokens);
  return tokens;
}

// What the program does with a model: the chat model decodes a prompt and samples from its
// logits, the embedding model pools one vector.
void run_model(llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> tokens;
  // All three texts are tokenized: a chat-formatted Cyrillic prompt, a query text and a string of
  // raw bytes. Only the last result is kept for decoding.
  for (const char* text : {"<|im_start|>user\nПривет, как сэкономить 1000 ₽?<|im_end|>\n", "query: бюджет AAA", "\xff\xfe\t a\x01\x7f"}) {
    tokens = tokenize(vocab, text);
  }
  if (tokens.empty()) return;
  // If the key is absent the buffer stays empty and the model is treated as a chat model.
  char arch[64] = "";
  llama_model_meta_val_str(model, "general.architecture", arch, sizeof arch);
  // Any architecture containing "bert" counts as an embedding model, for example "nomic-bert" or
  // "jina-bert-v2".
  const bool embed = std::string_view(arch).find("bert") != std::string_view::npos;
  llama_context_params cp = llama_context_default_params();
  // A small context and a single thread keep each run short.
  cp.n_ctx = 64;
  cp.n_batch = 64;
  cp.n_threads = 1;
  cp.n_threads_batch = 1;
  if (embed) {
    // For embeddings the context is just the prompt's length, at most 16.
    cp.n_ctx = static_cast<uint32_t>(tokens.size());
    cp.embeddings = true;
    cp.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  }
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) return;
  // Room for 64 token ids (0 means ids rather than embeddings), with one sequence id per token.
  llama_batch batch = llama_batch_init(64, 0, 1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Mean pooling needs an output for every token, while sampling needs only the last token's
    // logits.
    batch.logits[i] = embed || i + 1 == tokens.size();
  }
  batch.n_tokens = static_cast<int32_t>(tokens.size());
  if (llama_decode(ctx, batch) == 0) {
    if (embed) {
      // Reads the pooled vector of sequence 0; the value is discarded.
      llama_get_embeddings_seq(ctx, 0);
    } else {
      llama_sampler* greedy = llama_sampler_init_greedy();
      // Index -1 samples from the last output row.
      const llama_token next = llama_sampler_sample(greedy, ctx, -1);
      llama_sampler_free(greedy);
      // Reuses the batch to decode the sampled token at the next position: a single step of
      // generation.
      batch.n_tokens = 1;
      batch.token[0] = next;
      batch.pos[0] = static_cast<llama_pos>(tokens.size());
      batch.logits[0] = true;
      llama_decode(ctx, batch);
    }
  }
  llama_batch_free(batch);
  llama_free(ctx);
}

// ---- The structured mutator ----

const char* const kStrings[] = {
    "qwen2", "bert", "llama", "gpt2", "t5", "rwkv", "plamo2", "none", "no_vocab", "qwen2", "default", "bogus",
    "yarn", "linear", "longrope", "", "<0x0A>", "[EMPTY_3]", "<|im_end|>", "!", "nomic-bert", "jina-bert-v2",
};

// Each suffix is joined to the model's architecture name to form a per-architecture hyperparameter
// key.
const char* const kArchSuffixes[] = {
    "block_count", "context_length", "embedding_length", "embedding_length_out", "feed_forward_length",
    "attention.head_count", "attention.head_count_kv", "attention.key_length", "attention.value_length",
    "attention.layer_norm_epsilon", "attention.layer_norm_rms_epsilon", "attention.causal", "rope.dimension_count",
    "rope.freq_base", "rope.scaling.type", "rope.scaling.factor", "rope.scaling.attn_factor",
    "rope.scaling.original_context_length", "pooling_type", "expert_count", "expert_used_count",
    "expert_group_count", "expert_group_used_count", "nextn_predict_layers", "attention.sliding_window",
    "vocab_size", "logit_scale", "attention.clamp_kqv",
};

// Tokenizer keys that set_any may give a value of any of its types.
const char* const kTokenizerKeys[] = {
    "tokenizer.ggml.model", "tokenizer.ggml.pre", "tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id",
    "tokenizer.ggml.eot_token_id", "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id",
    "tokenizer.ggml.seperator_token_id", "tokenizer.ggml.cls_token_id", "tokenizer.ggml.mask_token_id",
    "tokenizer.ggml.token_type_count", "tokenizer.ggml.add_bos_token", "tokenizer.ggml.add_eos_token",
    "tokenizer.ggml.add_sep_token", "tokenizer.ggml.add_space_prefix",
};

// Seeded from libFuzzer's seed, so one seed always gives the same edits.
class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  // Returns a value in [0, n). For n == 0 it returns 0 instead of taking a modulo by zero.
  uint32_t pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  // Four equally likely outcomes: one more, one less (0 wraps to 0xffffffff), a random 32-bit
  // value, or a boundary value from the table.
  uint32_t number(uint32_t current) {
    static const uint32_t kSpecial[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 32, 63, 64, 65, 128, 255, 256, 511, 512,
                                        513, 1024, 1025, 30522, 151643, 151935, 151936, 0x7fffffff, 0x80000000,
                                        0xffffffff};
    switch (pick(4)) {
      case 0: return current + 1;
      case 1: return current - 1;
      case 2: return static_cast<uint32_t>(rng_());
      default: return kSpecial[pick(std::size(kSpecial))];
    }
  }

  // One in three calls gives a value below 1 in steps of 0.001, scaled by 2^-40 to 2^39. The rest
  // pick from the table, which includes NaN, both infinities and a subnormal.
  float real() {
    static const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-6f, 1e-45f, 3e38f, NAN, INFINITY, -INFINITY, 10000.0f};
    return pick(3) == 0 ? std::ldexp(static_cast<float>(rng_() % 1000) / 1000.0f, static_cast<int>(pick(80)) - 40)
                        : kSpecial[pick(std::size(kSpecial))];
  }

  const char* text() { return kStrings[pick(std::size(kStrings))]; }

  // Of six choices, two set a u32 (the default covers 4 and 5). The others set a float, a string,
  // a bool, or a u32 array, whose length is 0 to 7 in one case out of four and 2 otherwise.
  void set_any(gguf_context* meta, const std::string& key) {
    switch (pick(6)) {
      case 0: gguf_set_val_f32(meta, key.c_str(), real()); break;
      case 1: gguf_set_val_str(meta, key.c_str(), text()); break;
      case 2: gguf_set_val_bool(meta, key.c_str(), pick(2) == 1); break;
      case 3: {
        std::vector<uint32_t> values(pick(4) == 0 ? pick(8) : 2);
        for (auto& v : values) v = number(4);
        gguf_set_arr_data(meta, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
        break;
      }
      default: gguf_set_val_u32(meta, key.c_str(), number(4)); break;
    }
  }

  // Changes one existing value, or sets a key that llama.cpp reads.
  void mutate(gguf_context* meta, ggml_context* tensors) {
    // Keys are built from general.architecture when it holds a string, and from "qwen2" otherwise.
    const int64_t n_kv = gguf_get_n_kv(meta);
    const int64_t arch_id = gguf_find_key(meta, "general.architecture");
    const std::string arch = arch_id >= 0 && gguf_get_kv_type(meta, arch_id) == GGUF_TYPE_STRING
                                 ? gguf_get_val_str(meta, arch_id) : "qwen2";
    // Cases 0 to 3 make targeted edits. Cases 4 to 7 fall through to change a randomly chosen
    // existing value.
    switch (pick(8)) {
      case 0: set_any(meta, arch + "." + kArchSuffixes[pick(std::size(kArchSuffixes))]); return;
      case 1: set_any(meta, kTokenizerKeys[pick(std::size(kTokenizerKeys))]); return;
      case 2: edit_tokens(meta); return;
      case 3: retype_tensor(meta, tensors); return;
      default: break;
    }
    if (n_kv == 0) return;
    const int64_t id = pick(static_cast<uint32_t>(n_kv));
    const std::string key = gguf_get_key(meta, id);
    // gguf.h asserts on a bad alignment and on setting an empty key (which a file may still hold);
    // byte mutations cover both.
    if (key == "general.alignment" || key.empty()) return;
    // Each value keeps its type (a bool is flipped, a u32 moves near its old value). Any other
    // type is replaced by a value of any type.
    switch (gguf_get_kv_type(meta, id)) {
      case GGUF_TYPE_UINT32: gguf_set_val_u32(meta, key.c_str(), number(gguf_get_val_u32(meta, id))); return;
      case GGUF_TYPE_FLOAT32: gguf_set_val_f32(meta, key.c_str(), real()); return;
      case GGUF_TYPE_BOOL: gguf_set_val_bool(meta, key.c_str(), !gguf_get_val_bool(meta, id)); return;
      case GGUF_TYPE_STRING: gguf_set_val_str(meta, key.c_str(), text()); return;
      case GGUF_TYPE_ARRAY: edit_array(meta, id, key); return;
      default: set_any(meta, key); return;
    }
  }

 private:
  // Works only on a non-empty string array of tokens.
  void edit_tokens(gguf_context* meta) {
    const int64_t id = gguf_find_key(meta, "tokenizer.ggml.tokens");
    if (id < 0 || gguf_get_kv_type(meta, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(meta, id) != GGUF_TYPE_STRING) return;
    const size_t n = gguf_get_arr_n(meta, id);
    if (n == 0) return;
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i) texts[i] = gguf_get_arr_str(meta, id, i);
    const size_t at = pick(static_cast<uint32_t>(n));
    // The chosen token becomes either a copy of another token, with or without an "x" suffix, or a
    // text from kStrings. This creates duplicates and special-looking entries.
    texts[at] = pick(2) ? texts[pick(static_cast<uint32_t>(n))] + (pick(2) ? "" : "x") : text();
    std::vector<const char*> items;
    for (const auto& t : texts) items.push_back(t.c_str());
    // One time in eight, the count written is reduced by 0 to 2.
    gguf_set_arr_str(meta, "tokenizer.ggml.tokens", items.data(), pick(8) == 0 ? items.size() - pick(3) : items.size());
  }

  // String arrays other than the token list are left unchanged.
  void edit_array(gguf_context* meta, int64_t id, const std::string& key) {
    const gguf_type type = gguf_get_arr_type(meta, id);
    const size_t n = gguf_get_arr_n(meta, id);
    if (type == GGUF_TYPE_STRING) {
      if (key == "tokenizer.ggml.tokens") edit_tokens(meta);
      return;
    }
    if ((type == GGUF_TYPE_UINT8 || type == GGUF_TYPE_INT8) && n > 0) {
      // e.g. the charsmap: a few bytes set anew
      const auto* data = static_cast<const uint8_t*>(gguf_get_arr_data(meta, id));
      std::vector<uint8_t> bytes(data, data + n);
      // Overwrites between 1 and 4 random positions with random bytes.
      for (uint32_t i = 0, k = 1 + pick(4); i < k; ++i) bytes[pick(static_cast<uint32_t>(n))] = static_cast<uint8_t>(rng_());
      gguf_set_arr_data(meta, key.c_str(), type, bytes.data(), n);
      return;
    }
    // The three 32-bit element types are copied as raw words, so floats keep their exact bit
    // patterns.
    if ((type != GGUF_TYPE_INT32 && type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_FLOAT32) || n == 0) return;
    const auto* data = static_cast<const uint32_t*>(gguf_get_arr_data(meta, id));
    std::vector<uint32_t> values(data, data + n);
    if (key == "tokenizer.ggml.token_type") {
      // Token types get a value from 0 to 7.
      values[pick(static_cast<uint32_t>(n))] = pick(8);
    } else if (type == GGUF_TYPE_FLOAT32) {
      const float f = real();
      std::memcpy(&values[pick(static_cast<uint32_t>(n))], &f, sizeof f);
    } else {
      // The new value is derived from the array's first element, not from the one being replaced.
      values[pick(static_cast<uint32_t>(n))] = number(values[0]);
    }
    // One time in eight the array is shortened by at most min(n, 3) - 1, so at least one element
    // remains. For example, n = 2 keeps 2 or 1.
    const size_t keep = pick(8) == 0 ? n - pick(static_cast<uint32_t>(std::min<size_t>(n, 3))) : n;
    gguf_set_arr_data(meta, key.c_str(), type, values.data(), keep);
  }

  // Gives a random tensor a random ggml type, but only when the type's block size is nonzero and
  // divides the tensor's first dimension. For example, ne[0] = 64 passes with a block of 32, while
  // ne[0] = 48 is skipped with a block of 256.
  void retype_tensor(gguf_context* meta, ggml_context* tensors) {
    const int64_t n = gguf_get_n_tensors(meta);
    if (n == 0) return;
    const char* name = gguf_get_tensor_name(meta, pick(static_cast<uint32_t>(n)));
    const ggml_tensor* t = ggml_get_tensor(tensors, name);
    const auto type = static_cast<ggml_type>(pick(GGML_TYPE_COUNT));
    if (!t || ggml_blck_size(type) == 0 || t->ne[0] % ggml_blck_size(type) != 0) return;
    gguf_set_tensor_type(meta, name, type);
  }

  std::mt19937_64 rng_;
};

}  // namespace

// Runs once before any input. It keeps aborts quiet by turning off the backtrace and replacing the
// log with a no-op, loads the backend modules (the result is ignored) and starts the llama
// backend.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  (void)vestrion::load_backend_modules();
  llama_backend_init();
  return 0;
}

// One call in four uses plain byte mutation. Otherwise the buffer is parsed as a GGUF head, given
// one or two structured edits, and written back as a head only, with no tensor data.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  Mutator mutator(seed);
  if (mutator.pick(4) == 0) return LLVMFuzzerMutate(data, size, max_size);
  FILE* head = fmemopen(data, size, "rb");
  if (!head) return LLVMFuzzerMutate(data, size, max_size);
  ggml_context* tensors = nullptr;
  // no_alloc is true and the tensor shapes go into tensors. Ownership passes to owned, which frees
  // the context on every return path.
  GgufPtr meta(gguf_init_from_file_ptr(head, {true, &tensors}));
  GgmlPtr owned(tensors);
  std::fclose(head);
  if (!meta) return LLVMFuzzerMutate(data, size, max_size);
  for (uint32_t i = 0, n = 1 + mutator.pick(2); i < n; ++i) mutator.mutate(meta.get(), tensors);
  const size_t out = gguf_get_meta_size(meta.get());
  // When the rewritten head would not fit, the byte mutator is used instead.
  if (out > max_size) return LLVMFuzzerMutate(data, size, max_size);
  gguf_get_meta_data(meta.get(), data);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  // The same check, with the same gap and option, that gguf_check_fuzz runs in its second form.
  // Only inputs it accepts reach llama.cpp.
  if (!vestrion::check_gguf_head(head, size + kDataHole, {512})) return 0;
  const uint64_t weights = write_model(data, size);
  const bool run = weights <= kMaxRunBytes;
  auto placement = vestrion::ModelPlacement::cpu_only();
  llama_model_params params = placement.params();
  if (!run) {
    params.no_alloc = true;                   // shapes and buffers worked out, no tensor data read
    params.load_mode = LLAMA_LOAD_MODE_NONE;  // llama.cpp asserts that such a load maps nothing
  }
  if (llama_model* model = llama_model_load_from_file(model_path().c_str(), params)) {
    if (run) {
      run_model(model);
    } else {
      // Without the weights, only the vocabulary is exercised: the prompt is tokenized and each
      // token is turned back into text.
      tokenize(llama_model_get_vocab(model), "Привет, как сэкономить 1000 ₽?");
    }
    llama_model_free(model);
  }
  return 0;
}
