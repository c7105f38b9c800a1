/*
 * Runs the shared checks over bytes already in memory. MemorySource serves each read_at from head
 * alone, while the Source base keeps the whole file's size for judging tensor data.
 */
#include "gguf/gguf_head_check.h"

#include <cstring>
#include <optional>
#include <string>

#include "gguf/gguf_source.h"

namespace vestrion {
namespace {

class MemorySource final : public gguf::Source {
 public:
  MemorySource(std::string_view head, uint64_t file_size) : Source(file_size), head_(head) {}
  std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) override {
    // Checking offset first keeps the subtraction from wrapping.
    if (offset > head_.size() || head_.size() - offset < n) return "file ends inside the header";
    std::memcpy(dst, head_.data() + offset, n);
    return std::nullopt;
  }

 private:
  std::string_view head_;
};

}  // namespace

Status check_gguf_head(std::string_view head, uint64_t file_size, const GgufNeeds& needs) {
  MemorySource source(head, file_size);
  return gguf::check_source(source, needs);
}

}  // namespace vestrion
