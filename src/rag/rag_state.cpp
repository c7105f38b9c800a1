#include "rag/rag_state.h"

namespace vestrion {

const KnowledgeBase& RagState::knowledge_base() {
  std::call_once(knowledge_built_, [this] {
    if (!knowledge_) knowledge_ = std::make_shared<const KnowledgeBase>(build_knowledge_base());
  });
  return *knowledge_;
}

RagState& rag_state(Shell& app) {
  if (RagState* state = app.store().try_get<RagState>()) return *state;
  // Of two threads that get here at once, the store keeps the first registration.
  app.store().manage(std::make_shared<RagState>());
  return *app.store().try_get<RagState>();
}

}  // namespace vestrion
