#include "rag/rag_state.h"

namespace vestrion {

RagState& rag_state(Shell& app) {
  if (RagState* state = app.store().try_get<RagState>()) return *state;
  // Two first callers may race here; the store keeps the first registration and drops the other.
  app.store().manage(std::make_shared<RagState>());
  return *app.store().try_get<RagState>();
}

}  // namespace vestrion
