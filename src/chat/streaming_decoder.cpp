#include "chat/streaming_decoder.h"

#include "base/unicode_text.h"

namespace vestrion {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string StreamingDecoder::decode(std::string_view bytes) {
  std::string out;
  for (char c : bytes) byte(static_cast<uint8_t>(c), out);
  return out;
}

void StreamingDecoder::byte(uint8_t b, std::string& out) {
  switch (mode_) {
    case Mode::Utf8: return utf8_byte(b, out);
    case Mode::Utf16Le:
    case Mode::Utf16Be: return utf16_byte(b, out);
    case Mode::Sniffing: break;
  }
  sniffed_[sniffed_count_++] = b;
  const uint8_t first = sniffed_[0];
  // A mark is decided as soon as the bytes so far can no longer start one.
  if (sniffed_count_ == 1 && (first == 0xEF || first == 0xFE || first == 0xFF)) return;
  if (sniffed_count_ == 2 && first == 0xEF && b == 0xBB) return;
  if (sniffed_count_ == 3 && first == 0xEF && sniffed_[1] == 0xBB && b == 0xBF) {
    mode_ = Mode::Utf8;
    return;
  }
  if (sniffed_count_ == 2 && first == 0xFE && b == 0xFF) {
    mode_ = Mode::Utf16Be;
    return;
  }
  if (sniffed_count_ == 2 && first == 0xFF && b == 0xFE) {
    mode_ = Mode::Utf16Le;
    return;
  }
  // No mark: everything sniffed is the start of a UTF-8 reply.
  mode_ = Mode::Utf8;
  for (int i = 0; i < sniffed_count_; ++i) utf8_byte(sniffed_[i], out);
}

// The Encoding Standard's UTF-8 decoder, one byte at a time.
void StreamingDecoder::utf8_byte(uint8_t b, std::string& out) {
  if (bytes_needed_ == 0) {
    if (b <= 0x7F) {
      out += static_cast<char>(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
      bytes_needed_ = 1;
      code_point_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (b == 0xE0) lower_ = 0xA0;
      if (b == 0xED) upper_ = 0x9F;
      bytes_needed_ = 2;
      code_point_ = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) lower_ = 0x90;
      if (b == 0xF4) upper_ = 0x8F;
      bytes_needed_ = 3;
      code_point_ = b & 0x07;
    } else {
      append_utf8(out, kReplacement);
    }
    return;
  }
  if (b < lower_ || b > upper_) {
    // The unfinished character is malformed; the byte itself starts afresh.
    code_point_ = 0;
    bytes_needed_ = 0;
    bytes_seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    append_utf8(out, kReplacement);
    return utf8_byte(b, out);
  }
  lower_ = 0x80;
  upper_ = 0xBF;
  code_point_ = (code_point_ << 6) | (b & 0x3F);
  if (++bytes_seen_ != bytes_needed_) return;
  append_utf8(out, static_cast<char32_t>(code_point_));
  code_point_ = 0;
  bytes_needed_ = 0;
  bytes_seen_ = 0;
}

// The Encoding Standard's shared UTF-16 decoder, one byte at a time.
void StreamingDecoder::utf16_byte(uint8_t b, std::string& out) {
  if (lead_byte_ < 0) {
    lead_byte_ = b;
    return;
  }
  const uint32_t lead = static_cast<uint32_t>(lead_byte_);
  lead_byte_ = -1;
  const uint32_t unit = mode_ == Mode::Utf16Le ? (b << 8) | lead : (lead << 8) | b;
  if (lead_surrogate_ != 0) {
    const uint32_t high = lead_surrogate_;
    lead_surrogate_ = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
      return;
    }
    // The lone high surrogate is malformed; the unit's two bytes are read again.
    append_utf8(out, kReplacement);
    utf16_byte(static_cast<uint8_t>(lead), out);
    return utf16_byte(b, out);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    lead_surrogate_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    append_utf8(out, kReplacement);
    return;
  }
  append_utf8(out, static_cast<char32_t>(unit));
}

}  // namespace vestrion
