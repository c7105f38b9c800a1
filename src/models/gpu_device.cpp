/*
 * Loads ggml's backend modules from the folder of the ggml library, lists the GPU-type devices the
 * loaded backends report, and turns a choice among them into the ordered placements a chat model
 * load tries. load_backend_modules has to run first, since list_offload_devices sees only devices
 * of modules already loaded. The Vulkan loader is probed before the Vulkan module is loaded, and
 * later asked, through a short-lived Vulkan instance, which devices are software ones.
 * choose_gpu_devices filters by policy, and chat_model_placements wraps the result in
 * ModelPlacement objects whose device lists end with the nullptr llama.cpp reads.
 */
#include "models/gpu_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include <ggml-backend.h>

#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr const char* kVulkanLoader = "libvulkan.so.1";
constexpr const char* kCpuModule = "libggml-cpu.so";
constexpr const char* kVulkanModule = "libggml-vulkan.so";
// The largest int32_t, so n_gpu_layers asks for more layers than a model has, which puts every
// layer on the given devices.
constexpr int32_t kEveryLayer = 2147483647;

// The modules are built and shipped with the ggml library, so they lie in its folder wherever the
// program is installed.
Result<std::filesystem::path> ggml_library_dir() {
  Dl_info info{};
  // dladdr on ggml_backend_load yields the file of the shared object that defines it; a failure or
  // a missing name is an error.
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr)
    return err("cannot find the ggml library");
  return std::filesystem::path(info.dli_fname).parent_path();
}

bool vulkan_loader_present() {
  // Only a probe: the handle is closed at once.
  void* loader = dlopen(kVulkanLoader, RTLD_NOW | RTLD_LOCAL);
  if (loader == nullptr) return false;
  dlclose(loader);
  return true;
}

// The driver names of the Vulkan devices whose type is CPU. Asked of the loader that the Vulkan
// module brought in; without it there is no Vulkan device to ask about.
std::set<std::string> software_vulkan_devices() {
  std::set<std::string> names;
  // RTLD_NOLOAD gives a handle only when the loader is already in the process; otherwise nothing
  // is loaded and the set stays empty.
  void* loader = dlopen(kVulkanLoader, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (loader == nullptr) return names;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
  // A null instance is how Vulkan hands out vkCreateInstance itself.
  auto create = get_proc ? reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance")) : nullptr;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create != nullptr && create(&info, nullptr, &instance) == VK_SUCCESS) {
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    uint32_t count = 0;
    // The first call, with no array, only fetches the count.
    if (enumerate && properties && enumerate(instance, &count, nullptr) == VK_SUCCESS) {
      std::vector<VkPhysicalDevice> devices(count);
      // Accepting results above VK_SUCCESS also takes VK_INCOMPLETE, when fewer devices were
      // written than counted; the resize then keeps only the written ones.
      if (enumerate(instance, &count, devices.data()) >= VK_SUCCESS) {
        devices.resize(count);
        for (VkPhysicalDevice device : devices) {
          VkPhysicalDeviceProperties props{};
          properties(device, &props);
          if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) names.insert(props.deviceName);
        }
      }
    }
    // The instance is destroyed whenever it was created, even when enumeration failed.
    if (destroy) destroy(instance, nullptr);
  }
  dlclose(loader);
  return names;
}

}  // namespace

Status load_backend_modules() {
  auto dir = ggml_library_dir();
  if (!dir) return Error{dir.error()};
  // ggml would log a failed load of the Vulkan module as an error; a machine without Vulkan is no error.
  if (vulkan_loader_present()) (void)ggml_backend_load((*dir / kVulkanModule).c_str());
  if (ggml_backend_load((*dir / kCpuModule).c_str()) == nullptr)
    return err("cannot load the CPU backend " + display_path(*dir / kCpuModule));
  return {};
}

std::vector<OffloadDevice> list_offload_devices() {
  std::vector<OffloadDevice> out;
  std::set<std::string> software;
  bool software_asked = false;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    // Asked at most once, and only once a GPU-type device is seen, so a machine without one never
    // creates a Vulkan instance.
    if (!software_asked) {
      software = software_vulkan_devices();
      software_asked = true;
    }
    OffloadDevice d;
    d.device = device;
    d.name = ggml_backend_dev_name(device);
    d.description = ggml_backend_dev_description(device);
    d.integrated = type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    const std::string backend = ggml_backend_reg_name(ggml_backend_dev_backend_reg(device));
    // The driver's deviceName is matched against the description; devices of any other backend
    // never count as software.
    d.software = backend == "Vulkan" && software.count(d.description) != 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ggml_backend_dev_t> choose_gpu_devices(const std::vector<OffloadDevice>& devices,
                                                   const OffloadPolicy& policy) {
  std::vector<ggml_backend_dev_t> dedicated;
  std::vector<ggml_backend_dev_t> integrated;
  for (const auto& d : devices) {
    // A software device is dropped unless the policy counts it, before the dedicated/integrated
    // split.
    if (d.software && !policy.software_counts_as_gpu) continue;
    (d.integrated ? integrated : dedicated).push_back(d.device);
  }
  // Integrated GPUs are used only when no dedicated one survived the filter; never a mix of both.
  return dedicated.empty() ? integrated : dedicated;
}

ModelPlacement::ModelPlacement(std::vector<ggml_backend_dev_t> devices, int32_t layers)
    : devices_(std::move(devices)), layers_(layers) {
  // The terminator llama.cpp reads; devices() strips it again.
  devices_.push_back(nullptr);
}

ModelPlacement ModelPlacement::all_layers_on(std::vector<ggml_backend_dev_t> devices) {
  return ModelPlacement(std::move(devices), kEveryLayer);
}

// devices_ then holds only the nullptr, so llama.cpp is given an empty device list, not its
// default.
ModelPlacement ModelPlacement::cpu_only() { return ModelPlacement({}, 0); }

llama_model_params ModelPlacement::params() {
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = layers_;
  // Points into devices_, valid only while this object lives and is not changed.
  params.devices = devices_.data();
  return params;
}

std::vector<ModelPlacement> chat_model_placements(const std::vector<OffloadDevice>& devices,
                                                  const OffloadPolicy& policy) {
  std::vector<ModelPlacement> out;
  // An empty choice adds no GPU placement, leaving the CPU load alone.
  if (auto gpus = choose_gpu_devices(devices, policy); !gpus.empty())
    out.push_back(ModelPlacement::all_layers_on(std::move(gpus)));
  // The CPU load is always the last placement.
  out.push_back(ModelPlacement::cpu_only());
  return out;
}

}  // namespace vestrion
