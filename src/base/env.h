// The one seam for facts and services of the machine: memory size, the model server's address,
// starting programs, the executable's and the user's folders, and the fast exit. The composition
// root builds the system's Env; the headless driver builds one from its test variables; in-process
// tests build a fake. Code reaches it through the shell (`app.env()`), never through globals.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace vestrion {

// The slowest transfer a model download keeps going: below bytes_per_second for a whole window it
// ends with an error. A zero window means no limit.
struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds window{0};
};

// The program's limit: a minute below 1 KiB/s. A real connection that slow would take days for a
// model; a trickle of a few bytes a second is a server or proxy that holds the download hostage.
inline constexpr LowSpeedLimit kDownloadLowSpeedLimit{1024, std::chrono::seconds(60)};

class Env {
 public:
  virtual ~Env() = default;

  // Total physical memory in bytes; 0 when the query fails. Thread-safe.
  virtual uint64_t total_physical_memory() = 0;

  // The model server's absolute http(s) base URL; file names are appended to it directly.
  // Thread-safe.
  virtual std::string model_base_url() = 0;

  // Starts argv[0] (looked up on PATH) with the rest of argv as its arguments: no shell, standard
  // input and output on /dev/null, not waited for (reaped whenever it ends). Fails with the
  // system's error text, e.g. "No such file or directory (os error 2)". Thread-safe.
  // REQUIRES: argv is not empty.
  virtual Status launch(const std::vector<std::string>& argv) = 0;

  // The folder of the running executable.
  virtual Result<std::filesystem::path> executable_dir() = 0;

  // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; "neither XDG_DATA_HOME nor
  // HOME is set" when neither can be found. Looks at nothing on disk.
  virtual Result<std::filesystem::path> user_data_dir() = 0;

  // Whether a software Vulkan device (a driver that reports itself as a CPU, such as lavapipe)
  // counts as a GPU for the chat model. Never on a user's machine, where it is far slower than the
  // CPU backend; tests turn it on to run the GPU path on the software driver. Thread-safe.
  virtual bool software_gpu_counts() = 0;

  // The low-speed limit of every model download. The program keeps kDownloadLowSpeedLimit; the
  // headless driver lets a test shorten the window. Thread-safe.
  virtual LowSpeedLimit download_low_speed_limit() { return kDownloadLowSpeedLimit; }

  // Makes a later normal exit of the process (exit(), a return from main) end it at once with
  // code 0, before the exit handlers and static destructors registered earlier.
  virtual void register_fast_exit() = 0;
};

// The machine as it is, with the model server address the program was built with.
class SystemEnv : public Env {
 public:
  explicit SystemEnv(std::string model_base_url) : model_base_url_(std::move(model_base_url)) {}

  uint64_t total_physical_memory() override;
  std::string model_base_url() override { return model_base_url_; }
  Status launch(const std::vector<std::string>& argv) override;
  Result<std::filesystem::path> executable_dir() override;
  Result<std::filesystem::path> user_data_dir() override;
  bool software_gpu_counts() override { return false; }
  void register_fast_exit() override;

 private:
  const std::string model_base_url_;
};

}  // namespace vestrion
