// Which devices the chat model's layers go to, and the backend modules that provide them.
// llama.cpp's backends are shared modules loaded at run time, so a machine without a Vulkan loader
// (libvulkan.so.1) or without any Vulkan driver still runs everything on the CPU.
#pragma once

#include <string>
#include <vector>

#include <llama.h>

#include "base/result.h"

namespace vestrion {

// Loads the backend modules that lie beside the ggml library the program runs with: the CPU one,
// which every model load needs, and the Vulkan one, left out when the machine has no Vulkan loader.
// Never searches the current folder. Call once per process, before llama_backend_init (which would
// otherwise search the executable's and the current folder itself). Fails only without the CPU one.
Status load_backend_modules();

// One GPU-type device as the loaded backends report it.
struct OffloadDevice {
  ggml_backend_dev_t device = nullptr;
  std::string name;         // the backend's name for it, e.g. "Vulkan0"
  std::string description;  // the driver's name for it
  bool integrated = false;  // shares the CPU's memory
  bool software = false;    // the driver reports a CPU: a software rasteriser such as llvmpipe
};

// Every GPU and integrated GPU of the loaded backends, in the backends' order. The backend reports a
// software Vulkan device as a GPU when it is made visible; the Vulkan driver's own device type tells.
std::vector<OffloadDevice> list_offload_devices();

// Whether a software rasteriser counts as a GPU: never in the program, for it is far slower than the
// CPU backend. Tests turn it on to run the GPU path on the software Vulkan driver.
struct OffloadPolicy {
  bool software_counts_as_gpu = false;
};

// The devices that a load "with every layer on the GPU" uses: every dedicated GPU, else every
// integrated one; empty when there is none, and the model then loads on the CPU only.
std::vector<ggml_backend_dev_t> choose_gpu_devices(const std::vector<OffloadDevice>& devices,
                                                   const OffloadPolicy& policy);

// Where one load puts the model: llama.cpp's default model parameters with every layer on the given
// devices, or with none and no device at all. Naming no device matters: with n_gpu_layers 0 alone,
// llama.cpp would still hand large batches to any GPU it finds.
class ModelPlacement {
 public:
  static ModelPlacement all_layers_on(std::vector<ggml_backend_dev_t> devices);
  static ModelPlacement cpu_only();

  // Points into this object: keep it alive until llama_model_load_from_file returns.
  llama_model_params params();

  int32_t gpu_layers() const { return layers_; }
  std::vector<ggml_backend_dev_t> devices() const { return {devices_.begin(), devices_.end() - 1}; }

 private:
  ModelPlacement(std::vector<ggml_backend_dev_t> devices, int32_t layers);

  std::vector<ggml_backend_dev_t> devices_;  // ends with nullptr, as llama.cpp reads it
  int32_t layers_;
};

// The loads of the chat model, in order: every layer on the chosen GPU devices, then, when that
// fails, none; only the CPU load when no device is chosen, for a second load on the same CPU would
// fail the same way.
std::vector<ModelPlacement> chat_model_placements(const std::vector<OffloadDevice>& devices,
                                                  const OffloadPolicy& policy);

}  // namespace vestrion
