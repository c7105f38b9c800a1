// The once-cell `llama_backend`: llama.cpp's backend, initialised once per process by the start-up
// hook and never released while the process runs. It is process-wide, unlike the rest of the core's
// state (which lives in the shell's store), because llama.cpp's backend itself is.
#pragma once

#include "base/result.h"

namespace vestrion {

// Initialises llama.cpp's backend and fills the cell. Fails with "BackendAlreadyInitialized" when
// the backend was already initialised in this process (nothing else is done then), or with
// "backend already initialized" when the cell was already filled. Thread-safe.
Status init_llama_backend();

// True once the cell is filled; never cleared during a run. Thread-safe.
bool llama_backend_ready();

}  // namespace vestrion
