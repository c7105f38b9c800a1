#include "gguf/gguf_tensor_check.h"

#include <limits>

namespace vestrion::gguf {
namespace {

// ggml types a model may store its weights in, with their block size in elements and block size
// in bytes (ggml_blck_size, ggml_type_size). Left out: the removed types (gguf.cpp refuses them),
// the integer types and F64, which the CPU kernels cannot multiply (SIGSEGV or GGML_ABORT inside
// ggml), and Q8_1 / Q8_K, which exist only as the other operand of a dot product.
struct WeightType {
  uint32_t id;
  const char* name;
  uint32_t block;
  uint32_t bytes;
};
constexpr WeightType kWeightTypes[] = {
    {0, "f32", 1, 4},         {1, "f16", 1, 2},         {2, "q4_0", 32, 18},      {3, "q4_1", 32, 20},
    {6, "q5_0", 32, 22},      {7, "q5_1", 32, 24},      {8, "q8_0", 32, 34},      {10, "q2_K", 256, 84},
    {11, "q3_K", 256, 110},   {12, "q4_K", 256, 144},   {13, "q5_K", 256, 176},   {14, "q6_K", 256, 210},
    {16, "iq2_xxs", 256, 66}, {17, "iq2_xs", 256, 74},  {18, "iq3_xxs", 256, 98}, {19, "iq1_s", 256, 50},
    {20, "iq4_nl", 32, 18},   {21, "iq3_s", 256, 110},  {22, "iq2_s", 256, 82},   {23, "iq4_xs", 256, 136},
    {29, "iq1_m", 256, 56},   {30, "bf16", 1, 2},       {34, "tq1_0", 256, 54},   {35, "tq2_0", 256, 66},
    {39, "mxfp4", 32, 17},    {40, "nvfp4", 64, 36},    {41, "q1_0", 128, 18},    {42, "q2_0", 64, 18},
};
constexpr uint32_t kTypeF32 = 0;

const WeightType* weight_type(uint32_t id) {
  for (const auto& t : kWeightTypes) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace

Reason check_tensors(const Header& h, const Meta& m, uint64_t file_size) {
  const Value* alignment_value = m.find("general.alignment");
  uint64_t alignment = 32;  // GGUF_DEFAULT_ALIGNMENT
  if (alignment_value) {
    if (auto wrong = m.wrong_type("general.alignment", kU32)) return wrong;
    alignment = alignment_value->bits;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      return "general.alignment " + std::to_string(alignment) + " is not a power of two";
    }
  }
  if (h.tensors.empty()) return std::nullopt;
  const uint64_t table_end = h.tensor_table_end;
  const uint64_t data_start = (table_end + alignment - 1) / alignment * alignment;
  if (data_start < table_end || data_start > file_size) return "file ends before the tensor data";

  uint64_t expected = 0;
  for (const TensorInfo& t : h.tensors) {
    const std::string named = "tensor " + shown(t.name);
    const WeightType* type = weight_type(t.type);
    if (!type) return named + " has type " + std::to_string(t.type) + ", which llama.cpp cannot use as a weight";
    // Norms and biases feed element-wise operations whose CPU kernels take only F32 there (an F16
    // vector aborts inside ggml), and llama.cpp accepts a vector stored as one row of a matrix;
    // bert's token-type rows are added the same way.
    const bool one_row = t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1;
    const bool norm_or_bias = t.name.find("norm") != std::string::npos || t.name.ends_with(".bias");
    const bool token_types = t.name.ends_with("token_types.weight");
    if (((one_row && (t.n_dims == 1 || norm_or_bias)) || token_types) && t.type != kTypeF32) {
      return named + " has type " + type->name + ", expected f32";
    }
    if (t.ne[0] % type->block != 0) {
      return named + " row of " + std::to_string(t.ne[0]) + " elements is not a whole number of " + type->name + " blocks";
    }
    uint64_t elements = t.ne[0];
    uint64_t bytes = t.ne[0] / type->block * type->bytes;
    for (uint32_t d = 1; d < kMaxDims; ++d) {
      if (__builtin_mul_overflow(elements, t.ne[d], &elements) || __builtin_mul_overflow(bytes, t.ne[d], &bytes)) {
        return named + " is too large";
      }
    }
    if (elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return named + " is too large";
    if (t.offset != expected) {
      return named + " data offset " + std::to_string(t.offset) + ", expected " + std::to_string(expected);
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(data_start, t.offset, &end) || __builtin_add_overflow(end, bytes, &end) || end > file_size) {
      return named + " data runs past the end of the file";
    }
    const uint64_t padded = (bytes + alignment - 1) / alignment * alignment;
    if (padded < bytes || __builtin_add_overflow(expected, padded, &expected)) return named + " is too large";
  }
  return std::nullopt;
}

}  // namespace vestrion::gguf
