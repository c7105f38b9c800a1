/*
 * Assembles the speech module: its two commands run asynchronously, and start-up registers the
 * speech state, deletes partial voice downloads, then starts the voice preload, in phase order.
 */
#include "speech/speech_module.h"

#include <string>

#include "net/download_leftovers.h"
#include "speech/speech_commands.h"
#include "speech/tts_engine.h"
#include "speech/tts_slot.h"
#include "speech/voice_loading.h"

namespace vestrion {
namespace {

Status set_up_state(Shell& app) {
  register_speech_state(app);
  return {};
}

// What an interrupted download of the voice files left; before this run's preload starts.
Status remove_leftovers(Shell& app) {
  // Names with the .part suffix are the voice model and config files that a download had not
  // finished.
  remove_leftover_files(app, {std::string(kVoiceModelFile) + ".part", std::string(kVoiceConfigFile) + ".part"});
  return {};
}

}  // namespace

Module speech_module() {
  return Module{
      "speech",
      {
          async_command("preload_tts", run_tts_preload),
          async_command("synthesize_speech", synthesize_to_data_url, "text"),
      },
      {
          {StartupPhase::State, set_up_state},
          {StartupPhase::Migrate, remove_leftovers},
          {StartupPhase::Preload, start_tts_preload},
      },
  };
}

void prepare_speech_process() { disable_onnx_runtime_telemetry(); }

}  // namespace vestrion
