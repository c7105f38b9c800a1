// The once-cell `llama_backend`: llama.cpp's backend, initialised once per process by the start-up
// hook and never released while the process runs. It is process-wide, unlike the rest of the core's
// state (which lives in the shell's store), because llama.cpp's backend itself is, and so are the
// backend modules it loads and the devices they report.
#pragma once

#include <vector>

#include "base/result.h"
#include "models/gpu_device.h"

namespace vestrion {

// Loads the backend modules that lie beside the ggml library (models/gpu_device.h), initialises
// llama.cpp's backend, lists the GPU-type devices once and fills the cell. Fails with
// "BackendAlreadyInitialized" when the backend was already initialised in this process (nothing
// else is done then), or with "backend already initialized" when the cell was already filled.
// Without the CPU module the cell is still filled, and every model load then fails with
// llama.cpp's own words. Thread-safe.
Status init_llama_backend();

// True once the cell is filled; never cleared during a run. Thread-safe.
bool llama_backend_ready();

// The GPU-type devices the backends reported when the cell was filled; empty before. Devices do not
// come and go during a run as far as llama.cpp is concerned: it lists them once too. Thread-safe.
const std::vector<OffloadDevice>& llama_offload_devices();

}  // namespace vestrion
