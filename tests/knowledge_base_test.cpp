// The knowledge base's chunking, terms and inverse document frequencies, on small documents made
// here, and the built-in documents as the program carries them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/stored_text.h"
#include "rag/knowledge_base.h"
#include "rag/knowledge_documents.h"
#include "rag/rag_state.h"

namespace vestrion {
namespace {

using Texts = std::vector<std::string>;

// One case: a document and the chunks that chunk_document must return for it, in order.
struct ChunkCase {
  const char* name;
  std::string document;
  Texts chunks;
};

// The cases fix the rules: only a line that starts with exactly two number signs and a space opens
// a chunk, CRLF ends become LF while a lone CR stays, each chunk is trimmed at both ends, and a
// chunk that trims to nothing is dropped.
TEST(KnowledgeBase, ChunksDocumentsAtHeadingLines) {
  const std::vector<ChunkCase> cases = {
      {"no_heading_is_one_chunk", "Просто текст\nвторая строка\n", {"Просто текст\nвторая строка"}},
      {"empty_document", "", {}},
      {"blank_document", " \n\n\t \xC2\xA0\n", {}},
      {"text_before_first_heading", "Вступление\n## Первый\nтекст", {"Вступление", "## Первый\nтекст"}},
      {"three_number_signs_stay_in_section", "## A\nline\n### sub\nmore", {"## A\nline\n### sub\nmore"}},
      {"two_headings_in_a_row", "## A\n## B\ntext", {"## A", "## B\ntext"}},
      {"crlf_line_ends", "## A\r\nline one\r\nline two\r\n", {"## A\nline one\nline two"}},
      {"crlf_between_sections", "## A\r\nx\r\n\r\n## B\r\ny", {"## A\nx", "## B\ny"}},
      {"lone_cr_stays_in_line", "## A\rB\nC", {"## A\rB\nC"}},
      {"no_space_or_leading_space_is_no_heading", "## A\n##B\n ## C\n#### D", {"## A\n##B\n ## C\n#### D"}},
      {"bare_mark_is_a_heading", "intro\n## \nbody", {"intro", "## \nbody"}},
      {"bare_mark_alone_trims_to_its_signs", "## ", {"##"}},
      {"blank_lines_inside_stay_ends_trimmed", "\n\n## A\n\n\nтекст\n\n\xC2\xA0", {"## A\n\n\nтекст"}},
      {"blank_text_before_heading_gives_no_chunk", " \n\n## A\nx", {"## A\nx"}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_document(c.document), c.chunks);
  }
}

// Chunks of all documents are laid end to end in document order: a document's headless tail stays
// its own chunk instead of joining the next heading, and the empty document adds none.
TEST(KnowledgeBase, ChunksOfSeveralDocumentsFollowTheirOrderAndNeverJoin) {
  const Texts documents = {"## A\nпервый", "хвост без заголовка", "", "## B\nвторой\n## C\nтретий"};
  const KnowledgeBase base = build_knowledge_base(documents);
  Texts texts;
  for (const auto& chunk : base.chunks) texts.push_back(chunk.chunk_text);
  EXPECT_EQ(texts, (Texts{"## A\nпервый", "хвост без заголовка", "## B\nвторой", "## C\nтретий"}));
}

struct TermCase {
  const char* name;
  std::string text;
  Texts terms;
};

// Terms are lowercased with ё folded to е, split at anything that is not a letter or a number, and
// kept only at four scalars or more, so "и", "год" and "e" vanish.
TEST(KnowledgeBase, TokenizesTerms) {
  const std::vector<TermCase> cases = {
      {"yo_and_case_folded_short_pieces_dropped", "Ёлка и ЕЛКА, 2024-й год!", {"елка", "елка", "2024"}},
      {"hyphen_splits", "e-mail", {"mail"}},
      {"underscore_splits", "cash_flow", {"cash", "flow"}},
      {"final_sigma_at_word_end_only", "ΟΔΥΣΣΕΥΣ ΣΟΦΙΑ", {"οδυσσευς", "σοφια"}},
      // U+0130 lowercases to i + U+0307; the combining dot is not alphabetic and splits.
      {"dotted_capital_i", "İSTANBUL", {"stanbul"}},
      {"four_scalars_are_enough", "НДФЛ 3-НДФЛ ОФЗ", {"ндфл", "ндфл"}},
      {"apostrophe_and_quotes_split", "д'Артаньян «вклад»", {"артаньян", "вклад"}},
      {"number_categories_count", "Ⅻ½٣٣ x²³⁴⁵", {"ⅻ½٣٣", "x²³⁴⁵"}},
      {"symbols_and_emoji_split", "деньги💰копилка 100%/год", {"деньги", "копилка"}},
      {"invalid_utf8_splits", "abcd\xff" "efgh", {"abcd", "efgh"}},
      {"duplicates_kept_in_order", "Вклад вклад ВКЛАД вкладчик", {"вклад", "вклад", "вклад", "вкладчик"}},
      {"empty", "", {}},
      {"white_space_only", " \t\n\xE3\x80\x80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize_terms(c.text), c.terms);
  }
}

TEST(KnowledgeBase, CountsEveryTermOfEveryChunk) {
  // The heading's word counts too: "Бюджет" folds into the body's "бюджет" for a count of 2, while
  // "бюджета" stays a term of its own because nothing strips endings.
  const KnowledgeBase base = build_knowledge_base(Texts{"## Бюджет\nбюджет, Бюджета! и ещё", "## Да\nи"});
  ASSERT_EQ(base.chunks.size(), 2u);
  const auto& counts = base.chunks[0].term_counts;
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("бюджет"), 2u);
  EXPECT_EQ(counts.at("бюджета"), 1u);
  // "Да", "и" and the three-scalar "ещё" are all too short, so the second chunk has an empty map
  // but keeps its index.
  EXPECT_TRUE(base.chunks[1].term_counts.empty()) << "a chunk without terms keeps its place";
}

// The values match idf = ln(N / df + 1) in float: one chunk with df 1 gives ln 2 = 0.6931472, and
// 100 chunks give ln 101 for the rare term and ln 2 for the term in every chunk. The comparisons
// are exact, so a double computation rounded to float afterwards could fail.
TEST(KnowledgeBase, InverseDocumentFrequencyInSinglePrecision) {
  {
    const KnowledgeBase one = build_knowledge_base(Texts{"## вклад\nвклад ставка"});
    EXPECT_EQ(one.idf.size(), 2u);
    EXPECT_EQ(one.idf.at("вклад"), 0.6931472f);
    EXPECT_EQ(one.idf.at("ставка"), 0.6931472f);
  }
  {
    Texts documents;
    for (int i = 0; i < 100; ++i) documents.push_back("## раздел\nобщий" + std::string(i == 7 ? " редкий" : ""));
    const KnowledgeBase hundred = build_knowledge_base(documents);
    ASSERT_EQ(hundred.chunks.size(), 100u);
    EXPECT_EQ(hundred.idf.at("редкий"), std::log(101.0f));
    EXPECT_EQ(hundred.idf.at("общий"), std::log(2.0f));
  }
  {
    // df counts chunks, not occurrences: 2 of 3 chunks hold the term, one of them twice.
    const KnowledgeBase three = build_knowledge_base(Texts{"## a\nкредит кредит", "## b\nкредит", "## c\nвклад"});
    EXPECT_EQ(three.idf.at("кредит"), std::log(3.0f / 2.0f + 1.0f));
    EXPECT_EQ(three.idf.at("вклад"), std::log(4.0f));
  }
  EXPECT_TRUE(build_knowledge_base(Texts{}).idf.empty());
  EXPECT_TRUE(build_knowledge_base(Texts{}).chunks.empty());
}

TEST(KnowledgeBase, BuiltInDocumentsAreFourteenSectionedTexts) {
  ASSERT_EQ(kKnowledgeDocuments_count, 14u);
  // The state builds its knowledge base from the built-in texts; the same address on a second call
  // shows it is built once and then reused.
  RagState state;
  const KnowledgeBase& base = state.knowledge_base();
  EXPECT_EQ(&base, &state.knowledge_base()) << "built once";
  std::size_t chunks = 0;
  for (std::size_t i = 0; i < kKnowledgeDocuments_count; ++i) {
    // The stored texts are scrambled and must be descrambled before chunking, just as the base
    // reads them.
    const std::string text = descramble_text(kKnowledgeDocuments[i]);
    SCOPED_TRACE(i + 1);
    EXPECT_NE(text.find("## "), std::string::npos);
    chunks += chunk_document(text).size();
  }
  // Equal totals show that the base chunks the built-in texts exactly as chunk_document does, and
  // the loop below that every one of those chunks yields at least one term.
  ASSERT_EQ(base.chunks.size(), chunks);
  for (const auto& chunk : base.chunks) {
    EXPECT_FALSE(chunk.term_counts.empty()) << chunk.chunk_text;
  }
}

}  // namespace
}  // namespace vestrion
