// The core's single invoke handler and its command table, assembled from the modules. A name is
// matched by a switch on its length, then compared whole, byte for byte, with the commands of that
// length in a fixed order. Commands run at once on the window's thread (sync) or as a task on the
// async runtime (async).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/module.h"

namespace vestrion {

// Every name the page may call, by length, and within one length in the order of comparison.
// A module's command must have its place here; its length must be one the switch takes.
std::span<const std::string_view> command_order();

class CommandTable {
 public:
  // The commands of every module, in the fixed order. Fails, naming the command, when a name is
  // given twice or has no place in the fixed order.
  static Result<CommandTable> assemble(const std::vector<Module>& modules);

  // The row of exactly that name, or nullptr: no trimming, case folding or prefix match.
  const Command* find(std::string_view name) const;

  // The rows in the order of comparison.
  const std::vector<Command>& rows() const { return rows_; }

 private:
  static constexpr size_t kLongestName = 20;

  std::vector<Command> rows_;
  // For each name length, the rows of that length: [first, last).
  std::array<std::pair<uint8_t, uint8_t>, kLongestName + 1> by_length_{};
};

// The program's table, assembled from app_modules() at the first call. A faulty table ends the
// process with code 101 and the fault on standard error; run() asks for it before the shell
// exists, so the fault stops the start. Thread-safe.
const CommandTable& app_command_table();

// Returns false, without answering, when the name is not one of the program's commands; the shell
// then answers "Command {} not found". Runs on the window's thread.
bool dispatch_command(Shell& app, InvokeRequest& request);

}  // namespace vestrion
