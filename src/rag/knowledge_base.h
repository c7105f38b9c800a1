// The index over the built-in knowledge documents: each document cut into chunks at its "## "
// heading lines, the count of every term in every chunk and an inverse document frequency per term.
// Built once per run and only read afterwards; the keyword ranking reads the counts and the idf,
// the chunk vectors embed and hash the chunk texts. `tokenize_terms` is the one rule that turns
// chunk texts and search queries alike into terms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vestrion {

struct KnowledgeChunk {
  // Trimmed of White_Space at both ends, lines joined by "\n"; begins with its "## " heading line,
  // except a chunk made of the text before a document's first heading.
  std::string chunk_text;
  // Every term of chunk_text with how often it occurs; never holds a zero.
  std::unordered_map<std::string, uint32_t> term_counts;
};

struct KnowledgeBase {
  // The chunks of document 1 in order, then those of document 2, ...; a chunk is known everywhere
  // by its index here.
  std::vector<KnowledgeChunk> chunks;
  // ln(N / df + 1) in 32-bit floats, for every term of any chunk.
  std::unordered_map<std::string, float> idf;
};

// The terms of text in order, duplicates kept: full Unicode lowercase (final sigma included),
// "ё" -> "е", split at every character that is neither Alphabetic nor of a Number category, pieces
// shorter than 4 scalar values dropped. Invalid UTF-8 sequences count as separators. Thread-safe.
std::vector<std::string> tokenize_terms(std::string_view text);

// The document's chunk texts in order. REQUIRES: text is valid UTF-8.
std::vector<std::string> chunk_document(std::string_view text);

// The index over the given document texts, in their order. REQUIRES: valid UTF-8 texts.
KnowledgeBase build_knowledge_base(std::span<const std::string> documents);

// The index over the 14 built-in documents, each descrambled for the build and dropped after it.
// A run builds it once, in its RagState (rag/rag_state.h).
KnowledgeBase build_knowledge_base();

}  // namespace vestrion
