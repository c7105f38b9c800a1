// The architecture's hyper-parameters as llama.cpp's load and graph take them: layer, context,
// expert and head counts in range and consistent, float parameters finite, the rope scaling known.
#pragma once

#include "gguf/gguf_check.h"
#include "gguf/gguf_format.h"

namespace vestrion::gguf {

// The first hyper-parameter llama.cpp would assert on or misuse, with its key named.
Reason check_hyperparameters(const Header& h, const Meta& m, const GgufNeeds& needs);

}  // namespace vestrion::gguf
