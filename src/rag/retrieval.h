// Retrieval's entry point: rank the knowledge-base chunks for each search query by keywords and,
// when the embedding model is ready, by embedding similarity (which also filters the keyword
// hits), fuse every ranked list by reciprocal rank and return the best chunk texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_check.h"
#include "bridge/shell.h"
#include "rag/knowledge_base.h"
#include "rag/rag_state.h"

namespace vestrion {

inline constexpr float kMinSimilarity = 0.83f;
inline constexpr std::size_t kMaxListLen = 10;
inline constexpr float kFusionK = 60.0f;
inline constexpr std::size_t kMaxContextChunks = 3;

struct ScoredChunk {
  std::size_t chunk = 0;
  float score = 0.0f;
  bool operator==(const ScoredChunk&) const = default;
};

// The keyword score of one query's terms, chunk by chunk. For each query term one chunk term w
// counts, with count(w) x idf(w): the equal term when the chunk has it, else among the chunk terms
// that begin with the query term or that it begins with, the one of the highest count x idf (ties:
// the smaller term bytes), so that the score never depends on a map's iteration order.
class KeywordScorer {
 public:
  // REQUIRES: knowledge outlives the scorer.
  KeywordScorer(const KnowledgeBase& knowledge, std::vector<std::string> query_terms);

  // The next chunk, in chunk order, whose score is above 0; nothing after the last.
  std::optional<ScoredChunk> next_scored_chunk();

 private:
  const KnowledgeBase& knowledge_;
  std::vector<std::string> terms_;
  std::size_t next_ = 0;
};

// The query's ranked keyword list: every hit, best score first (equal scores in chunk order), at
// most kMaxListLen chunk indices. query_terms without repeats.
std::vector<std::size_t> keyword_list(const KnowledgeBase& knowledge, const std::vector<std::string>& query_terms);

// Reciprocal-rank fusion: position r of a list adds 1 / ((r + 60) + 1) to its chunk, in 32-bit
// floats, lists in the order given. The at most kMaxContextChunks best chunks, best first; equal
// fused scores in chunk order.
std::vector<std::size_t> fuse_ranked_lists(const std::vector<std::vector<std::size_t>>& lists);

// Ranked lists of one query's vector stage: the keyword list without chunks below kMinSimilarity,
// then the chunks at or above it by similarity (stable, at most kMaxListLen); empty lists left out.
std::vector<std::vector<std::size_t>> vector_stage_lists(const std::vector<std::size_t>& keywords,
                                                         const std::vector<float>& similarities);

// The at most three chunk texts for the queries, best first; never fails. Builds the knowledge base
// first if needed (even with no usable query). Blank queries are skipped. Without the embedding
// model, a query vector or chunk vectors, a query contributes its keyword list alone.
// Blocking (embeddings, waiting for the embedding model's load or for the chunk vectors); once
// `stopped` says so it ends at the next wait or query with the lists it has (the caller, which
// stops, does not use them). Called by the generation worker while it holds model_slot; takes
// retrieval's locks one at a time, after it.
std::vector<std::string> retrieve_context(RagState& state, const std::vector<std::string>& queries,
                                          const StopCheck& stopped = {});
std::vector<std::string> retrieve_context(Shell& app, const std::vector<std::string>& queries,
                                          const StopCheck& stopped = {});

}  // namespace vestrion
