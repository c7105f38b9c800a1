#include "rag/rag_module.h"

namespace vestrion {

Module rag_module() { return Module{"rag", {}, {}}; }

}  // namespace vestrion
