// Start-up removal of what interrupted downloads and saves left beside the model files.
#pragma once

#include <initializer_list>
#include <string_view>

#include "bridge/shell.h"

namespace vestrion {

// Removes each of the files, named relative to AppLocalData, that is a regular file (a folder or a
// link of that name stays); every failure is ignored. Names only, no listing: the folder itself is
// never opened. Run it in a Migrate start-up step, before any download or save of the run starts:
// nothing else uses these files then, and the data folder's lock keeps other processes out.
void remove_leftover_files(Shell& app, std::initializer_list<std::string_view> relative_names);

}  // namespace vestrion
