// Where the GGUF pre-check reads its bytes from: the model file (gguf_check.cpp) or, in the tests
// and fuzz targets, bytes held in memory (gguf_head_check.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "gguf/gguf_check.h"

namespace vestrion::gguf {

class Source {
 public:
  explicit Source(uint64_t size) : size_(size) {}
  virtual ~Source() = default;
  uint64_t size() const { return size_; }
  // Copies exactly n bytes at offset (offset + n <= size() is checked by the caller). On failure
  // returns the reason.
  virtual std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) = 0;

 private:
  uint64_t size_;
};

// The whole pre-check over one source: success, or the first reason found, as check_gguf_file
// words it. Blocking when the source reads a file.
Status check_source(Source& source, const GgufNeeds& needs);

}  // namespace vestrion::gguf
