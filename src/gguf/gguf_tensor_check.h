// The tensor table against the file and the kernels: every tensor of a weight type the CPU can
// use, vectors in f32, rows of whole blocks, data laid out in order inside the file.
#pragma once

#include <cstdint>

#include "gguf/gguf_format.h"

namespace vestrion::gguf {

// The first tensor llama.cpp must not be given, with its name; also a general.alignment that is
// not a power of two. file_size is the whole file's: tensor data is judged against it.
Reason check_tensors(const Header& h, const Meta& m, uint64_t file_size);

}  // namespace vestrion::gguf
