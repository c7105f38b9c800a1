// Names the calling thread as debuggers, `top -H`, /proc and sanitizer reports show it. Linux keeps
// at most 15 bytes of a name; longer names are refused, so every name here is short.
#pragma once

#include <pthread.h>

namespace vestrion {

inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace vestrion
