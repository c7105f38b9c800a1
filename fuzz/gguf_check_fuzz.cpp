// libFuzzer target: the GGUF pre-check over arbitrary bytes, read as a whole file and as the head
// of a file whose tensor data follows. It must return a reason (valid UTF-8, the page shows it) or
// success, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gguf/gguf_head_check.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  for (const auto& result : {vestrion::check_gguf_head(head, size),
                             vestrion::check_gguf_head(head, size + (uint64_t{1} << 32), {512})}) {
    if (!result && (result.error().empty() || !vestrion::is_valid_utf8(result.error()))) __builtin_trap();
  }
  return 0;
}
