// The GGUF pre-check over a file's first bytes held in memory, for the tests and the fuzz targets
// (library vestrion_gguf_head; the program checks files only).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "gguf/gguf_check.h"

namespace vestrion {

// The same as check_gguf_file over a file's first bytes. `file_size` is the size of the whole
// file: tensor data is judged against it, and a read past `head` fails as a truncated file.
Status check_gguf_head(std::string_view head, uint64_t file_size, const GgufNeeds& needs = {});

}  // namespace vestrion
