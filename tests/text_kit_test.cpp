/*
 * Tests the scrambled text store and the UTF-8 helpers. scrambled applies the keystream to a copy,
 * and descramble_text must give the plain text back at the same length, turning malformed bytes
 * into U+FFFD. The Unicode tests cover which code points count as white space when trimming and
 * splitting, counting and cutting by scalar, and encoding and decoding of one- to four-byte
 * sequences.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/stored_text.h"
#include "base/unicode_text.h"

namespace vestrion {
namespace {

std::string scrambled(std::string plain) {
  // Applied in place to the copy taken by value.
  apply_text_keystream(plain);
  return plain;
}

TEST(StoredText, RoundTripsAndKeepsTheLength) {
  const std::string plain = "## Подушка безопасности\nТри–шесть месяцев расходов.";
  const std::string block = scrambled(plain);
  ASSERT_EQ(block.size(), plain.size());
  EXPECT_NE(block, plain);
  StoredText text{reinterpret_cast<const unsigned char*>(block.data()), block.size()};
  EXPECT_EQ(descramble_text(text), plain);
  EXPECT_EQ(descramble_text(text), plain) << "a second call gives the same text";
}

TEST(StoredText, EmptyBlockGivesEmptyText) {
  EXPECT_EQ(descramble_text(StoredText{nullptr, 0}), "");
}

TEST(StoredText, MalformedPlainBytesBecomeReplacementCharacters) {
  const std::string block = scrambled(std::string("a\xff" "b\xd0", 4));
  StoredText text{reinterpret_cast<const unsigned char*>(block.data()), block.size()};
  // 0xFF is never valid, and 0xD0 is a lead byte cut off at the end; each becomes EF BF BD, the
  // UTF-8 form of U+FFFD.
  EXPECT_EQ(descramble_text(text), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(UnicodeText, WhiteSpaceTrimSplitAndCount) {
  // U+00A0, U+2003, U+3000 and U+0085 are white space; U+200B (zero width space) is not.
  const std::string text = "\xC2\xA0 один\t\xE2\x80\x83два\xE3\x80\x80\xE2\x80\x8Bтри\xC2\x85";
  // The leading U+00A0 and space and the trailing U+0085 go, while the inner tab and wide spaces
  // stay.
  EXPECT_EQ(trim_white_space(text), "один\t\xE2\x80\x83два\xE3\x80\x80\xE2\x80\x8Bтри");
  const auto pieces = split_white_space(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "один");
  EXPECT_EQ(pieces[1], "два");
  // U+200B is not a separator, so it stays at the front of the third piece.
  EXPECT_EQ(pieces[2], "\xE2\x80\x8Bтри");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
  EXPECT_TRUE(split_white_space("  ").empty());
  // Eight bytes make three scalars: 2 + 2 + 4.
  EXPECT_EQ(count_scalars("ёж😀"), 3u);
  EXPECT_EQ(first_scalars("ёж😀x", 3), "ёж😀");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(UnicodeText, EncodesAndDecodesEveryLength) {
  // One character of each UTF-8 length, 1 to 4 bytes; next_scalar must consume exactly the bytes
  // append_utf8 wrote.
  for (char32_t c : {U'a', U'ё', U'€', U'😀'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t i = 0;
    EXPECT_EQ(next_scalar(s, i), c);
    EXPECT_EQ(i, s.size());
  }
}

}  // namespace
}  // namespace vestrion

namespace vestrion {
extern const StoredText kTestStoredTexts[];
extern const std::size_t kTestStoredTexts_count;

namespace {

TEST(StoredText, BuildStepStoresEachFileScrambledInOrder) {
  // Exactly two entries are expected: the first scrambled from the text below, the second empty.
  ASSERT_EQ(kTestStoredTexts_count, 2u);
  const StoredText first = kTestStoredTexts[0];
  const std::string plain = "## Заголовок\nТекст раздела.\n";
  ASSERT_EQ(first.size, plain.size());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(first.bytes), first.size), plain);
  EXPECT_EQ(descramble_text(first), plain);
  EXPECT_EQ(descramble_text(kTestStoredTexts[1]), "");
}

}  // namespace
}  // namespace vestrion
