/*
 * Wraps the machine's Env so that a test can replace single facts through VESTRION_TEST_*
 * variables, all read once in the constructor. Each override answers from its stored value when
 * one was given and forwards to system_ otherwise. Unset and empty variables behave the same. With
 * a launcher log set, launch writes the argv as a JSON line and starts nothing.
 */
#include "platform/headless/headless_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace vestrion {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so "VAR=" falls through to the system Env.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

class HeadlessEnv : public Env {
 public:
  explicit HeadlessEnv(std::shared_ptr<Env> system)
      : system_(std::move(system)),
        base_url_(variable("VESTRION_TEST_MODEL_BASE_URL")),
        launcher_log_(variable("VESTRION_TEST_LAUNCHER_LOG")),
        software_gpu_(variable("VESTRION_TEST_SOFTWARE_GPU") == "1") {
    // There is no parse check: a non-numeric value gives 0, which total_physical_memory then
    // reports.
    if (auto memory = variable("VESTRION_TEST_TOTAL_MEMORY")) memory_ = std::strtoull(memory->c_str(), nullptr, 10);
    if (auto window = variable("VESTRION_TEST_LOW_SPEED_SECONDS")) {
      // Only the window changes; the other fields keep kDownloadLowSpeedLimit's values. A
      // non-numeric value gives a window of 0 seconds.
      low_speed_.window = std::chrono::seconds(std::strtoll(window->c_str(), nullptr, 10));
    }
  }

  uint64_t total_physical_memory() override { return memory_ ? *memory_ : system_->total_physical_memory(); }
  std::string model_base_url() override { return base_url_ ? *base_url_ : system_->model_base_url(); }
  Status launch(const std::vector<std::string>& argv) override {
    return launcher_log_ ? log_launch(argv) : system_->launch(argv);
  }
  Result<std::filesystem::path> executable_dir() override { return system_->executable_dir(); }
  Result<std::filesystem::path> user_data_dir() override { return system_->user_data_dir(); }
  // The variable can only add a software GPU; it cannot hide one that the system Env counts.
  bool software_gpu_counts() override { return software_gpu_ || system_->software_gpu_counts(); }
  void register_fast_exit() override { system_->register_fast_exit(); }
  LowSpeedLimit download_low_speed_limit() override { return low_speed_; }

 private:
  Status log_launch(const std::vector<std::string>& argv) {
    const std::string line =
        nlohmann::json(argv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The file is opened for each launch and closed by ScopedFd. O_APPEND puts every write at the
    // end, and O_CREAT makes the file with mode 0644.
    ScopedFd fd(::open(launcher_log_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.ok()) return err(os_error_text(errno));
    // One write per line keeps lines whole when several processes log to the same file.
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0) return err(os_error_text(errno));
    // A partial write is reported as a failure and is not retried.
    if (n != static_cast<ssize_t>(line.size())) return err("short write");
    return {};
  }

  const std::shared_ptr<Env> system_;
  const std::optional<std::string> base_url_;
  const std::optional<std::string> launcher_log_;
  const bool software_gpu_;
  std::optional<uint64_t> memory_;
  LowSpeedLimit low_speed_ = kDownloadLowSpeedLimit;
};

}  // namespace

std::shared_ptr<Env> make_headless_env(std::shared_ptr<Env> system) {
  return std::make_shared<HeadlessEnv>(std::move(system));
}

}  // namespace vestrion
