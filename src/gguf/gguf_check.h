// A pre-check of a GGUF model file before llama.cpp sees it. llama.cpp ends the whole process
// (GGML_ASSERT, or an exception that escapes its C interface) on some malformed values and trusts
// others until a generation trips on them, and a file with a correct digest keeps its name, so one
// bad file would crash every start. The check reads only the header, the metadata and the tensor
// table, each count and length bounded by the file's size and by caps before anything is
// allocated, and never the tensor data: a model of a gigabyte costs milliseconds.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace vestrion {

// What the caller will ask of the model beyond loading it.
struct GgufNeeds {
  // The most positions one input will use. A model with learned positions (bert) has a table of
  // context_length rows, and a position past it aborts inside ggml.
  uint32_t min_context_length = 0;
};

// Success, or why llama.cpp must not be given the file, in English with the offending key or
// tensor named (e.g. "qwen2.block_count 0 out of range [1, 512]"); the caller words it as its
// load failure. Thread-safe; blocking (reads the file).
Status check_gguf_file(const std::filesystem::path& path, const GgufNeeds& needs = {});

}  // namespace vestrion
