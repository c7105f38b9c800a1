// The headless driver's shell, for tests: one JSON command per line on stdin, one JSON line per
// answer and per event on stdout, in the order they happen. Same dispatcher and core as the window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/shell.h"
#include "shell/app_context.h"

namespace vestrion {

Result<std::unique_ptr<RunnableShell>> make_headless_shell(AppContext context, AppHooks hooks,
                                                           std::shared_ptr<Env> env);

// A driver started on a data folder that another driver or the window program holds: says so on
// stderr ("vestrion-headless: the data folder {folder} is in use by another running instance")
// and gives exit code 1 at once, without waiting for the holder to end (claim is not used). Tests
// give every driver a folder of its own.
std::optional<int> headless_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                         const std::function<bool()>& claim);

}  // namespace vestrion
