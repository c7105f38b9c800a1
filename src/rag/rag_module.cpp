#include "rag/rag_module.h"

#include "net/download_leftovers.h"
#include "rag/embed_setup.h"

namespace vestrion {
namespace {

// What an interrupted download of the embedding model or save of the vector cache left; before the
// embedding setup of this run can start.
Status remove_leftovers(Shell& app) {
  remove_leftover_files(app, {"models/embed.gguf.part", "models/embed-vectors.cache.tmp"});
  return {};
}

}  // namespace

Module rag_module() { return Module{"rag", {}, {{StartupPhase::Migrate, remove_leftovers}}}; }

}  // namespace vestrion
