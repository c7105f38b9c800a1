// Cleaning a reply for speech, the WAV encoding and the data URL: pure functions, no voice needed.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "speech/speech_text.h"
#include "speech/wav.h"
#include "speech_test_support.h"

namespace vestrion {
namespace {

using testing::decode_wav_data_url;
using testing::parse_wav;

// Builds n copies of piece, so a multibyte character such as "ж" can be repeated, which the
// std::string(count, char) constructor cannot do.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Table-driven: each case's name goes into SCOPED_TRACE, so a failure points to its row.
TEST(CleanTextForSpeech, Cases) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string text;
    std::string cleaned;
  };
  // The limit cases rely on exact counts. In link_removed_before_limit, the 5990 letters plus " b
  // " make 5993 characters once the link is gone, which leaves room for only 7 of the 20 "c". In
  // limit_counts_separators_before_collapse, the 6000 characters examined are the 5999 letters and
  // one space; the trailing space is then trimmed, and "b" is never reached. Because "[" is
  // removed as a separator, the 200000 brackets in many_open_brackets leave nothing, and their "a"
  // lies past the limit.
  const std::vector<Case> cases = {
      // Links keep only their text.
      {"link", "см. [сайт банка](https://bank.ru/a_b) сегодня", "см. сайт банка сегодня"},
      {"image_link_keeps_bang", "![график](chart.png) выше", "!график выше"},
      {"empty_target", "[текст]() дальше", "текст дальше"},
      {"link_text_not_searched_again", "[a [b](c)](d)", "a b d"},
      {"two_links", "[a](x)[b](y)", "ab"},
      {"bracket_space_paren_is_no_link", "[a] (b)", "a b"},
      {"paren_without_close_is_no_link", "[a](b c", "a b c"},
      {"bracket_letter_bracket_paren_at_end", "x [a](", "x a"},
      {"bracket_letter_bracket_alone", "[a]", "a"},
      {"open_bracket_last", "a [", "a"},
      {"close_before_open", "a](b) [c", "a b c"},
      {"link_target_with_parens_ends_at_first", "[a](b(c)d)", "ad"},
      {"link_with_multibyte_text", "[Счёт №1 😀](u)", "Счёт №1 😀"},
      // Separators: each run becomes one space; the ends are trimmed.
      {"markdown_block", "# Заголовок\n\n1. **Пункт** первый", "Заголовок 1. Пункт первый"},
      {"list_item_dash_stays", "- пункт\n- другой", "- пункт - другой"},
      {"underscore_between_words", "слово_слово и слово-слово", "слово слово и слово-слово"},
      {"quoted_table_line", "> | `код` | __жирный__ | (1 500 ₽) | +5% = $100 ~ ok! |",
       "код жирный 1 500 ₽ +5% = $100 ~ ok!"},
      {"white_space_characters",
       "a\tb\nc\x0B" "d\x0C" "e\rf\xC2\x85g\xC2\xA0h\xE1\x9A\x80i\xE2\x80\x80j\xE2\x80\x8Ak\xE2\x80\xA8l\xE2\x80\xA9m"
       "\xE2\x80\xAFn\xE2\x81\x9Fo\xE3\x80\x80p",
       "a b c d e f g h i j k l m n o p"},
      {"zero_width_space_is_not_white_space", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
      {"control_characters_kept", "a\x01" "b\x1F" "c\x7F", "a\x01" "b\x1F" "c\x7F"},
      {"nul_kept", "a" + nul + "b", "a" + nul + "b"},
      {"emoji_only", "😀😀", "😀😀"},
      {"run_at_start", "  ** a", "a"},
      {"only_separators", "*** ## \n> | _ `", ""},
      {"empty", "", ""},
      // At most 6000 characters are examined, after the links are removed, separators included.
      {"letter_beyond_limit", std::string(7000, ' ') + "a", ""},
      {"link_removed_before_limit", std::string(5990, 'a') + " [b](https://x.ru/long/target) " + std::string(20, 'c'),
       std::string(5990, 'a') + " b " + std::string(7, 'c')},
      {"limit_counts_separators_before_collapse", std::string(5999, 'a') + "  b", std::string(5999, 'a')},
      {"limit_in_scalars_not_bytes", repeat("ж", 6001), repeat("ж", 6000)},
      {"exactly_limit", std::string(6000, 'a'), std::string(6000, 'a')},
      // A long run of "[" with no "]" after it is plain text.
      {"many_open_brackets", std::string(200000, '[') + "a", ""},
      {"many_open_brackets_then_link", "[[[[a](b)", "a"},
  };
  // Besides the exact text, every case also checks that the result stays within kSpeechTextLimit
  // counted in scalars, so a wrong expectation cannot hide an overlong result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cleaned = clean_text_for_speech(c.text);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_LE(count_scalars(cleaned), kSpeechTextLimit);
  }
}

// The expected values match scaling by 32767, truncating toward zero and clamping to ±1, with NaN
// giving 0. For example, 0.5 × 32767 = 16383.5 gives 16383, and 0.99999 gives 32766.67, which
// becomes 32766. Likewise 3.0518e-5 × 32767 ≈ 0.99998 gives 0, while 3.0519e-5 gives ≈ 1.00002,
// which becomes 1.
TEST(WavSample, Conversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    int16_t expected;
  };
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.5f, 32767}, {-1.5f, -32767},
      {nan, 0},        {-nan, 0},       {0.99999f, 32766}, {-0.99999f, -32766}, {inf, 32767}, {-inf, -32767},
      {0.0f, 0},       {-0.0f, 0},      {1e-6f, 0},        {3.0518e-5f, 0},     {3.0519e-5f, 1},
  };
  // On failure, the input value is printed, because the case array carries no names.
  for (const Case& c : cases) EXPECT_EQ(wav_sample(c.x), c.expected) << c.x;
}

// Seven samples give 44 + 14 = 58 bytes; 2.0 is clamped, and NaN from std::nanf becomes 0.
TEST(EncodeWav, HeaderAndSamplesReadBack) {
  const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, std::nanf("")};
  const std::string bytes = encode_wav(samples, 22050);
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  auto wav = parse_wav(bytes);
  ASSERT_TRUE(wav);
  testing::expect_wav_header(*wav, 22050, samples.size());
  EXPECT_EQ(wav->samples, (std::vector<int16_t>{0, 32767, -32767, 16383, -16383, 32767, 0}));
}

// With no samples, the output is the bare 44-byte header, so the raw offsets 24 (sample rate) and
// 28 (byte rate) can be read directly without parse_wav.
TEST(EncodeWav, RateFieldsUseUnsignedArithmetic) {
  const std::string bytes = encode_wav({}, 0xF0000000u);
  EXPECT_EQ(testing::le32(bytes, 24), 0xF0000000u);
  EXPECT_EQ(testing::le32(bytes, 28), 0xE0000000u);  // 2 × rate, modulo 2^32
}

// The 44-byte empty WAV has a RIFF size of 44 − 8 = 36. Its Base64 is 4 × 15 = 60 characters,
// which with the 22-character prefix makes 82.
TEST(WavDataUrl, NoSamplesGiveTheEmptyWav) {
  const std::string bytes = encode_wav({}, 16000);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(testing::le32(bytes, 4), 36u);
  EXPECT_EQ(testing::le32(bytes, 40), 0u);
  const std::string url = wav_data_url(bytes);
  EXPECT_EQ(url.size(), 82u);
  EXPECT_EQ(decode_wav_data_url(url), bytes);
}

// The byte pattern is deterministic but does not repeat within a short period, so a misplaced
// block shows up as a mismatch. Lengths 0 to 5 cover the zero, one and two "=" endings.
TEST(WavDataUrl, Base64OfEveryLengthDecodesBack) {
  // Lengths around the padding cases and across the encoder's internal block of 3 MiB.
  std::string bytes;
  for (size_t i = 0; i < 3 * (1u << 20) + 7; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 9));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{3u << 20},
                   (size_t{3} << 20) + 1, (size_t{3} << 20) + 2, bytes.size()}) {
    const std::string url = wav_data_url(std::string_view(bytes).substr(0, n));
    // Every 3 input bytes, rounded up, give 4 characters. For example, n = 1 gives 4 and n = 4
    // gives 8.
    ASSERT_EQ(url.size(), testing::kWavDataUrlPrefix.size() + 4 * ((n + 2) / 3)) << n;
    // Only the Base64 alphabet may follow the prefix, which also rules out line breaks.
    EXPECT_EQ(url.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", testing::kWavDataUrlPrefix.size()),
              std::string::npos)
        << n;
    EXPECT_EQ(decode_wav_data_url(url), bytes.substr(0, n)) << n;
  }
  // These are fixed vectors for one and two padding characters and for none. The bytes FB FF split
  // into the 6-bit values 62, 63 and 60, giving "+", "/" and "8", which exercises the two
  // non-alphanumeric characters.
  EXPECT_EQ(wav_data_url("M"), "data:audio/wav;base64,TQ==");
  EXPECT_EQ(wav_data_url("Ma"), "data:audio/wav;base64,TWE=");
  EXPECT_EQ(wav_data_url("Man"), "data:audio/wav;base64,TWFu");
  EXPECT_EQ(wav_data_url("\xFB\xFF"), "data:audio/wav;base64,+/8=");
}

}  // namespace
}  // namespace vestrion
