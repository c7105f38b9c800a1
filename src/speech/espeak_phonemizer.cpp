#include "speech/espeak_phonemizer.h"

#include <cstdlib>
#include <system_error>

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include "base/no_destructor.h"
#include "base/unicode_text.h"

namespace vestrion {
namespace {

constexpr const char* kEspeakError = "eSpeak-ng error: ";
constexpr const char* kNullByte = "Text contains a null byte";

bool holds_espeak_data(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder / kEspeakDataFolderName, ec);
}

bool is_language_mark_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Closing marks that may stand after a clause's punctuation: «Да!» ends with "!".
bool is_closing_mark(char32_t c) {
  switch (c) {
    case U'»': case U'"': case U'\'': case U')': case U']': case U'”': case U'’': case U'›':
      return true;
    default:
      return false;
  }
}

// The last scalar value of s before trailing White_Space and closing marks; 0 when none.
char32_t closing_punctuation(std::string_view s) {
  char32_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_scalar(s, i);
    if (!is_white_space(c) && !is_closing_mark(c)) last = c;
  }
  return last;
}

// consumed without its last scalar value.
std::string_view drop_last_scalar(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) --end;
  return s.substr(0, end > 0 ? end - 1 : 0);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether espeak-ng lists a voice by that name or by that file name (the last part of its
// identifier, "zle/ru" -> "ru"), the two ways it selects a listed voice. A folder of voices
// ("zle") is no voice. REQUIRES: espeak-ng initialised, its mutex held.
bool is_listed_voice(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\.+") != std::string_view::npos) return false;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  if (voices == nullptr) return false;
  for (; *voices != nullptr; ++voices) {
    const espeak_VOICE& v = **voices;
    if (v.name != nullptr && equals_ignoring_case(name, v.name)) return true;
    if (v.identifier != nullptr) {
      std::string_view id(v.identifier);
      if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
      if (equals_ignoring_case(name, id)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> espeak_data_folder(const char* named, const std::filesystem::path& current,
                                                        const std::optional<std::filesystem::path>& executable) {
  if (named != nullptr && *named != '\0' && holds_espeak_data(named)) return std::filesystem::path(named);
  if (!current.empty() && holds_espeak_data(current)) return current;
  if (executable && holds_espeak_data(*executable)) return *executable;
  return std::nullopt;
}

std::string espeak_init_failure(int status) {
  return "Failed to initialize eSpeak-ng (code " + std::to_string(status) + "). Try setting `" +
         kEspeakDataVariable + "` to the directory containing `" + kEspeakDataFolderName + "`.";
}

bool append_clause(std::u32string& sentence, std::string_view phonemes, std::string_view consumed, bool more) {
  std::u32string clause;
  clause.reserve(phonemes.size());
  for (std::size_t i = 0; i < phonemes.size();) {
    const char32_t c = next_scalar(phonemes, i);
    if (c == U'(') {
      // espeak-ng marks a switch of language inside the clause, "(en)ˈɛks(ru)": not a phoneme.
      std::size_t j = i;
      while (j < phonemes.size() && is_language_mark_letter(static_cast<unsigned char>(phonemes[j]))) ++j;
      if (j > i && j < phonemes.size() && phonemes[j] == ')') {
        i = j + 1;
        continue;
      }
    }
    clause += c;
  }
  while (!clause.empty() && is_white_space(clause.back())) clause.pop_back();
  std::size_t start = 0;
  while (start < clause.size() && is_white_space(clause[start])) ++start;

  const char32_t mark = closing_punctuation(more ? drop_last_scalar(consumed) : consumed);
  const bool ends_sentence = mark == U'.' || mark == U'…' || mark == U'?' || mark == U'!';
  if (start == clause.size()) return ends_sentence;

  sentence.append(clause, start);
  switch (mark) {
    case U'.': case U'…': sentence += U'.'; break;
    case U'?': case U'!': sentence += mark; break;
    case U',': case U';': case U':': sentence += mark; sentence += U' '; break;
    default: sentence += U' '; break;
  }
  return ends_sentence;
}

EspeakPhonemizer& EspeakPhonemizer::instance() {
  // Never destroyed: espeak-ng's globals live for the whole process, and the process ends by
  // immediate exit while a synthesis may still run.
  static NoDestructor<EspeakPhonemizer> phonemizer;
  return *phonemizer;
}

std::optional<std::string> EspeakPhonemizer::initialize(Env& env) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) current.clear();
  std::optional<std::filesystem::path> executable;
  if (auto dir = env.executable_dir()) executable = *dir;
  const auto folder = espeak_data_folder(std::getenv(kEspeakDataVariable), current, executable);

  // espeak_Initialize would end the process on a folder without data; these two report instead.
  // Only phonemes are asked for, so espeak-ng's audio output is never set up: that step opens a
  // sound-server connection and writes its files under the home and temporary folders.
  espeak_ng_InitializePath(folder ? folder->c_str() : nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) return espeak_init_failure(static_cast<int>(status));
  return std::nullopt;
}

Result<std::vector<std::u32string>> EspeakPhonemizer::phonemize(const std::string& voice, std::string_view text,
                                                                Env& env) {
  MutexLock lock(mu_);
  if (!initialized_) {
    init_failure_ = initialize(env);
    initialized_ = true;
  }
  if (init_failure_) return err(kEspeakError + *init_failure_);
  // A name espeak-ng does not list is read as a path of its own, and a folder or a foreign file
  // there crashes it or spins for ever: only a listed voice is set.
  // The list is read from disk at every call, so a name found there is remembered.
  const bool listed = voice == listed_voice_ || is_listed_voice(voice);
  if (listed) listed_voice_ = voice;
  if (!listed || espeak_ng_SetVoiceByName(voice.c_str()) != ENS_OK)
    return err(std::string(kEspeakError) + "Failed to set voice: `" + voice + "`");
  if (text.find('\0') != std::string_view::npos) return err(std::string(kEspeakError) + kNullByte);

  const std::string terminated(text);
  std::vector<std::u32string> sentences;
  std::u32string sentence;
  const void* next = terminated.c_str();
  while (next != nullptr) {
    const char* start = static_cast<const char*>(next);
    const char* phonemes = espeak_TextToPhonemes(&next, espeakCHARS_UTF8, espeakPHONEMES_IPA);
    const char* stop = static_cast<const char*>(next);
    const bool more = stop != nullptr && stop > start;
    const std::string_view consumed = stop != nullptr ? std::string_view(start, stop > start ? stop - start : 0)
                                                      : std::string_view(start);
    if (append_clause(sentence, phonemes != nullptr ? phonemes : "", consumed, more) && !sentence.empty()) {
      sentences.push_back(std::move(sentence));
      sentence.clear();
    }
    if (stop != nullptr && stop <= start) break;  // no progress: never spin
  }
  while (!sentence.empty() && sentence.back() == U' ') sentence.pop_back();
  if (!sentence.empty()) sentences.push_back(std::move(sentence));
  return sentences;
}

}  // namespace vestrion
