// Keyword scoring, the vector stage's lists, reciprocal-rank fusion and retrieve_context, on
// knowledge bases made here; the vector stage with the generated tiny embedding model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "rag/embed_setup.h"
#include "rag/embedding.h"
#include "rag/retrieval.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"

#include <nlohmann/json.hpp>

namespace vestrion {
namespace {

using Indices = std::vector<std::size_t>;
using Texts = std::vector<std::string>;

// A knowledge base given by its term counts and idf values directly.
KnowledgeBase made_of(std::vector<std::unordered_map<std::string, uint32_t>> chunks,
                      std::unordered_map<std::string, float> idf) {
  KnowledgeBase base;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    base.chunks.push_back(KnowledgeChunk{"chunk " + std::to_string(i), std::move(chunks[i])});
  }
  base.idf = std::move(idf);
  return base;
}

std::vector<ScoredChunk> all_hits(const KnowledgeBase& base, std::vector<std::string> terms) {
  KeywordScorer scorer(base, std::move(terms));
  std::vector<ScoredChunk> hits;
  while (auto hit = scorer.next_scored_chunk()) hits.push_back(*hit);
  return hits;
}

TEST(KeywordScore, OneMatchingChunkTermCountsPerQueryTerm) {
  struct Case {
    const char* name;
    std::unordered_map<std::string, uint32_t> chunk;
    std::vector<std::string> query;
    float score;  // 0: no hit
  };
  const std::unordered_map<std::string, float> idf = {
      {"вклад", 2.0f}, {"вкладчик", 1.5f}, {"вкладом", 2.0f}, {"кредит", 0.5f}, {"кредитный", 3.0f}, {"ставка", 1.0f}};
  const std::vector<Case> cases = {
      // Equal term (1 x 2.0) and a longer one it begins (2 x 1.5): the equal one, never both.
      {"exact_match_first", {{"вклад", 1}, {"вкладчик", 2}}, {"вклад"}, 2.0f},
      // Without an equal term: the best-weighted of the terms it begins.
      {"best_prefix_match", {{"вкладчик", 2}, {"вкладом", 1}}, {"вклад"}, 3.0f},
      // A longer query term reaches a shorter chunk term of at least four characters.
      {"query_begins_chunk_term", {{"кредит", 3}}, {"кредитный"}, 1.5f},
      {"no_common_prefix", {{"кредит", 3}}, {"кредо"}, 0.0f},
      {"terms_add_up", {{"кредит", 2}, {"ставка", 1}}, {"кредит", "ставка"}, 2.0f},
      {"idf_of_the_chunk_term", {{"кредитный", 1}}, {"кредит"}, 3.0f},
      {"empty_query", {{"кредит", 1}}, {}, 0.0f},
      {"chunk_without_terms", {}, {"кредит"}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hits = all_hits(made_of({c.chunk}, idf), c.query);
    if (c.score == 0.0f) {
      EXPECT_TRUE(hits.empty());
    } else {
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].score, c.score);
    }
  }
}

TEST(KeywordScore, HitsComeInChunkOrderAndSkipChunksWithoutScore) {
  const auto base = made_of({{{"ставка", 1}}, {{"кредит", 1}}, {}, {{"ставка", 3}}}, {{"ставка", 1.0f}, {"кредит", 1.0f}});
  EXPECT_EQ(all_hits(base, {"ставка"}), (std::vector<ScoredChunk>{{0, 1.0f}, {3, 3.0f}}));
}

TEST(KeywordList, BestFirstEqualScoresInChunkOrderCutToTen) {
  std::vector<std::unordered_map<std::string, uint32_t>> chunks;
  // Twelve hits: chunk i has the term (i % 4 + 1) times, so scores repeat.
  for (uint32_t i = 0; i < 12; ++i) chunks.push_back({{"ставка", i % 4 + 1}});
  const auto base = made_of(chunks, {{"ставка", 1.0f}});
  EXPECT_EQ(keyword_list(base, {"ставка"}), (Indices{3, 7, 11, 2, 6, 10, 1, 5, 9, 0}));
}

TEST(VectorStage, FiltersKeywordsAndRanksBySimilarity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Keyword hits A (0) before B (1); similarities A 0.9, B 0.5, C (2) 0.95, D (3) 0.1.
  EXPECT_EQ(vector_stage_lists({0, 1}, {0.9f, 0.5f, 0.95f, 0.1f}), (std::vector<Indices>{{0}, {2, 0}}));
  // Exactly at the threshold counts; just below and not-a-number do not.
  const float below = std::nextafter(kMinSimilarity, 0.0f);
  EXPECT_EQ(vector_stage_lists({1, 0, 2}, {kMinSimilarity, below, nan}), (std::vector<Indices>{{0}, {0}}));
  // No chunk reaches the threshold: nothing at all, however good the keyword hits.
  EXPECT_TRUE(vector_stage_lists({0, 1}, {0.5f, 0.2f}).empty());
  // Only vector hits; equal similarities keep chunk order; at most ten.
  std::vector<float> twelve(12, 0.9f);
  twelve[11] = 0.99f;
  EXPECT_EQ(vector_stage_lists({}, twelve), (std::vector<Indices>{{11, 0, 1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST(Fusion, ReciprocalRanksAddUpInSinglePrecision) {
  // The example: filtered keyword list A, vector list C, A: A = 1/61 + 1/62, C = 1/61.
  EXPECT_EQ(fuse_ranked_lists({{0}, {2, 0}}), (Indices{0, 2}));
  EXPECT_TRUE(fuse_ranked_lists({}).empty());
  // Equal fused scores (1/61 each) come in chunk order.
  EXPECT_EQ(fuse_ranked_lists({{5}, {2}}), (Indices{2, 5}));
  // Three at most; a chunk in two lists beats one at the top of a single list.
  EXPECT_EQ(fuse_ranked_lists({{1, 2, 3, 4}, {9, 2}}), (Indices{2, 1, 9}));
  // Contributions add up over lists: 1/61 + 1/62 + 1/61 beats 1/62 + 1/61.
  EXPECT_EQ(fuse_ranked_lists({{7, 8}, {8, 7}, {7}}), (Indices{7, 8}));
  const float first = 1.0f / ((0.0f + 60.0f) + 1.0f);
  const float tenth = 1.0f / ((9.0f + 60.0f) + 1.0f);
  EXPECT_EQ(first, 1.0f / 61.0f);
  EXPECT_EQ(tenth, 1.0f / 70.0f);
}

TEST(RetrieveContext, KeywordsAloneWithoutTheEmbeddingModel) {
  RagState state(testing::small_knowledge());
  const auto& chunks = state.knowledge_base().chunks;
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(retrieve_context(state, {"Как досрочно гасить ипотеку?"}), (Texts{chunks[2].chunk_text}));
  EXPECT_EQ(retrieve_context(state, {"ипотека", "ипотека"}), retrieve_context(state, {"ипотека"}))
      << "the same query twice doubles every score";
  // Two queries, each with its own best chunk: both, the first query's first (equal 1/61 -> chunk order).
  EXPECT_EQ(retrieve_context(state, {"безопасный счёт мошенники", "подушка безопасности"}),
            (Texts{chunks[1].chunk_text, chunks[3].chunk_text}));
  EXPECT_LE(retrieve_context(state, {"расходы бюджет подушка ипотека мошенники"}).size(), kMaxContextChunks);
}

TEST(RetrieveContext, NothingForNoQueriesBlankQueriesOrShortWords) {
  RagState state(testing::small_knowledge());
  EXPECT_TRUE(retrieve_context(state, {}).empty());
  EXPECT_TRUE(retrieve_context(state, {"", " \t\n", "\xC2\xA0\xE3\x80\x80"}).empty());
  EXPECT_TRUE(retrieve_context(state, {"как мне быть?"}).empty()) << "words shorter than four characters";
  EXPECT_EQ(state.texts_embedded.load(), 0u);
}

TEST(RetrieveContext, TwelveKeywordHitsOnlyTheBestTenEnterTheFusion) {
  // Y, Z, W (chunks 0-2) top one query each; X (chunk 14) tops "залог" and is the twelfth hit of
  // "ставка". Cut to ten, X ties with them at 1/61 and comes last by chunk order; uncut, its
  // extra 1/72 would put it first.
  std::vector<std::string> documents = {"## Y\nвклад", "## Z\nкредит", "## W\nналог"};
  for (int i = 0; i < 11; ++i) documents.push_back("## Ставка " + std::to_string(i) + "\nставка ставка");
  documents.push_back("## X\nставка залог");
  RagState state(testing::knowledge_of(documents));
  ASSERT_EQ(state.knowledge_base().chunks.size(), 15u);
  EXPECT_EQ(keyword_list(state.knowledge_base(), {"ставка"}).size(), kMaxListLen);
  EXPECT_EQ(retrieve_context(state, {"ставка", "залог", "вклад", "кредит", "налог"}),
            (Texts{"## Y\nвклад", "## Z\nкредит", "## W\nналог"}));
}

// The vector stage through retrieve_context with the real tiny model: the query's own vector is
// taken from the model, and the stored chunk vectors are made to have chosen similarities to it.
class RetrieveContextVectors : public testing::RagModelTest {
 protected:
  // A unit vector whose similarity with the unit vector q is s.
  static std::vector<float> at_similarity(const std::vector<float>& q, float s) {
    std::vector<float> u(q.size(), 0.0f);
    // Pick the axis least aligned with q, take out its q part, normalise: u is orthogonal to q.
    std::size_t axis = 0;
    for (std::size_t k = 1; k < q.size(); ++k)
      if (std::fabs(q[k]) < std::fabs(q[axis])) axis = k;
    u[axis] = 1.0f;
    const float along = q[axis];
    for (std::size_t k = 0; k < q.size(); ++k) u[k] -= along * q[k];
    l2_normalize(u);
    std::vector<float> v(q.size());
    const float rest = std::sqrt(1.0f - s * s);
    for (std::size_t k = 0; k < q.size(); ++k) v[k] = s * q[k] + rest * u[k];
    return v;
  }
};

TEST_F(RetrieveContextVectors, FusionExampleAThenC) {
  // A matches the query strongly, B weakly, C and D not at all.
  const auto knowledge = testing::knowledge_of(
      {"## A\nипотека ипотека ипотека", "## B\nипотека и ещё много других разных слов", "## C\nсовсем другое", "## D\nпрочее"});
  const std::string query = "ипотека";
  RagState keywords_only(knowledge);
  EXPECT_EQ(retrieve_context(keywords_only, {query}),
            (Texts{"## A\nипотека ипотека ипотека", "## B\nипотека и ещё много других разных слов"}));

  RagState state(knowledge);
  testing::load_embed_model(state);
  const auto q = embed_text(state, query, /*is_query=*/true);
  ASSERT_TRUE(q);
  *PoisonGuard(state.chunk_vectors) =
      ChunkVectors{at_similarity(*q, 0.9f), at_similarity(*q, 0.5f), at_similarity(*q, 0.95f), at_similarity(*q, 0.1f)};
  EXPECT_EQ(retrieve_context(state, {query}), (Texts{"## A\nипотека ипотека ипотека", "## C\nсовсем другое"}));
}

TEST_F(RetrieveContextVectors, ComputesChunkVectorsAtTheFirstVectorQuery) {
  RagState state(testing::small_knowledge());
  testing::load_embed_model(state);
  const std::size_t chunks = state.knowledge_base().chunks.size();
  const auto result = retrieve_context(state, {"ипотека", "  ", "как быть"});
  EXPECT_LE(result.size(), kMaxContextChunks);
  EXPECT_TRUE(PoisonGuard(state.chunk_vectors)->has_value());
  EXPECT_EQ(state.texts_embedded.load(), chunks + 2) << "every chunk once, then each non-blank query";
  (void)retrieve_context(state, {"ипотека"});
  EXPECT_EQ(state.texts_embedded.load(), chunks + 3);
}

TEST_F(RetrieveContextVectors, ARetrievalDuringTheModelLoadWaitsAndThenUsesTheModel) {
  RagState state(testing::small_knowledge());
  auto model = load_embed_model_file(testing::kEmbedModel);
  ASSERT_TRUE(model);
  std::promise<void> loading;
  // Holds the slot the way the setup does for the whole load.
  std::thread setup([&] {
    PoisonGuard slot(state.embed_model_slot);
    loading.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *slot = std::move(*model);
  });
  loading.get_future().wait();
  (void)retrieve_context(state, {"ипотека"});
  setup.join();
  EXPECT_TRUE(PoisonGuard(state.chunk_vectors)->has_value());
  EXPECT_EQ(state.texts_embedded.load(), state.knowledge_base().chunks.size() + 1);
}

TEST_F(RetrieveContextVectors, PoisonedChunkVectorsLeaveKeywordsAlone) {
  RagState keywords_only(testing::small_knowledge());
  const Texts expected = retrieve_context(keywords_only, {"ипотека и подушка"});
  RagState state(testing::small_knowledge());
  testing::load_embed_model(state);
  try {
    PoisonGuard vectors(state.chunk_vectors);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(retrieve_context(state, {"ипотека и подушка"}), expected);
}

TEST_F(RetrieveContextVectors, QueryBytesThatAreNotTextNeverFailRetrieval) {
  RagState state(testing::small_knowledge());
  testing::load_embed_model(state);
  EXPECT_LE(retrieve_context(state, {"ипотека\xff\xfe\xd0", std::string("nul\0byte", 8)}).size(), kMaxContextChunks);
  EXPECT_TRUE(embed_model_loaded(state));
}

// build/vestrion-retrieve with arguments: its exit code and what it printed on stdout.
std::pair<int, std::string> run_retrieve_tool(const std::vector<std::string>& args) {
  std::string command = "'" + std::string(VESTRION_BUILD_DIR) + "/vestrion-retrieve'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(RetrieveTool, PrintsTheProgramsOwnRankingAsAJsonArray) {
  const std::vector<std::string> queries = {"Как отложить на подушку безопасности?", "бюджет на месяц"};
  const auto [code, out] = run_retrieve_tool(queries);
  ASSERT_EQ(code, 0);
  RagState builtin;
  const auto expected = retrieve_context(builtin, queries);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json(expected));

  EXPECT_EQ(run_retrieve_tool({}), (std::pair<int, std::string>{0, "[]\n"}));
  EXPECT_EQ(run_retrieve_tool({"--embed", "/nonexistent/embed.gguf", "вклад"}).first, 1);
  EXPECT_EQ(run_retrieve_tool({"--bogus"}).first, 2);
}

}  // namespace
}  // namespace vestrion
