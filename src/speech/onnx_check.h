// A structural check of an ONNX model file before it takes a voice model's name: its top level must
// read as the fields of an ONNX ModelProto (protocol buffers), with an IR version and a graph. An
// HTML page, a cut-off file or a text answer fails at its first bytes; the check reads a few bytes
// per top-level field and never the graph's contents, so a large model costs microseconds.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vestrion {

// Success, or why the bytes are no ONNX model (in English). Thread-safe; blocking (reads the file).
Status check_onnx_file(const std::filesystem::path& path);

// The same over bytes in memory.
Status check_onnx_bytes(std::string_view bytes);

}  // namespace vestrion
