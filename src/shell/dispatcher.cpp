/*
 * Routes a request from the page to its command handler by exact name. dispatch_command looks the
 * name up in a static table and runs the matching row with the shell and the request. An unknown
 * name returns false and runs nothing, which leaves the caller to answer the request.
 */
#include "shell/dispatcher.h"

#include <string_view>
#include <vector>

#include "chat/generate_command.h"
#include "shell/command_args.h"
#include "shell/documents.h"
#include "shell/external_links.h"
#include "models/model_commands.h"

namespace vestrion {
namespace {

// Within one name length, rows keep the order in which names of that length are compared.
const std::vector<Command>& command_table() {
  // The table is built on the first call and kept for the rest of the process. find_command
  // returns pointers into it, and they stay valid because the table is never changed.
  static const std::vector<Command> table = {
      // 8
      async_command("generate", generate_command, "messages", "maxTokens", "seed", "assistantId"),
      sync_command("open_url", open_url, "url"),
      // 12
      sync_command("load_profile", load_profile),
      sync_command("save_profile", save_profile, "data"),
      sync_command("update_model", update_model),
      sync_command("reload_model", reload_model),
      // 13
      sync_command("load_settings", load_settings),
      sync_command("save_settings", save_settings, "data"),
      // 16
      sync_command("get_model_status", get_model_status),
      sync_command("retry_model_load", retry_model_load),
      sync_command("get_model_update", get_model_update),
      // 17
      sync_command("cancel_generation", cancel_generation),
      sync_command("open_external_url", open_external_url, "url"),
      // 18
      sync_command("load_conversations", load_conversations),
      sync_command("save_conversations", save_conversations, "data"),
      // 20
      sync_command("get_model_tier_state", get_model_tier_state),
  };
  return table;
}

// Whole-name, byte-for-byte: no trimming, case folding or prefix match.
const Command* find_command(std::string_view name) {
  // The length check turns away most unknown names before the linear string comparisons run; a
  // name whose length is not listed here never reaches the table.
  switch (name.size()) {
    case 8: case 11: case 12: case 13: case 16: case 17: case 18: case 20: break;
    default: return nullptr;
  }
  for (const Command& command : command_table())
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

bool dispatch_command(Shell& app, InvokeRequest& request) {
  const Command* command = find_command(request.cmd);
  if (command == nullptr) return false;
  command->run(app, request);
  return true;
}

}  // namespace vestrion
