#include "gguf/gguf_vocabulary_check.h"

#include <algorithm>
#include <cstdio>

namespace vestrion::gguf {
namespace {

// The t5 and rwkv tokenizers keep their tokens in a trie that llama.cpp builds and walks by
// recursion, one stack frame per byte: a token of about 50 KB overflows an 8 MiB stack. Real
// tokens are a few dozen bytes.
constexpr uint64_t kMaxTrieToken = 1024;

// Special tokens that llama.cpp reads by id.
constexpr const char* kSpecialTokenKeys[] = {
    "tokenizer.ggml.bos_token_id",       "tokenizer.ggml.eos_token_id",     "tokenizer.ggml.eot_token_id",
    "tokenizer.ggml.eom_token_id",       "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.seperator_token_id",
    "tokenizer.ggml.padding_token_id",   "tokenizer.ggml.cls_token_id",     "tokenizer.ggml.mask_token_id",
    "tokenizer.ggml.fim_pre_token_id",   "tokenizer.ggml.fim_suf_token_id", "tokenizer.ggml.fim_mid_token_id",
    "tokenizer.ggml.fim_pad_token_id",   "tokenizer.ggml.fim_rep_token_id", "tokenizer.ggml.fim_sep_token_id",
    "tokenizer.ggml.prefix_token_id",    "tokenizer.ggml.suffix_token_id",  "tokenizer.ggml.middle_token_id",
};

constexpr int32_t kByteTokenType = 6;  // LLAMA_TOKEN_TYPE_BYTE

std::string hex_byte(int b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// The t5 tokenizer normalises text by walking the charsmap's XOR-compressed double array (XCDA)
// from its root, byte by byte, and throws out of llama_tokenize (ending the process) when a step
// leaves the array or a replacement text is not there. Any byte but NUL may follow in a text, so
// every state reachable from the root is tried with every byte (llama-vocab.cpp, normalize_prefix).
Reason check_charsmap(const std::vector<uint8_t>& map) {
  const std::string name = kCharsmapKey;
  uint32_t blob = 0;
  if (map.size() < sizeof blob) return name + " is too short";
  std::memcpy(&blob, map.data(), sizeof blob);
  if (uint64_t{blob} + sizeof blob >= map.size()) return name + ": the array of " + std::to_string(blob) + " bytes runs past its end";
  const uint8_t* xcda = map.data() + sizeof blob;
  const uint64_t nodes = blob / 4;
  const uint8_t* replacements = xcda + blob;
  const uint64_t replacements_size = map.size() - sizeof blob - blob;
  if (nodes == 0) return std::nullopt;  // llama.cpp does not walk an empty array
  // A replacement is read up to its NUL: one starting after the last NUL runs off the map.
  const uint8_t* last_nul = nullptr;
  for (uint64_t i = replacements_size; i-- > 0;) {
    if (replacements[i] == 0) {
      last_nul = replacements + i;
      break;
    }
  }
  auto node = [&](uint64_t i) {
    uint32_t packed;
    std::memcpy(&packed, xcda + i * 4, sizeof packed);
    return packed;
  };
  auto base = [](uint32_t p) { return (p >> 10) << ((p & (1U << 9)) >> 6); };
  const uint64_t bound = nodes + 256;  // a state s with s ^ c inside the array for every c
  std::vector<bool> seen(static_cast<size_t>(bound));
  std::vector<uint32_t> todo = {base(node(0))};
  while (!todo.empty()) {
    const uint32_t state = todo.back();
    todo.pop_back();
    if (state >= bound) return name + ": node " + std::to_string(state) + " lies outside the array";
    if (seen[state]) continue;
    seen[state] = true;
    for (uint32_t c = 1; c < 256; ++c) {
      const uint32_t child = state ^ c;
      if (child >= nodes) return name + ": node " + std::to_string(child) + " lies outside the array";
      const uint32_t packed = node(child);
      if ((packed & ((1U << 31) | 0xff)) != c) continue;
      const uint32_t next = child ^ base(packed);
      if ((packed >> 8) & 1) {
        if (next >= nodes) return name + ": node " + std::to_string(next) + " lies outside the array";
        const uint64_t at = node(next) & ((1U << 31) - 1);
        if (at >= replacements_size || !last_nul || replacements + at > last_nul) {
          return name + ": replacement " + std::to_string(at) + " is not a text of the map";
        }
      }
      todo.push_back(next);
    }
  }
  return std::nullopt;
}

}  // namespace

Reason check_vocabulary(Header& h, const Meta& m) {
  if (auto wrong = m.wrong_type("tokenizer.ggml.model", kString)) return wrong;
  const std::string* model = m.text("tokenizer.ggml.model");
  if (!model) return std::string("tokenizer.ggml.model missing");
  // Without a vocabulary every tokenisation is a GGML_ASSERT (llama-vocab.cpp, tokenize).
  if (*model == "no_vocab" || *model == "none") return "tokenizer.ggml.model " + shown(*model) + ": the model has no vocabulary";

  const Value* tokens = m.find(kTokensKey);
  if (!tokens) return std::string(kTokensKey) + " missing";
  if (tokens->type != kArray || tokens->elem_type != kString) return std::string(kTokensKey) + " is not an array of strings";
  Vocabulary& vocab = h.vocab;
  const uint64_t n_vocab = vocab.count;
  if (n_vocab == 0) return std::string(kTokensKey) + " is empty";

  // llama.cpp asserts that no two tokens share a text (llama-vocab.cpp, load).
  std::vector<TokenHash>& sorted = vocab.hashes;
  std::sort(sorted.begin(), sorted.end(), [](const TokenHash& x, const TokenHash& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.id < y.id;
  });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].a == sorted[i - 1].a && sorted[i].b == sorted[i - 1].b) {
      return "tokens " + std::to_string(sorted[i - 1].id) + " and " + std::to_string(sorted[i].id) + " have the same text";
    }
  }

  if (const Value* types = m.find(kTokenTypeKey)) {
    if (types->type != kArray || types->elem_type != kI32) return std::string(kTokenTypeKey) + " is not an array of i32";
    if (types->count < n_vocab) {
      return std::string(kTokenTypeKey) + " has " + std::to_string(types->count) + " entries for " + std::to_string(n_vocab) + " tokens";
    }
    // A byte token of a WordPiece vocabulary is a GGML_ABORT while llama.cpp builds its piece cache
    // (llama-vocab.cpp, token_to_byte).
    if (*model == "bert" && vocab.types_kept) {
      for (uint64_t i = 0; i < n_vocab; ++i) {
        if (vocab.types[i] == kByteTokenType) return "token " + std::to_string(i) + " is a byte token, which a bert vocabulary cannot have";
      }
    }
  }
  if (const Value* scores = m.find("tokenizer.ggml.scores")) {
    if (scores->type != kArray || (scores->elem_type != kF32 && scores->elem_type != kI32)) {
      return std::string("tokenizer.ggml.scores is not an array of f32");
    }
    if (scores->count < n_vocab) {
      return "tokenizer.ggml.scores has " + std::to_string(scores->count) + " entries for " + std::to_string(n_vocab) + " tokens";
    }
  }
  // The SentencePiece tokenizer falls back to a byte's token for any piece it cannot match and
  // throws out of llama_tokenize (ending the process) when that token is missing.
  if (*model == "llama") {
    for (int b = 0; b < 256; ++b) {
      if (!vocab.byte_tokens[b]) return "the vocabulary has no token for byte <" + hex_byte(b) + ">";
    }
  }
  // Tokens in a trie walked by recursion.
  if ((*model == "t5" || *model == "rwkv") && vocab.longest > kMaxTrieToken) {
    return "token " + std::to_string(vocab.longest_id) + " is " + std::to_string(vocab.longest) + " bytes long; the " +
           *model + " tokenizer takes at most " + std::to_string(kMaxTrieToken);
  }
  // The rwkv tokenizer matches the longest token at each position; where a byte begins tokens but
  // is not one itself and none of them matches, it starts over from the beginning of the text,
  // forever, and its output grows without bound.
  if (*model == "rwkv") {
    for (int b = 0; b < 256; ++b) {
      if (vocab.rwkv_starts[b] && !vocab.rwkv_single[b]) {
        return "the rwkv vocabulary has no token for byte " + hex_byte(b) + ", which begins other tokens";
      }
    }
  }
  if (*model == "t5") {
    if (const Value* map = m.find(kCharsmapKey)) {
      if (map->type != kArray || (map->elem_type != kU8 && map->elem_type != kI8)) {
        return std::string(kCharsmapKey) + " is not an array of bytes";
      }
      if (auto bad = check_charsmap(vocab.charsmap)) return bad;
    }
  }
  for (const char* key : kSpecialTokenKeys) {
    if (auto wrong = m.wrong_type(key, kU32)) return wrong;
    if (auto id = m.u32(key); id && *id >= n_vocab) {
      return std::string(key) + " " + std::to_string(*id) + " is not a token of the vocabulary of " + std::to_string(n_vocab);
    }
  }
  return std::nullopt;
}

}  // namespace vestrion::gguf
