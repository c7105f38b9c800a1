// Speech synthesis as a module: `preload_tts` and `synthesize_speech`, and at start-up the
// speech state and the voice preload. The process-wide setting that ONNX Runtime reads from the
// environment is made before any thread exists, by the composition root.
#pragma once

#include "bridge/module.h"

namespace vestrion {

Module speech_module();

// What the speech subsystem needs of the process before any thread starts: ONNX Runtime's
// telemetry turned off in the environment.
void prepare_speech_process();

}  // namespace vestrion
