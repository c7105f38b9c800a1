// Serialises a small ONNX model (ModelProto) in protobuf wire format, without the protobuf library:
// only the fields a plain graph of standard operators needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vestrion::test_models {

// onnx.TensorProto.DataType
enum class OnnxType : int32_t {
  kFloat = 1,
  kInt64 = 7,
};

// A dimension is either fixed (`value`) or named and free (`param` not empty).
struct OnnxDim {
  int64_t value = 0;
  std::string param;
};

struct OnnxValueInfo {
  std::string name;
  OnnxType type;
  std::vector<OnnxDim> shape;
};

struct OnnxTensor {
  std::string name;
  OnnxType type;
  std::vector<int64_t> dims;
  std::string raw_data;  // little-endian elements
};

struct OnnxNode {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, int64_t>> int_attributes;
};

struct OnnxModel {
  int64_t ir_version = 8;
  int64_t opset = 13;  // of the default domain
  std::string producer_name;
  std::string graph_name;
  std::vector<OnnxValueInfo> inputs;
  std::vector<OnnxValueInfo> outputs;
  std::vector<OnnxTensor> initializers;
  std::vector<OnnxNode> nodes;  // in topological order
};

OnnxTensor float_tensor(std::string name, std::vector<int64_t> dims, const std::vector<float>& values);
OnnxTensor int64_tensor(std::string name, std::vector<int64_t> dims, const std::vector<int64_t>& values);

// The bytes of the .onnx file.
std::string serialize(const OnnxModel& model);

}  // namespace vestrion::test_models
