/*
 * Ranks knowledge-base chunks for search queries and returns the texts of the best few. For each
 * non-blank query, keyword_list orders the KeywordScorer hits. When a query vector and chunk
 * vectors exist, vector_stage_lists turns that list into a similarity-filtered copy plus a
 * similarity ranking. fuse_ranked_lists merges the lists of all queries, and retrieve_context maps
 * the winning indices back to chunk texts.
 */
#include "rag/retrieval.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "base/unicode_text.h"
#include "rag/embedding.h"
#include "rag/vector_cache.h"

namespace vestrion {
namespace {

bool terms_match(std::string_view chunk_term, std::string_view query_term) {
  // The prefix test runs both ways: query "embed" matches chunk term "embedding", and query
  // "embedding" matches chunk term "embed".
  return chunk_term.starts_with(query_term) || query_term.starts_with(chunk_term);
}

float idf_of(const KnowledgeBase& knowledge, const std::string& term) {
  const auto it = knowledge.idf.find(term);
  return it == knowledge.idf.end() ? 0.0f : it->second;
}

// What one query term adds to one chunk's score: the equal chunk term when there is one, else the
// best-weighted matching term (ties: smaller bytes); 0 when none matches.
float term_contribution(const KnowledgeBase& knowledge, const KnowledgeChunk& chunk, const std::string& query_term) {
  // An exact term wins even when a prefix match would weigh more; for example, count 1 of "model"
  // beats count 5 of "models".
  if (const auto exact = chunk.term_counts.find(query_term); exact != chunk.term_counts.end()) {
    return static_cast<float>(exact->second) * idf_of(knowledge, exact->first);
  }
  const std::string* best_term = nullptr;
  float best = 0.0f;
  for (const auto& [term, count] : chunk.term_counts) {
    if (!terms_match(term, query_term)) continue;
    const float weight = static_cast<float>(count) * idf_of(knowledge, term);
    // The null check makes the first matching term the initial best. The byte comparison on equal
    // weights makes the result independent of unordered_map iteration order.
    if (best_term == nullptr || weight > best || (weight == best && term < *best_term)) {
      best_term = &term;
      best = weight;
    }
  }
  return best_term == nullptr ? 0.0f : best;
}

std::vector<std::string> unique_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string& term : tokenize_terms(query)) {
    // Only the first occurrence of a term is kept, so a word typed twice does not double its
    // score.
    if (seen.insert(term).second) terms.push_back(std::move(term));
  }
  return terms;
}

// s(j) = q . v(j) over the shorter length, added in order; NaN for a chunk without a vector.
std::vector<float> similarities(const std::vector<float>& query, const ChunkVectors& vectors, std::size_t chunks) {
  // Chunks beyond vectors.size() keep NaN, and NaN >= kMinSimilarity is false, so they never pass
  // reaches_threshold.
  std::vector<float> out(chunks, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t j = 0; j < chunks && j < vectors.size(); ++j) {
    const std::size_t n = std::min(query.size(), vectors[j].size());
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += query[k] * vectors[j][k];
    out[j] = sum;
  }
  return out;
}

bool reaches_threshold(const std::vector<float>& similarity, std::size_t chunk) {
  return chunk < similarity.size() && similarity[chunk] >= kMinSimilarity;
}

void add_list(std::vector<std::vector<std::size_t>>& lists, std::vector<std::size_t> list) {
  if (!list.empty()) lists.push_back(std::move(list));
}

}  // namespace

KeywordScorer::KeywordScorer(const KnowledgeBase& knowledge, std::vector<std::string> query_terms)
    : knowledge_(knowledge), terms_(std::move(query_terms)) {}

std::optional<ScoredChunk> KeywordScorer::next_scored_chunk() {
  if (terms_.empty()) return std::nullopt;
  while (next_ < knowledge_.chunks.size()) {
    // next_ advances before scoring, so each call resumes after the chunk it last looked at.
    const std::size_t index = next_++;
    const KnowledgeChunk& chunk = knowledge_.chunks[index];
    if (chunk.term_counts.empty()) continue;
    float score = 0.0f;
    for (const std::string& term : terms_) score += term_contribution(knowledge_, chunk, term);
    if (score > 0.0f) return ScoredChunk{index, score};
  }
  return std::nullopt;
}

std::vector<std::size_t> keyword_list(const KnowledgeBase& knowledge, const std::vector<std::string>& query_terms) {
  KeywordScorer scorer(knowledge, query_terms);
  std::vector<ScoredChunk> hits;
  while (auto hit = scorer.next_scored_chunk()) hits.push_back(*hit);
  // Hits arrive in chunk order, so the stable sort keeps equal scores in chunk order. Every hit is
  // scored before the list is cut to kMaxListLen.
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredChunk& a, const ScoredChunk& b) { return a.score > b.score; });
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < hits.size() && i < kMaxListLen; ++i) list.push_back(hits[i].chunk);
  return list;
}

std::vector<std::vector<std::size_t>> vector_stage_lists(const std::vector<std::size_t>& keywords,
                                                         const std::vector<float>& similarity) {
  std::vector<std::size_t> filtered;
  for (const std::size_t chunk : keywords) {
    // The keyword order is kept; only chunks below kMinSimilarity, or with NaN similarity, are
    // removed.
    if (reaches_threshold(similarity, chunk)) filtered.push_back(chunk);
  }
  std::vector<std::size_t> by_similarity;
  for (std::size_t chunk = 0; chunk < similarity.size(); ++chunk) {
    if (reaches_threshold(similarity, chunk)) by_similarity.push_back(chunk);
  }
  std::stable_sort(by_similarity.begin(), by_similarity.end(),
                   [&](std::size_t a, std::size_t b) { return similarity[a] > similarity[b]; });
  if (by_similarity.size() > kMaxListLen) by_similarity.resize(kMaxListLen);

  std::vector<std::vector<std::size_t>> lists;
  add_list(lists, std::move(filtered));
  add_list(lists, std::move(by_similarity));
  return lists;
}

std::vector<std::size_t> fuse_ranked_lists(const std::vector<std::vector<std::size_t>>& lists) {
  // Ordered by chunk index, so that the stable sort below leaves equal fused scores in chunk order.
  std::map<std::size_t, float> fused;
  for (const auto& list : lists) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      // Example with kFusionK 60: rank 0 adds 1/61 ≈ 0.01639 and rank 1 adds 1/62 ≈ 0.01613. A
      // chunk at rank 0 in two lists gets about 0.0328 and beats one at rank 0 in a single list.
      fused[list[r]] += 1.0f / ((static_cast<float>(r) + kFusionK) + 1.0f);
    }
  }
  std::vector<std::pair<std::size_t, float>> ranked(fused.begin(), fused.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> best;
  for (std::size_t i = 0; i < ranked.size() && i < kMaxContextChunks; ++i) best.push_back(ranked[i].first);
  return best;
}

std::vector<std::string> retrieve_context(RagState& state, const std::vector<std::string>& queries,
                                          const StopCheck& stopped) {
  // Called before the loop, so the index is built even when every query is blank.
  const KnowledgeBase& knowledge = state.knowledge_base();
  std::vector<std::vector<std::size_t>> lists;
  for (const std::string& query : queries) {
    // After a stop, the lists gathered so far are still fused and returned.
    if (is_stopped(stopped)) break;
    if (trim_white_space(query).empty()) continue;
    std::vector<std::size_t> keywords = keyword_list(knowledge, unique_terms(query));

    std::optional<std::vector<float>> query_vector;
    // When the model is not loaded or the embedding fails, the query falls back to its keyword
    // list alone.
    if (embed_model_loaded(state, stopped)) query_vector = embed_text(state, query, /*is_query=*/true, stopped);
    if (!query_vector) {
      add_list(lists, std::move(keywords));
      continue;
    }
    // Its result is not examined; whether vectors exist is read from chunk_vectors just below.
    ensure_chunk_vectors(state, stopped);
    std::optional<std::vector<float>> similarity;
    {
      // The lock is held only while the dot products are computed, not during fusion.
      PoisonGuard vectors(state.chunk_vectors);
      if (!vectors.poisoned() && vectors->has_value()) {
        similarity = similarities(*query_vector, **vectors, knowledge.chunks.size());
      }
    }
    if (!similarity) {
      add_list(lists, std::move(keywords));
      continue;
    }
    // Each vector-stage list is fused on its own, so a chunk in both lists gathers two
    // contributions.
    for (auto& list : vector_stage_lists(keywords, *similarity)) lists.push_back(std::move(list));
  }

  std::vector<std::string> texts;
  for (const std::size_t chunk : fuse_ranked_lists(lists)) texts.push_back(knowledge.chunks[chunk].chunk_text);
  return texts;
}

std::vector<std::string> retrieve_context(Shell& app, const std::vector<std::string>& queries,
                                          const StopCheck& stopped) {
  return retrieve_context(rag_state(app), queries, stopped);
}

}  // namespace vestrion
