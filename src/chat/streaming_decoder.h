// Turns the bytes of a reply, arriving token by token, into text as the Encoding Standard's decode
// with byte-order-mark sniffing does: a UTF-8 byte-order mark at the very start is dropped, a
// UTF-16 one switches the rest to UTF-16 of that byte order, otherwise the bytes are UTF-8. Bytes of
// an unfinished character wait for the next call; malformed input becomes U+FFFD. The decoder is
// never told that the input has ended: whatever still waits when its owner stops is dropped.
// One decoder per reply; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vestrion {

class StreamingDecoder {
 public:
  // The text that these bytes complete, UTF-8, possibly empty.
  std::string decode(std::string_view bytes);

 private:
  enum class Mode { Sniffing, Utf8, Utf16Le, Utf16Be };

  void utf8_byte(uint8_t byte, std::string& out);
  void utf16_byte(uint8_t byte, std::string& out);
  void byte(uint8_t byte, std::string& out);

  Mode mode_ = Mode::Sniffing;
  // Sniffing: the first bytes of the reply, until they show whether it starts with a mark.
  uint8_t sniffed_[3] = {};
  int sniffed_count_ = 0;
  // UTF-8.
  uint32_t code_point_ = 0;
  int bytes_seen_ = 0;
  int bytes_needed_ = 0;
  uint8_t lower_ = 0x80;
  uint8_t upper_ = 0xBF;
  // UTF-16.
  int lead_byte_ = -1;
  uint32_t lead_surrogate_ = 0;
};

}  // namespace vestrion
