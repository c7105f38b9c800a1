/*
 * Turns document texts into the retrieval index. chunk_document cuts each text at heading lines,
 * and tokenize_terms carries a text through UTF-16 for ICU lowercasing and back to UTF-8 terms of
 * at least four scalar values. build_knowledge_base counts those terms per chunk and derives each
 * term's idf from how many chunks hold it. The no-argument build_knowledge_base feeds the stored
 * documents through the same path, and queries are tokenized by the same rule.
 */
#include "rag/knowledge_base.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cmath>

#include "base/stored_text.h"
#include "base/unicode_text.h"
#include "rag/knowledge_documents.h"

namespace vestrion {
namespace {

// Counted in code points, not bytes: "data" is kept and "cat" dropped, while a four-letter
// Cyrillic word of 8 UTF-8 bytes is also kept.
constexpr std::size_t kMinTermScalars = 4;
constexpr std::string_view kHeadingMark = "## ";

// UTF-16 for ICU, each invalid UTF-8 sequence as U+FFFD (which then separates terms).
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // The first call only measures: with a null buffer ICU reports U_BUFFER_OVERFLOW_ERROR along
  // with the needed length, and the second call fills a buffer of that size.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

// The default full lowercase mapping ("" is the root locale: no Turkish or Lithuanian rules, but
// the final-sigma context and one-to-many mappings such as U+0130 -> U+0069 U+0307 apply).
std::u16string full_lowercase(const std::u16string& text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(nullptr, 0, text.data(), static_cast<int32_t>(text.size()), "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToLower(out.data(), length, text.data(), static_cast<int32_t>(text.size()), "", &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

bool is_term_character(UChar32 c) {
  // ASCII is decided without ICU: only letters and digits count, so spaces, punctuation and '_'
  // end a term.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  // All three Number categories count, so a character such as '²' (Other_Number) stays inside its
  // term.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A "\r" directly before the "\n" goes with it; a text ending in "\n" has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // Only a '\r' directly before "\n" is dropped; a last line without "\n" keeps its trailing
    // '\r'.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

void add_chunk(std::vector<std::string>& chunks, const std::string& accumulator) {
  // A whitespace-only accumulator, such as blank lines before the first heading, produces no
  // chunk.
  const std::string_view trimmed = trim_white_space(accumulator);
  if (!trimmed.empty()) chunks.emplace_back(trimmed);
}

}  // namespace

std::vector<std::string> tokenize_terms(std::string_view text) {
  // The whole text is lowercased at once, not term by term, so the final-sigma rule can see where
  // words end.
  const std::u16string lower = full_lowercase(to_utf16(text));
  std::vector<std::string> terms;
  std::string piece;
  std::size_t scalars = 0;
  const auto finish_piece = [&] {
    if (scalars >= kMinTermScalars) terms.push_back(piece);
    piece.clear();
    scalars = 0;
  };
  const int32_t length = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(lower.data(), i, length, c);
    if (c == 0x0451) c = 0x0435;  // ё -> е, after lowercasing so that Ё is covered too
    if (!is_term_character(c)) {
      finish_piece();
      continue;
    }
    append_utf8(piece, static_cast<char32_t>(c));
    ++scalars;
  }
  finish_piece();
  return terms;
}

std::vector<std::string> chunk_document(std::string_view text) {
  std::vector<std::string> chunks;
  std::string accumulator;
  for (const std::string_view line : split_lines(text)) {
    // "##" without a space, or "### ", does not start a chunk; a heading line becomes the first
    // line of its new chunk.
    if (line.starts_with(kHeadingMark)) {
      add_chunk(chunks, accumulator);
      accumulator.clear();
    }
    accumulator.append(line);
    // Every line gets a plain "\n" back, so "\r\n" input ends up as "\n" in chunk_text.
    accumulator.push_back('\n');
  }
  add_chunk(chunks, accumulator);
  return chunks;
}

KnowledgeBase build_knowledge_base(std::span<const std::string> documents) {
  KnowledgeBase base;
  for (const std::string& document : documents) {
    for (std::string& text : chunk_document(document)) {
      KnowledgeChunk chunk;
      chunk.chunk_text = std::move(text);
      for (std::string& term : tokenize_terms(chunk.chunk_text)) ++chunk.term_counts[std::move(term)];
      base.chunks.push_back(std::move(chunk));
    }
  }

  std::unordered_map<std::string, uint32_t> document_frequency;
  for (const KnowledgeChunk& chunk : base.chunks) {
    // A term counts once per chunk, however often it occurs there, because the keys of term_counts
    // are unique.
    for (const auto& [term, count] : chunk.term_counts) ++document_frequency[term];
  }
  const float n = base.chunks.empty() ? 1.0f : static_cast<float>(base.chunks.size());
  base.idf.reserve(document_frequency.size());
  for (const auto& [term, df] : document_frequency) {
    // Example: with 20 chunks and a term in 5 of them, ln(20/5 + 1) = ln 5 ≈ 1.609. A term found
    // in every chunk still gets ln 2 ≈ 0.693, never 0.
    base.idf.emplace(term, std::log(n / static_cast<float>(df) + 1.0f));
  }
  return base;
}

KnowledgeBase build_knowledge_base() {
  std::vector<std::string> documents;
  documents.reserve(kKnowledgeDocuments_count);
  for (std::size_t i = 0; i < kKnowledgeDocuments_count; ++i) {
    // The texts returned by descramble_text live only until this function returns; the index keeps
    // its own chunk copies.
    documents.push_back(descramble_text(kKnowledgeDocuments[i]));
  }
  return build_knowledge_base(documents);
}

}  // namespace vestrion
