/*
 * Builds the protobuf wire bytes of an ONNX model by hand, using only varint and length-delimited
 * fields. Each Message appends encoded fields to its own byte string, and a nested message goes
 * into its parent as one length-prefixed field. That means every child must be fully built before
 * it is added. serialize assembles nodes, initializers, inputs and outputs into a graph, then
 * wraps the graph with the opset and header fields into the model bytes it returns.
 */
#include "onnx_writer.h"

#include <bit>
#include <cstring>

namespace vestrion::test_models {
namespace {

// raw_bytes copies element memory unchanged into raw_data, which holds little-endian elements, so
// the build fails on any other byte order.
static_assert(std::endian::native == std::endian::little, "raw tensor data is written as in memory");

// Field numbers of onnx.proto3.
namespace field {
constexpr int kModelIrVersion = 1, kModelProducerName = 2, kModelGraph = 7, kModelOpsetImport = 8;
constexpr int kOpsetDomain = 1, kOpsetVersion = 2;
constexpr int kGraphNode = 1, kGraphName = 2, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr int kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5;
constexpr int kAttributeName = 1, kAttributeI = 3, kAttributeType = 20;
constexpr int kTensorDims = 1, kTensorDataType = 2, kTensorName = 8, kTensorRawData = 9;
constexpr int kValueInfoName = 1, kValueInfoType = 2;
constexpr int kTypeTensorType = 1;
constexpr int kTensorTypeElemType = 1, kTensorTypeShape = 2;
constexpr int kShapeDim = 1;
constexpr int kDimValue = 1, kDimParam = 2;
}  // namespace field

constexpr int64_t kAttributeTypeInt = 2;  // onnx.AttributeProto.AttributeType.INT

// Only these two wire types are ever written; no fixed-width fields are used.
enum WireType { kVarint = 0, kLengthDelimited = 2 };

class Message {
 public:
  void varint_field(int number, int64_t value) {
    tag(number, kVarint);
    varint(static_cast<uint64_t>(value));
  }
  void bytes_field(int number, const std::string& bytes) {
    tag(number, kLengthDelimited);
    varint(bytes.size());
    out_ += bytes;
  }
  void message_field(int number, const Message& message) { bytes_field(number, message.out_); }
  const std::string& bytes() const { return out_; }

 private:
  // The key is the field number shifted left three bits, OR'd with the wire type; for example,
  // field 7 length-delimited gives (7<<3)|2 = 58, which fits in one byte.
  void tag(int number, WireType type) { varint((static_cast<uint64_t>(number) << 3) | type); }
  // Emits seven bits per byte, low bits first, with the high bit set on all but the last byte; for
  // example, 300 gives 0xAC 0x02. A negative int64 becomes a huge unsigned value and so takes ten
  // bytes.
  void varint(uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
  }

  std::string out_;
};

Message value_info(const OnnxValueInfo& info) {
  Message shape;
  for (const OnnxDim& d : info.shape) {
    Message dim;
    // An empty param writes the fixed value, even when it is 0; a non-empty param writes only the
    // name.
    if (d.param.empty()) {
      dim.varint_field(field::kDimValue, d.value);
    } else {
      dim.bytes_field(field::kDimParam, d.param);
    }
    shape.message_field(field::kShapeDim, dim);
  }
  Message tensor_type;
  tensor_type.varint_field(field::kTensorTypeElemType, static_cast<int64_t>(info.type));
  tensor_type.message_field(field::kTensorTypeShape, shape);
  Message type;
  type.message_field(field::kTypeTensorType, tensor_type);

  Message m;
  m.bytes_field(field::kValueInfoName, info.name);
  m.message_field(field::kValueInfoType, type);
  return m;
}

Message tensor(const OnnxTensor& t) {
  Message m;
  for (int64_t d : t.dims) m.varint_field(field::kTensorDims, d);
  m.varint_field(field::kTensorDataType, static_cast<int64_t>(t.type));
  m.bytes_field(field::kTensorName, t.name);
  m.bytes_field(field::kTensorRawData, t.raw_data);
  return m;
}

// The node name is the op type plus the node's position, for example "Mul_3", so names differ
// across nodes even when op types repeat.
Message node(const OnnxNode& n, size_t index) {
  Message m;
  for (const auto& input : n.inputs) m.bytes_field(field::kNodeInput, input);
  for (const auto& output : n.outputs) m.bytes_field(field::kNodeOutput, output);
  m.bytes_field(field::kNodeName, n.op_type + "_" + std::to_string(index));
  m.bytes_field(field::kNodeOpType, n.op_type);
  for (const auto& [name, value] : n.int_attributes) {
    Message attribute;
    attribute.bytes_field(field::kAttributeName, name);
    attribute.varint_field(field::kAttributeI, value);
    // Each attribute also records its type as INT, alongside the value in the integer field.
    attribute.varint_field(field::kAttributeType, kAttributeTypeInt);
    m.message_field(field::kNodeAttribute, attribute);
  }
  return m;
}

template <typename T>
std::string raw_bytes(const std::vector<T>& values) {
  std::string raw(values.size() * sizeof(T), '\0');
  // An empty vector gives an empty string and skips memcpy, whose pointers may not be null.
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return raw;
}

}  // namespace

OnnxTensor float_tensor(std::string name, std::vector<int64_t> dims, const std::vector<float>& values) {
  return {std::move(name), OnnxType::kFloat, std::move(dims), raw_bytes(values)};
}

OnnxTensor int64_tensor(std::string name, std::vector<int64_t> dims, const std::vector<int64_t>& values) {
  return {std::move(name), OnnxType::kInt64, std::move(dims), raw_bytes(values)};
}

std::string serialize(const OnnxModel& model) {
  Message graph;
  // The index passed to node is the node's place in model.nodes, which keeps its generated name
  // unique.
  for (size_t i = 0; i < model.nodes.size(); ++i) graph.message_field(field::kGraphNode, node(model.nodes[i], i));
  graph.bytes_field(field::kGraphName, model.graph_name);
  for (const auto& t : model.initializers) graph.message_field(field::kGraphInitializer, tensor(t));
  for (const auto& v : model.inputs) graph.message_field(field::kGraphInput, value_info(v));
  for (const auto& v : model.outputs) graph.message_field(field::kGraphOutput, value_info(v));

  Message opset;
  // The empty domain string marks this opset as the default domain's.
  opset.bytes_field(field::kOpsetDomain, "");
  opset.varint_field(field::kOpsetVersion, model.opset);

  Message m;
  m.varint_field(field::kModelIrVersion, model.ir_version);
  m.bytes_field(field::kModelProducerName, model.producer_name);
  m.message_field(field::kModelGraph, graph);
  m.message_field(field::kModelOpsetImport, opset);
  return m.bytes();
}

}  // namespace vestrion::test_models
