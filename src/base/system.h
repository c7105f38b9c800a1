// Facts and services of the operating system that the core needs, behind one small seam.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"

namespace vestrion {

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

// $XDG_DATA_HOME, else ~/.local/share; an error text when neither can be found.
Result<std::filesystem::path> user_data_dir();

// Total physical memory in bytes, from the kernel.
uint64_t total_physical_memory();

// Starts program (looked up on PATH) with args, without a shell and without waiting for it.
// Fails with the system's error text (e.g. "No such file or directory (os error 2)").
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vestrion
