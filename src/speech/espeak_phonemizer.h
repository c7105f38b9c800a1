// Text to IPA phonemes through espeak-ng, sentence by sentence.
//
// espeak-ng keeps its state in process-wide globals, is not thread-safe and can be initialised only
// once per process, so one process-lifetime object owns it: every call takes its mutex, the first
// call initialises espeak-ng, and a failed initialisation is remembered for the rest of the run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/result.h"

namespace vestrion {

// The user's setting for the folder that holds espeak-ng's data folder.
inline constexpr const char* kEspeakDataVariable = "VESTRION_ESPEAK_DATA";
inline constexpr const char* kEspeakDataFolderName = "espeak-ng-data";

// The folder handed to espeak-ng: the first of `named` (the setting's value, when set and not
// empty), `current` and `executable` that holds a folder "espeak-ng-data"; nullopt when none does,
// which leaves espeak-ng to its own default search.
std::optional<std::filesystem::path> espeak_data_folder(const char* named, const std::filesystem::path& current,
                                                        const std::optional<std::filesystem::path>& executable);

// "Failed to initialize eSpeak-ng (code {status}). Try setting `VESTRION_ESPEAK_DATA` to the
// directory containing `espeak-ng-data`."
std::string espeak_init_failure(int status);

class EspeakPhonemizer {
 public:
  // The one instance; never destroyed (jobs may still use it when the process exits).
  static EspeakPhonemizer& instance();

  // The phonemes of each sentence of text, as Unicode scalar values: the IPA of each clause with
  // the clause's closing punctuation (". ? ! , ; :") kept, as the voices were trained. Initialises
  // espeak-ng at the first call. Errors, each after "eSpeak-ng error: ": the initialisation text
  // (then on every call), "Failed to set voice: `{voice}`" (also for a name espeak-ng does not
  // list as a voice: a path, a folder of voices), "Text contains a null byte".
  // The first call looks for the data folder (espeak_data_folder) with env's executable folder.
  // Thread-safe: calls run one at a time.
  Result<std::vector<std::u32string>> phonemize(const std::string& voice, std::string_view text, Env& env);

 private:
  friend class NoDestructor<EspeakPhonemizer>;
  EspeakPhonemizer() = default;
  std::optional<std::string> initialize(Env& env) REQUIRES(mu_);

  Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  std::optional<std::string> init_failure_ GUARDED_BY(mu_);  // remembered for the run
  std::string listed_voice_ GUARDED_BY(mu_);  // the last voice name found in espeak-ng's list
};

// Splits espeak-ng's output for one call into what the voice model reads: clause phonemes without
// espeak-ng's language-switch marks ("(en)"), then the clause's closing punctuation, found at the
// end of `consumed` (the text the call used, less the one character espeak-ng reads ahead when
// `more` is true). Appends to sentence; returns true when the clause ends a sentence.
bool append_clause(std::u32string& sentence, std::string_view phonemes, std::string_view consumed, bool more);

}  // namespace vestrion
