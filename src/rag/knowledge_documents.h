// The 14 built-in knowledge documents as scrambled blocks, in their fixed order (the order fixes
// the chunk indices). Generated at build time from src/rag/knowledge/*.md.
#pragma once

#include <cstddef>

#include "base/stored_text.h"

namespace vestrion {

extern const StoredText kKnowledgeDocuments[];
extern const std::size_t kKnowledgeDocuments_count;

}  // namespace vestrion
