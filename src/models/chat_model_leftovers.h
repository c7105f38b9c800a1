// Start-up removal of what interrupted chat-model downloads, updates and record saves left.
#pragma once

#include "bridge/shell.h"

namespace vestrion {

// The chat models' leftovers: the part files of both tiers, the staged files of an update that
// never replaced its model (tier_update_file) and their part files, and a record cut off while
// being saved. The models module's Migrate step runs it.
void remove_chat_model_leftovers(Shell& app);

}  // namespace vestrion
