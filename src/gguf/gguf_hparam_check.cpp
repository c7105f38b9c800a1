#include "gguf/gguf_hparam_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace vestrion::gguf {
namespace {

// LLAMA_MAX_LAYERS of the pinned llama.cpp; block_count outside [1, it] is a GGML_ASSERT
// (llama-model.cpp, load_hparams).
constexpr uint32_t kMaxLayers = 512;
// LLAMA_MAX_EXPERTS; more is a GGML_ASSERT in load_hparams.
constexpr uint32_t kMaxExperts = 1024;
// llama.cpp hands widths, lengths and counts out as int32_t.
constexpr uint64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

double as_double(uint32_t type, uint64_t bits) {
  if (type == kF32) {
    float f;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string range_text(const std::string& key, uint64_t value, uint64_t lo, uint64_t hi) {
  return key + " " + std::to_string(value) + " out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

// A u32 key: present when `required`, within [lo, hi].
Reason check_u32(const Meta& m, const std::string& key, bool required, uint64_t lo, uint64_t hi,
                 std::optional<uint32_t>* out = nullptr) {
  if (auto wrong = m.wrong_type(key, kU32)) return wrong;
  const auto value = m.u32(key);
  if (!value) return required ? Reason(key + " missing") : std::nullopt;
  if (*value < lo || *value > hi) return range_text(key, *value, lo, hi);
  if (out) *out = value;
  return std::nullopt;
}

// A per-layer key that llama.cpp reads as one u32 for every layer, or as an array of one value
// per layer (elements u32, i32 or bool). Fills `values` with one value per layer when present.
Reason per_layer(const Meta& m, const std::string& key, uint32_t n_layer, std::vector<uint32_t>& values) {
  values.clear();
  const Value* v = m.find(key);
  if (!v) return std::nullopt;
  if (v->type != kArray) {
    if (auto wrong = m.wrong_type(key, kU32)) return wrong;
    values.assign(n_layer, static_cast<uint32_t>(v->bits));
  } else {
    if (v->elem_type != kU32 && v->elem_type != kI32 && v->elem_type != kBool) {
      return key + " is an array of " + type_name(v->elem_type) + ", expected u32";
    }
    if (v->count != n_layer) {
      return key + " has " + std::to_string(v->count) + " values for " + std::to_string(n_layer) + " layers";
    }
    for (uint64_t item : v->items) values.push_back(static_cast<uint32_t>(item));
  }
  for (uint32_t value : values) {
    if (value > kMaxInt32) return range_text(key, value, 0, kMaxInt32);
  }
  return std::nullopt;
}

bool uniform(const std::vector<uint32_t>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// Architectures whose graph has one attention of n_head heads and one feed-forward per layer, all
// layers alike.
bool plain_transformer(const std::string& arch) { return arch == "qwen2" || arch == "bert"; }

}  // namespace

Reason check_hyperparameters(const Header& h, const Meta& m, const GgufNeeds& needs) {
  if (auto wrong = m.wrong_type("general.architecture", kString)) return wrong;
  const std::string* arch_text = m.text("general.architecture");
  if (!arch_text || arch_text->empty()) {
    return std::string(m.find("general.architecture") ? "general.architecture too long or empty" : "general.architecture missing");
  }
  const std::string& arch = *arch_text;
  auto key = [&](const char* suffix) { return arch + "." + suffix; };

  // A split model makes llama.cpp open its sibling files by name; the models here are one file.
  if (const Value* split = m.find("split.count"); split && split->type != kArray && split->type != kString &&
                                                  split->bits > 1) {
    return "split.count " + std::to_string(split->bits) + ": split models are not supported";
  }

  std::optional<uint32_t> n_layer;
  if (auto bad = check_u32(m, key("block_count"), true, 1, kMaxLayers, &n_layer)) return bad;
  std::optional<uint32_t> n_ctx;
  const uint64_t min_ctx = std::max<uint64_t>(1, needs.min_context_length);
  if (auto bad = check_u32(m, key("context_length"), true, 1, kMaxInt32, &n_ctx)) return bad;
  if (*n_ctx < min_ctx) {
    return key("context_length") + " " + std::to_string(*n_ctx) + " is below the " + std::to_string(min_ctx) +
           " positions one input may use";
  }
  std::optional<uint32_t> n_embd;
  if (auto bad = check_u32(m, key("embedding_length"), true, 1, kMaxInt32, &n_embd)) return bad;
  if (auto bad = check_u32(m, key("nextn_predict_layers"), false, 0, *n_layer)) return bad;
  for (const char* suffix : {"attention.key_length", "attention.value_length", "rope.dimension_count",
                             "embedding_length_out"}) {
    if (auto bad = check_u32(m, key(suffix), false, 0, kMaxInt32)) return bad;
  }
  // llama.cpp casts it to enum llama_pooling_type unchecked; LLAMA_POOLING_TYPE_RANK is the last.
  if (auto bad = check_u32(m, key("pooling_type"), false, 0, 4)) return bad;

  // The expert counts that load_hparams asserts on.
  std::optional<uint32_t> n_expert;
  std::optional<uint32_t> n_groups;
  std::optional<uint32_t> n_group_used;
  if (auto bad = check_u32(m, key("expert_count"), false, 0, kMaxExperts, &n_expert)) return bad;
  if (auto bad = check_u32(m, key("expert_group_count"), false, 0, kMaxExperts, &n_groups)) return bad;
  if (auto bad = check_u32(m, key("expert_group_used_count"), false, 0, kMaxExperts, &n_group_used)) return bad;
  std::vector<uint32_t> used;
  if (auto bad = per_layer(m, key("expert_used_count"), *n_layer, used)) return bad;
  const uint32_t experts = n_expert.value_or(0);
  const uint32_t groups = n_groups.value_or(0);
  const uint32_t group_used = n_group_used.value_or(0);
  const uint32_t used_max = used.empty() ? 0 : *std::max_element(used.begin(), used.end());
  if (used_max > experts) return key("expert_used_count") + " " + std::to_string(used_max) + " exceeds " + key("expert_count") + " " + std::to_string(experts);
  if (experts > 0) {
    if (used_max == 0) return key("expert_count") + " " + std::to_string(experts) + " but no expert is used";
    if (groups >= experts) return key("expert_group_count") + " " + std::to_string(groups) + " not below the expert count " + std::to_string(experts);
    if (groups > 1 && (experts % groups != 0 || group_used == 0 || group_used >= groups)) {
      return key("expert_group_count") + " " + std::to_string(groups) + " and " + key("expert_group_used_count") + " " +
             std::to_string(group_used) + " do not divide " + std::to_string(experts) + " experts";
    }
  } else if (groups != 0) {
    return key("expert_group_count") + " " + std::to_string(groups) + " without experts";
  }

  // Head counts per layer: grouped-query attention broadcasts the key/value heads over the query
  // heads, which ggml asserts divide evenly.
  std::vector<uint32_t> heads;
  std::vector<uint32_t> kv_heads;
  std::vector<uint32_t> ff;
  if (auto bad = per_layer(m, key("attention.head_count"), *n_layer, heads)) return bad;
  if (auto bad = per_layer(m, key("attention.head_count_kv"), *n_layer, kv_heads)) return bad;
  if (auto bad = per_layer(m, key("feed_forward_length"), *n_layer, ff)) return bad;
  if (kv_heads.empty()) kv_heads = heads;
  for (size_t i = 0; i < kv_heads.size() && i < heads.size(); ++i) {
    if (kv_heads[i] > 0 && (heads[i] == 0 || heads[i] % kv_heads[i] != 0)) {
      return "layer " + std::to_string(i) + ": " + std::to_string(heads[i]) + " heads are not a multiple of " +
             std::to_string(kv_heads[i]) + " key/value heads";
    }
  }

  // Without a known scaling type load_hparams asserts.
  if (auto wrong = m.wrong_type(key("rope.scaling.type"), kString)) return wrong;
  if (m.find(key("rope.scaling.type"))) {
    const std::string* name = m.text(key("rope.scaling.type"));
    if (!name || (*name != "none" && *name != "linear" && *name != "yarn" && *name != "longrope")) {
      return key("rope.scaling.type") + " " + (name ? shown(*name) : std::string("(too long)")) + " unknown";
    }
  }

  // Every float parameter of the architecture must be a number; the norms' epsilons reach ggml,
  // which asserts eps >= 0 (NaN included), and a RoPE base of NaN or 0 makes every position alike.
  const std::string prefix = arch + ".";
  for (const auto& [name, v] : h.kv) {
    if (!name.starts_with(prefix)) continue;
    const uint32_t type = v.type == kArray ? v.elem_type : v.type;
    if (type != kF32 && type != kF64) continue;
    const auto values = v.type == kArray ? v.items : std::vector<uint64_t>{v.bits};
    for (uint64_t bits : values) {
      if (!std::isfinite(as_double(type, bits))) return shown(name) + " is not a finite number";
    }
  }
  for (const char* suffix : {"rope.freq_base", "rope.freq_base_swa", "attention.layer_norm_epsilon",
                             "attention.layer_norm_rms_epsilon"}) {
    if (auto wrong = m.wrong_type(key(suffix), kF32)) return wrong;
    if (auto f = m.f32(key(suffix)); f && !(*f > 0)) return key(suffix) + " " + number_text(*f) + " is not positive";
  }
  if (auto wrong = m.wrong_type(key("rope.scaling.factor"), kF32)) return wrong;
  if (auto f = m.f32(key("rope.scaling.factor")); f && *f < 0) return key("rope.scaling.factor") + " " + number_text(*f) + " is negative";

  if (plain_transformer(arch)) {
    // The graph builds every layer like the first and asserts that a head's key, value and
    // rotated widths agree (models/qwen2.cpp, models/bert.cpp).
    if (heads.empty()) return key("attention.head_count") + " missing";
    // The tensors of every layer are shaped by the first layer's head counts, the graph by each
    // layer's own (a mismatch asserts in ggml).
    if (!uniform(heads) || !uniform(kv_heads)) return arch + " layers must all have the same head counts";
    if (heads[0] == 0) return key("attention.head_count") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    if (kv_heads[0] == 0) return key("attention.head_count_kv") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    if (!ff.empty() && ff[0] == 0) return key("feed_forward_length") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    const uint32_t head_width = *n_embd / heads[0];
    const uint32_t k = m.u32(key("attention.key_length")).value_or(head_width);
    const uint32_t v = m.u32(key("attention.value_length")).value_or(head_width);
    if (k == 0 || k != v) {
      return "head width: key " + std::to_string(k) + ", value " + std::to_string(v) + " (they must be equal and non-zero)";
    }
    if (arch == "qwen2") {
      const uint32_t rot = m.u32(key("rope.dimension_count")).value_or(k);
      if (rot != k) return key("rope.dimension_count") + " " + std::to_string(rot) + " differs from the head width " + std::to_string(k);
    }
    // Readers of the embeddings take embedding_length floats per vector.
    if (auto out = m.u32(key("embedding_length_out")); out && *out != 0 && *out != *n_embd) {
      return key("embedding_length_out") + " " + std::to_string(*out) + " differs from " + key("embedding_length") + " " +
             std::to_string(*n_embd);
    }
  }
  return std::nullopt;
}

}  // namespace vestrion::gguf
