/*
 * Builds the knowledge base lazily, once per RagState, and finds or makes the shell's RagState in
 * its store.
 */
#include "rag/rag_state.h"

namespace vestrion {

const KnowledgeBase& RagState::knowledge_base() {
  std::call_once(knowledge_built_, [this] {
    if (!knowledge_) knowledge_ = std::make_shared<const KnowledgeBase>(build_knowledge_base());
  });
  return *knowledge_;
}

RagState& rag_state(Shell& app) {
  return app.store().get_or_make<RagState>();
}

}  // namespace vestrion
