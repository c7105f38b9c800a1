/*
 * Resolves the page's command names to the modules' commands. assemble puts each module command in
 * its slot of kCommandOrder and refuses unknown or repeated names. It then packs the rows by name
 * length and records each length's [first, last) span in by_length_. find switches on the length,
 * then compares names only within that span. app_command_table builds the table once and ends the
 * process on failure; dispatch_command runs the command it finds.
 */
#include "app/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "app/modules.h"
#include "app/run.h"
#include "base/no_destructor.h"

namespace vestrion {
namespace {

// This is the order of comparison. Names must be grouped by ascending length, and each group's
// length must be one that is_command_length accepts, which the static_assert below checks.
constexpr std::string_view kCommandOrder[] = {
    // 8
    "generate", "open_url",
    // 11
    "preload_tts",
    // 12
    "load_profile", "save_profile", "update_model", "reload_model",
    // 13
    "load_settings", "save_settings",
    // 16
    "get_model_status", "retry_model_load", "get_model_update",
    // 17
    "synthesize_speech", "cancel_generation", "open_external_url",
    // 18
    "load_conversations", "save_conversations", "keep_document_copy",
    // 20
    "get_model_tier_state",
};

// The only lengths at which a name can be a command; any other length is answered without a
// single comparison.
constexpr bool is_command_length(size_t length) {
  switch (length) {
    case 8: case 11: case 12: case 13: case 16: case 17: case 18: case 20: return true;
    default: return false;
  }
}

// Every name once, grouped by length, at a length the switch takes; every length the switch takes
// has a name.
constexpr bool order_fits_the_switch() {
  for (size_t i = 0; i < std::size(kCommandOrder); ++i) {
    const std::string_view name = kCommandOrder[i];
    if (!is_command_length(name.size())) return false;
    if (i > 0 && name.size() < kCommandOrder[i - 1].size()) return false;
    for (size_t j = 0; j < i; ++j)
      if (kCommandOrder[j] == name) return false;
  }
  // The bound of 64 covers every length the switch takes, so a switch length with no name fails
  // the build.
  for (size_t length = 0; length <= 64; ++length) {
    if (!is_command_length(length)) continue;
    bool named = false;
    for (std::string_view name : kCommandOrder) named = named || name.size() == length;
    if (!named) return false;
  }
  return true;
}
static_assert(order_fits_the_switch(), "the fixed order and the length switch disagree");

std::optional<size_t> place_of(std::string_view name) {
  for (size_t i = 0; i < std::size(kCommandOrder); ++i)
    if (kCommandOrder[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> command_order() { return kCommandOrder; }

Result<CommandTable> CommandTable::assemble(const std::vector<Module>& modules) {
  // Row indices are stored in uint8_t, so the fixed order must stay under 256 names.
  static_assert(std::size(kCommandOrder) < 256);
  std::vector<std::optional<Command>> placed(std::size(kCommandOrder));
  for (const Module& module : modules) {
    for (const Command& command : module.commands) {
      const auto place = place_of(command.name);
      if (!place) {
        return err("command " + std::string(command.name) + " of module " + std::string(module.name) +
                   " has no place in the dispatcher's fixed order");
      }
      if (placed[*place]) {
        return err("command " + std::string(command.name) + " of module " + std::string(module.name) +
                   " is given twice");
      }
      placed[*place] = command;
    }
  }
  CommandTable table;
  // Walking placed in the fixed order keeps the rows of one length contiguous, because
  // kCommandOrder is sorted by length. For example, with every command present, load_profile
  // through reload_model become rows 3 to 6, giving by_length_[12] = {3, 7}.
  for (auto& row : placed) {
    if (!row) continue;
    const size_t length = row->name.size();
    auto& [first, last] = table.by_length_[length];
    // first == last means this length has no row yet; both start at 0.
    if (first == last) first = static_cast<uint8_t>(table.rows_.size());
    table.rows_.push_back(std::move(*row));
    last = static_cast<uint8_t>(table.rows_.size());
  }
  return table;
}

const Command* CommandTable::find(std::string_view name) const {
  // This also bounds the index into by_length_, which has 21 entries; every length the switch
  // takes is at most 20.
  if (!is_command_length(name.size())) return nullptr;
  const auto [first, last] = by_length_[name.size()];
  for (size_t i = first; i < last; ++i)
    if (rows_[i].name == name) return &rows_[i];
  return nullptr;
}

const CommandTable& app_command_table() {
  static const NoDestructor<CommandTable> table([] {
    auto assembled = CommandTable::assemble(app_modules());
    if (!assembled) {
      std::fprintf(stderr, "the command table cannot be assembled: %s\n", assembled.error().c_str());
      std::exit(kStartupFailureExitCode);
    }
    return std::move(*assembled);
  }());
  return *table;
}

bool dispatch_command(Shell& app, InvokeRequest& request) {
  const Command* command = app_command_table().find(request.cmd);
  if (command == nullptr) return false;
  command->run(app, request);
  return true;
}

}  // namespace vestrion
