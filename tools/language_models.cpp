/*
 * Builds tiny models on GgufFile that llama.cpp loads: random qwen2 chat models, a scripted qwen2
 * chat model and random bert embedding models. Each writer sets architecture keys on file.meta(),
 * copies the tokenizer keys from a vocabulary GGUF, reads the vocabulary size back from the copied
 * tokens array, adds every tensor by name and shape, and calls write(). The two qwen2 writers
 * share begin_chat_model, which also gives two token ids the reasoning-marker texts. The scripted
 * model swaps random weights for one-hot embeddings and a sparse output matrix, so each script
 * token predicts the next.
 */
#include "language_models.h"

#include <map>
#include <stdexcept>
#include <string>

#include "gguf_file.h"

namespace vestrion::test_models {
namespace {

constexpr uint32_t kFileTypeF16 = 1;  // LLAMA_FTYPE_MOSTLY_F16: matrices F16, vectors F32
constexpr uint32_t kPoolingMean = 1;  // LLAMA_POOLING_TYPE_MEAN

// This id keeps its vocabulary text, because its edit's text is empty, and only its type becomes
// control.
constexpr int32_t kStrayEndOfSentence = 128247;

// Small enough that activations stay far from F16 overflow through any number of random layers.
constexpr float kWeightScale = 0.05f;

// For example, layer 3 with "attn_q.weight" gives "blk.3.attn_q.weight".
std::string layer_tensor(uint32_t layer, const char* name) {
  return "blk." + std::to_string(layer) + "." + name;
}

// The keys of a qwen2 chat model of this shape and the qwen2 tokenizer with the reasoning markers.
// Returns the vocabulary size.
int64_t begin_chat_model(GgufFile& file, const std::filesystem::path& vocab_file, const std::string& name,
                         const ChatModelShape& s) {
  // copy_tokenizer touches only "tokenizer." keys, so setting these keys first cannot clash with
  // it.
  gguf_context* kv = file.meta();
  gguf_set_val_str(kv, "general.architecture", "qwen2");
  gguf_set_val_str(kv, "general.name", name.c_str());
  gguf_set_val_u32(kv, "general.file_type", kFileTypeF16);
  gguf_set_val_u32(kv, "qwen2.context_length", s.n_ctx_train);
  gguf_set_val_u32(kv, "qwen2.embedding_length", s.n_embd);
  gguf_set_val_u32(kv, "qwen2.block_count", s.n_layer);
  gguf_set_val_u32(kv, "qwen2.feed_forward_length", s.n_ff);
  gguf_set_val_u32(kv, "qwen2.attention.head_count", s.n_head);
  gguf_set_val_u32(kv, "qwen2.attention.head_count_kv", s.n_head_kv);
  gguf_set_val_f32(kv, "qwen2.rope.freq_base", 1000000.0f);
  gguf_set_val_f32(kv, "qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
  file.copy_tokenizer(vocab_file, {
      {kThinkToken, {"<think>", kUserDefinedToken}},
      {kEndThinkToken, {"</think>", kUserDefinedToken}},
      // llama.cpp makes this "</s>" a control token anyway, with a warning on every load.
      {kStrayEndOfSentence, {"", kControlToken}},
  });
  // The size is read back from the copied tokens array, so the embedding rows match whichever
  // vocabulary file was given.
  return static_cast<int64_t>(gguf_get_arr_n(kv, gguf_find_key(kv, "tokenizer.ggml.tokens")));
}

}  // namespace

void write_chat_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                      uint64_t seed, const ChatModelShape& s) {
  GgufFile file;
  const int64_t n_vocab = begin_chat_model(file, vocab_file, "Vestrion test chat " + std::to_string(seed), s);
  const int64_t n_embd = s.n_embd;
  // Per-head width times kv heads: with the defaults, 64 / 4 * 2 = 32.
  const int64_t n_embd_kv = n_embd / s.n_head * s.n_head_kv;
  const int64_t n_ff = s.n_ff;

  // No output.weight unless asked: qwen2 then reuses token_embd, which halves the file.
  file.add_tensor("token_embd.weight", GGML_TYPE_F16, {n_embd, n_vocab}, Fill::kRandom, kWeightScale);
  if (s.untied_output) {
    // output.weight sits at a different tensor index from token_embd.weight, so write() gives it
    // its own random stream and its weights differ.
    file.add_tensor("output.weight", GGML_TYPE_F16, {n_embd, n_vocab}, Fill::kRandom, kWeightScale);
  }
  // A weight of one leaves the normalised values unscaled.
  file.add_tensor("output_norm.weight", GGML_TYPE_F32, {n_embd}, Fill::kOnes);
  // Twelve tensors per layer, each named "blk.i." plus its role.
  for (uint32_t i = 0; i < s.n_layer; ++i) {
    file.add_tensor(layer_tensor(i, "attn_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
    file.add_tensor(layer_tensor(i, "attn_q.weight"), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_k.weight"), GGML_TYPE_F16, {n_embd, n_embd_kv}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_v.weight"), GGML_TYPE_F16, {n_embd, n_embd_kv}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_q.bias"), GGML_TYPE_F32, {n_embd}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_k.bias"), GGML_TYPE_F32, {n_embd_kv}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_v.bias"), GGML_TYPE_F32, {n_embd_kv}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "attn_output.weight"), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
    file.add_tensor(layer_tensor(i, "ffn_gate.weight"), GGML_TYPE_F16, {n_embd, n_ff}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_up.weight"), GGML_TYPE_F16, {n_embd, n_ff}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_down.weight"), GGML_TYPE_F16, {n_ff, n_embd}, Fill::kRandom, kWeightScale);
  }
  file.write(out, seed);
}

namespace {

// The byte-level vocabulary writes each byte as one character: printable Latin-1 bytes as
// themselves, the others as U+0100 onwards, in byte order.
std::string byte_level_text(const std::string& bytes) {
  // Printable bytes are 0x21–0x7E, 0xA1–0xAC and 0xAE–0xFF. The other 68 bytes (0x00–0x20,
  // 0x7F–0xA0 and 0xAD) take code points from 0x100 upwards.
  auto printable = [](unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; };
  std::string out;
  for (unsigned char b : bytes) {
    unsigned c = b;
    if (!printable(b)) {
      c = 0x100;
      // The code point is 0x100 plus the number of non-printable bytes below b. '\n' (0x0A) has
      // ten below it, so it becomes U+010A.
      for (unsigned other = 0; other < b; ++other) c += printable(other) ? 0 : 1;
    }
    // Every code point here is below 0x800, the highest being 0x100 + 67, so one or two UTF-8
    // bytes always suffice. U+010A is written as 0xC4 0x8A.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// This is a linear scan returning the first id whose text matches exactly. No merging is done, so
// the text must be a single vocabulary entry.
int64_t token_id(gguf_context* kv, const ScriptToken& token) {
  const std::string text = token.special ? token.text : byte_level_text(token.text);
  const int64_t key = gguf_find_key(kv, "tokenizer.ggml.tokens");
  const size_t n = gguf_get_arr_n(kv, key);
  for (size_t i = 0; i < n; ++i) {
    if (text == gguf_get_arr_str(kv, key, i)) return static_cast<int64_t>(i);
  }
  throw std::runtime_error("no token for the script text \"" + token.text + "\"");
}

}  // namespace

void write_scripted_chat_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                               const std::vector<ScriptToken>& script) {
  // Script step k owns column k, so 16 columns allow 16 steps. A one-hot row over 16 columns has a
  // root mean square of 1/4, which is why the norm scales it to 4.
  constexpr int64_t n_embd = 16;
  // A one-hot row becomes 4 x the unit vector after the output norm, so the next token scores 4 x
  // this and every other token 0.
  constexpr float kNextWeight = 8.0f;

  // The other fields keep their defaults, including n_ctx_train 4096 and untied_output false. This
  // function adds output.weight itself.
  ChatModelShape shape;
  shape.n_layer = 1;
  shape.n_embd = n_embd;
  shape.n_head = 1;
  shape.n_head_kv = 1;
  shape.n_ff = n_embd;
  GgufFile file;
  const int64_t n_vocab = begin_chat_model(file, vocab_file, "Vestrion scripted chat", shape);
  gguf_context* kv = file.meta();

  // The check runs after begin_chat_model has read the vocabulary. A 17-token script uses all 16
  // columns.
  if (script.size() < 2 || script.size() - 1 > static_cast<size_t>(n_embd)) {
    throw std::runtime_error("a script has 2 to 17 tokens");
  }
  std::map<int64_t, float> embeddings;
  std::map<int64_t, float> output;
  std::map<int64_t, int64_t> direction;
  // Step k maps script[k] to column k and that column to script[k+1]. The last token gets no
  // embedding because nothing follows it.
  for (size_t k = 0; k + 1 < script.size(); ++k) {
    const int64_t current = token_id(kv, script[k]);
    // A token can own only one column, so a repeat throws. The last token is never inserted, so it
    // may equal an earlier one.
    if (!direction.emplace(current, static_cast<int64_t>(k)).second) {
      throw std::runtime_error("a script token other than the last repeats: \"" + script[k].text + "\"");
    }
    // The flat index is id * 16 + k: id 10 at step 2 sets index 162.
    embeddings[current * n_embd + static_cast<int64_t>(k)] = 1.0f;
    // The next token's output row gets kNextWeight in column k. With next id 20 at step 2, that is
    // index 322.
    output[token_id(kv, script[k + 1]) * n_embd + static_cast<int64_t>(k)] = kNextWeight;
  }

  // The layer adds nothing to the residual stream: zero attention output and zero feed-forward.
  file.add_sparse_tensor("token_embd.weight", GGML_TYPE_F16, {n_embd, n_vocab}, std::move(embeddings));
  // output.weight must differ from token_embd.weight: its rows are keyed by the next token, while
  // the embedding's rows are keyed by the current one.
  file.add_sparse_tensor("output.weight", GGML_TYPE_F16, {n_embd, n_vocab}, std::move(output));
  file.add_tensor("output_norm.weight", GGML_TYPE_F32, {n_embd}, Fill::kOnes);
  file.add_tensor(layer_tensor(0, "attn_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
  for (const char* name : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) {
    file.add_tensor(layer_tensor(0, name), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kZeros);
  }
  for (const char* name : {"attn_q.bias", "attn_k.bias", "attn_v.bias"}) {
    file.add_tensor(layer_tensor(0, name), GGML_TYPE_F32, {n_embd}, Fill::kZeros);
  }
  file.add_tensor(layer_tensor(0, "ffn_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
  file.add_tensor(layer_tensor(0, "ffn_gate.weight"), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kZeros);
  file.add_tensor(layer_tensor(0, "ffn_up.weight"), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kZeros);
  file.add_tensor(layer_tensor(0, "ffn_down.weight"), GGML_TYPE_F16, {n_embd, n_embd}, Fill::kZeros);
  // Seed 0 changes nothing here, since no tensor in this model uses Fill::kRandom.
  file.write(out, 0);
}

// Width 384 gives 12 heads and a feed-forward of 1536, and n_ctx_train keeps its default of 512.
EmbeddingModelShape embedding_shape_of_width(uint32_t n_layer, uint32_t width) {
  EmbeddingModelShape shape;
  shape.n_layer = n_layer;
  shape.n_embd = width;
  shape.n_head = width / 32;
  shape.n_ff = 4 * width;
  return shape;
}

void write_embedding_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                           uint64_t seed, const EmbeddingModelShape& s) {
  const int64_t n_embd = s.n_embd;
  const int64_t n_ff = s.n_ff;
  const int64_t n_ctx_train = s.n_ctx_train;
  const uint32_t n_layer = s.n_layer;
  const uint32_t n_head = s.n_head;

  // The bert writer does not use begin_chat_model and copies the tokenizer without edits.
  GgufFile file;
  gguf_context* kv = file.meta();
  gguf_set_val_str(kv, "general.architecture", "bert");
  gguf_set_val_str(kv, "general.name", ("Vestrion test embedding " + std::to_string(seed)).c_str());
  gguf_set_val_u32(kv, "general.file_type", kFileTypeF16);
  gguf_set_val_u32(kv, "bert.context_length", n_ctx_train);
  gguf_set_val_u32(kv, "bert.embedding_length", n_embd);
  gguf_set_val_u32(kv, "bert.block_count", n_layer);
  gguf_set_val_u32(kv, "bert.feed_forward_length", n_ff);
  gguf_set_val_u32(kv, "bert.attention.head_count", n_head);
  gguf_set_val_f32(kv, "bert.attention.layer_norm_epsilon", 1e-12f);
  // With causal set to false, every token attends to every other token in the input.
  gguf_set_val_bool(kv, "bert.attention.causal", false);
  gguf_set_val_u32(kv, "bert.pooling_type", kPoolingMean);
  file.copy_tokenizer(vocab_file);

  const int64_t n_vocab = static_cast<int64_t>(gguf_get_arr_n(kv, gguf_find_key(kv, "tokenizer.ggml.tokens")));
  // The token-type row count comes from the vocabulary's own token_type_count key.
  const int64_t n_token_types = gguf_get_val_u32(kv, gguf_find_key(kv, "tokenizer.ggml.token_type_count"));

  file.add_tensor("token_embd.weight", GGML_TYPE_F16, {n_embd, n_vocab}, Fill::kRandom, kWeightScale);
  // F32: the graph adds a row of it straight to the F32 activations, which the CPU backend refuses
  // for F16.
  file.add_tensor("token_types.weight", GGML_TYPE_F32, {n_embd, n_token_types}, Fill::kRandom, kWeightScale);
  // There is one row per trained context position, 512 by default.
  file.add_tensor("position_embd.weight", GGML_TYPE_F32, {n_embd, n_ctx_train}, Fill::kRandom, kWeightScale);
  file.add_tensor("token_embd_norm.weight", GGML_TYPE_F32, {n_embd}, Fill::kOnes);
  // Zero biases with unit weights make each layer norm a plain normalisation.
  file.add_tensor("token_embd_norm.bias", GGML_TYPE_F32, {n_embd}, Fill::kZeros);
  for (uint32_t i = 0; i < n_layer; ++i) {
    // Q, K, V and the attention output all get square n_embd weights and n_embd biases, with no
    // separate kv width.
    for (const char* proj : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      file.add_tensor(layer_tensor(i, proj) + ".weight", GGML_TYPE_F16, {n_embd, n_embd}, Fill::kRandom, kWeightScale);
      file.add_tensor(layer_tensor(i, proj) + ".bias", GGML_TYPE_F32, {n_embd}, Fill::kRandom, kWeightScale);
    }
    file.add_tensor(layer_tensor(i, "attn_output_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
    file.add_tensor(layer_tensor(i, "attn_output_norm.bias"), GGML_TYPE_F32, {n_embd}, Fill::kZeros);
    file.add_tensor(layer_tensor(i, "ffn_up.weight"), GGML_TYPE_F16, {n_embd, n_ff}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_up.bias"), GGML_TYPE_F32, {n_ff}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_down.weight"), GGML_TYPE_F16, {n_ff, n_embd}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "ffn_down.bias"), GGML_TYPE_F32, {n_embd}, Fill::kRandom, kWeightScale);
    file.add_tensor(layer_tensor(i, "layer_output_norm.weight"), GGML_TYPE_F32, {n_embd}, Fill::kOnes);
    file.add_tensor(layer_tensor(i, "layer_output_norm.bias"), GGML_TYPE_F32, {n_embd}, Fill::kZeros);
  }
  file.write(out, seed);
}

}  // namespace vestrion::test_models
