// The GGUF header read front to back, every length and count checked against what is left of the
// file and against caps before anything is allocated; the tensor data is never read.
#pragma once

#include "gguf/gguf_format.h"
#include "gguf/gguf_source.h"

namespace vestrion::gguf {

// Fills h with the header's keys, tensor table and vocabulary digest; the reason when the header
// cannot be read whole (truncated, a length past the end, a count over its cap, a read error).
Reason read_header(Source& source, Header& h);

}  // namespace vestrion::gguf
