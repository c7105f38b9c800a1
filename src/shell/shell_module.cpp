/*
 * Assembles the "shell" module: the synchronous commands for the stored documents and the external
 * links, each bound to its handler with the names of the arguments the page passes to it.
 */
#include "shell/shell_module.h"

#include "documents/documents.h"
#include "shell/external_links.h"

namespace vestrion {

Module shell_module() {
  return Module{
      "shell",
      {
          sync_command("open_url", open_url, "url"),
          sync_command("load_profile", load_profile),
          sync_command("save_profile", save_profile, "data"),
          sync_command("load_settings", load_settings),
          sync_command("save_settings", save_settings, "data"),
          sync_command("open_external_url", open_external_url, "url"),
          sync_command("load_conversations", load_conversations),
          sync_command("save_conversations", save_conversations, "data", "revision"),
          sync_command("keep_document_copy", keep_document_copy, "document"),
      },
      {},
  };
}

}  // namespace vestrion
