// Text embedding with the generated tiny embedding model (bert, mean pooling) through llama.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rag/embedding.h"
#include "rag_test_support.h"

namespace vestrion {
namespace {

using testing::RagModelTest;

// Euclidean length, used to check that the output is normalised.
float length_of(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

class EmbedText : public RagModelTest {
 protected:
  // Each test gets a fresh RagState with the embedding model loaded through the shared helper.
  void SetUp() override { testing::load_embed_model(state); }
  RagState state;
};

TEST_F(EmbedText, GivesUnitVectorsOfTheModelWidth) {
  // The last argument marks the text as a query (true) or a passage (false).
  const auto vector = embed_text(state, "Сколько откладывать на подушку безопасности?", true);
  ASSERT_TRUE(vector);
  // The width is read from the model held in the slot, through a PoisonGuard.
  EXPECT_EQ(vector->size(), static_cast<std::size_t>(llama_model_n_embd_out(PoisonGuard(state.embed_model_slot)->get())));
  EXPECT_NEAR(length_of(*vector), 1.0f, 1e-5f);
  // A second call must give an equal optional, so embedding has no hidden state between calls.
  EXPECT_EQ(embed_text(state, "Сколько откладывать на подушку безопасности?", true), vector) << "deterministic";
}

TEST_F(EmbedText, EmptyTextStillGivesAVectorFromItsPrefix) {
  const auto query = embed_text(state, "", true);
  const auto passage = embed_text(state, "", false);
  ASSERT_TRUE(query && passage);
  // With no text at all, the query flag alone still changes the vector.
  EXPECT_NE(*query, *passage);
}

TEST_F(EmbedText, QueryAndPassageOfOneTextDiffer) {
  const auto query = embed_text(state, "ипотека", true);
  const auto passage = embed_text(state, "ипотека", false);
  ASSERT_TRUE(query && passage);
  EXPECT_NE(*query, *passage);
}

TEST_F(EmbedText, OnlyTheFirst512TokensCount) {
  std::string long_text;
  // 600 repetitions run past the limit, so the differing last word falls beyond the cut and both
  // vectors come out equal.
  for (int i = 0; i < 600; ++i) long_text += "money ";
  const auto a = embed_text(state, long_text + "apple", false);
  const auto b = embed_text(state, long_text + "orange", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Within the limit the end of the text still matters.
  EXPECT_NE(embed_text(state, "money apple", false), embed_text(state, "money orange", false));
}

TEST_F(EmbedText, SpecialTokenSpellingIsReadAsTheToken) {
  // The vocabulary lowercases plain text, so "[sep]" is three plain tokens; "[SEP]" is the marker.
  const auto special = embed_text(state, "[SEP]", false);
  const auto plain = embed_text(state, "[sep]", false);
  ASSERT_TRUE(special && plain);
  EXPECT_NE(*special, *plain);
}

TEST_F(EmbedText, TextsThatCannotBeEmbeddedGiveNoVector) {
  // A length of 15 keeps the embedded NUL: 4 UTF-8 bytes, then the NUL, then 10 bytes.
  EXPECT_FALSE(embed_text(state, std::string("до\0после", 15), false)) << "a NUL cannot reach llama.cpp";
  EXPECT_TRUE(embed_text(state, "abc\xff\xfe", true)) << "bytes that are not UTF-8 are still embedded";
}

TEST_F(RagModelTest, NoModelGivesNoVectorWithoutTouchingTheModel) {
  RagState empty;
  EXPECT_FALSE(embed_model_loaded(empty));
  EXPECT_FALSE(embed_text(empty, "вклад", true));
  // The counter stays at zero, so nothing was sent to a model.
  EXPECT_EQ(empty.texts_embedded.load(), 0u);
}

TEST_F(RagModelTest, PoisonedSlotMeansNoModel) {
  RagState state;
  testing::load_embed_model(state);
  try {
    // The guard is destroyed while the exception unwinds; afterwards the slot reports no model.
    PoisonGuard slot(state.embed_model_slot);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(embed_model_loaded(state));
  EXPECT_FALSE(embed_text(state, "вклад", true));
}

TEST(L2Normalize, ScalesToUnitLengthOrLeavesDegenerateVectorsAlone) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
  };
  // NaN in the input makes the sum of squares NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"three_four_five", {3.0f, 4.0f}, {0.6f, 0.8f}},
      {"already_unit", {0.0f, -1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}},
      {"zero", {0.0f, 0.0f}, {0.0f, 0.0f}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = c.in;
    l2_normalize(v);
    ASSERT_EQ(v.size(), c.out.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], c.out[i]);
  }
  std::vector<float> with_nan = {1.0f, nan};
  l2_normalize(with_nan);
  // The NaN case is checked apart from the table because NaN never compares equal to itself.
  EXPECT_EQ(with_nan[0], 1.0f) << "a sum that is not a number leaves the vector unchanged";
}

}  // namespace
}  // namespace vestrion
