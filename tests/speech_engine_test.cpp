// The speech engine on the generated voice: real ONNX Runtime and real espeak-ng, in process.
// (espeak-ng's failed initialisation is process-wide; it is tested through the headless driver.)
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "speech/espeak_phonemizer.h"
#include "speech/onnx_check.h"
#include "speech/tts_engine.h"
#include "speech/voice_config.h"
#include "speech_test_support.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::kVoiceConfig;
using testing::kVoiceModel;
// Each run's sample count is a whole multiple of this, so a text that maps to 9 ids gives 9 × 256
// = 2304 samples. SpeaksSentenceBySentence checks the output size against this multiple.
constexpr size_t kSamplesPerId = 256;  // the generated voice's samples per input id

// Encodes each code point with append_utf8, so phonemizer output can be compared with the UTF-8
// literals in the test tables, and failure messages show readable text.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Converts each sentence in order, so a comparison with the expected list also checks how
// sentences were split and in what order they come.
std::vector<std::string> utf8(const std::vector<std::u32string>& sentences) {
  std::vector<std::string> out;
  for (const auto& s : sentences) out.push_back(utf8(s));
  return out;
}

// Each call parses the file again and returns a fresh copy, so one case's edits never reach
// another. ordered_json keeps the file's key order in dump(), which KeysGivenTwice relies on when
// it inserts text before a key's first occurrence.
nlohmann::ordered_json generated_config() { return nlohmann::ordered_json::parse(read_file(kVoiceConfig)); }

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value. On failure it records the loader's error text and returns nullptr; the caller's
// ASSERT_TRUE on the pointer then stops the test.
TtsVoicePtr load_or_fail(const fs::path& model, const fs::path& config) {
  auto voice = load_tts_voice(model, config);
  EXPECT_TRUE(voice.ok()) << voice.error();
  return voice.ok() ? std::move(*voice) : nullptr;
}

// On failure it records the synthesis error and returns an empty vector. Comparisons that follow
// still run, and they fail visibly instead of reading an empty result.
std::vector<float> samples_of(TtsVoice& voice, const std::string& text) {
  auto audio = synthesize(voice, text, testing::synthesis_env());
  EXPECT_TRUE(audio.ok()) << audio.error();
  return audio.ok() ? audio->samples : std::vector<float>{};
}

// ---- Configuration ----

TEST(VoiceConfig, ReadsTheGeneratedVoice) {
  // The expected values mirror the generated voice's file: one speaker with an empty speaker map,
  // and "_" mapped to id 0.
  auto config = read_voice_config(read_file(kVoiceConfig));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->sample_rate, 22050u);
  EXPECT_EQ(config->espeak_voice, "ru");
  EXPECT_FLOAT_EQ(config->noise_scale, 0.667f);
  EXPECT_FLOAT_EQ(config->length_scale, 1.0f);
  EXPECT_FLOAT_EQ(config->noise_w, 0.8f);
  EXPECT_EQ(config->num_speakers, 1u);
  EXPECT_TRUE(config->speaker_id_map.empty());
  EXPECT_EQ(config->phoneme_id_map.at(U'_'), std::vector<int64_t>{0});
  // The id for ʲ is read from the same JSON rather than written as a number, so the check holds
  // whatever id the generated voice gives that phoneme.
  EXPECT_EQ(config->phoneme_id_map.at(U'ʲ'), std::vector<int64_t>{generated_config()["phoneme_id_map"]["ʲ"][0]});
}

// Each case edits a fresh copy of the generated configuration, serialises it and reads it back. An
// empty error means the text must read; otherwise the whole error text must match exactly, not
// just a prefix.
TEST(VoiceConfig, StrictReadingCases) {
  using Edit = void (*)(nlohmann::ordered_json&);
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: reads
  };
  // 4294967296 is one past the largest 32-bit unsigned value, so it is refused with the same
  // wording as -1. Unknown keys and an integer where a float scale is expected are accepted.
  const Case cases[] = {
      {"other_keys_ignored", [](auto& j) { j["extra"] = {{"x", {1, 2}}}; j["audio"]["quality"] = 5; }, ""},
      {"integer_scales", [](auto& j) { j["inference"]["length_scale"] = 1; }, ""},
      {"speakers_named", [](auto& j) { j["num_speakers"] = 2; j["speaker_id_map"] = {{"a", 0}, {"b", 1}}; }, ""},
      {"missing_sample_rate", [](auto& j) { j["audio"].erase("sample_rate"); }, "missing field `sample_rate`"},
      {"missing_audio", [](auto& j) { j.erase("audio"); }, "missing field `audio`"},
      {"missing_voice", [](auto& j) { j["espeak"] = nlohmann::ordered_json::object(); }, "missing field `voice`"},
      {"missing_noise_w", [](auto& j) { j["inference"].erase("noise_w"); }, "missing field `noise_w`"},
      {"missing_speaker_map", [](auto& j) { j.erase("speaker_id_map"); }, "missing field `speaker_id_map`"},
      {"missing_phoneme_map", [](auto& j) { j.erase("phoneme_id_map"); }, "missing field `phoneme_id_map`"},
      {"missing_num_speakers", [](auto& j) { j.erase("num_speakers"); }, "missing field `num_speakers`"},
      {"rate_as_text", [](auto& j) { j["audio"]["sample_rate"] = "22050"; },
       "invalid type: string \"22050\", expected an unsigned integer up to 4294967295"},
      {"rate_too_large", [](auto& j) { j["audio"]["sample_rate"] = 4294967296; },
       "invalid value: integer `4294967296`, expected an unsigned integer up to 4294967295"},
      {"negative_speakers", [](auto& j) { j["num_speakers"] = -1; },
       "invalid value: integer `-1`, expected an unsigned integer up to 4294967295"},
      {"voice_as_number", [](auto& j) { j["espeak"]["voice"] = 1; }, "invalid type: integer `1`, expected a string"},
      {"scale_as_null", [](auto& j) { j["inference"]["noise_scale"] = nullptr; }, "invalid type: null, expected a number"},
      {"speaker_id_as_text", [](auto& j) { j["speaker_id_map"] = {{"a", "0"}}; },
       "invalid type: string \"0\", expected an integer"},
      {"phoneme_ids_not_a_list", [](auto& j) { j["phoneme_id_map"]["_"] = 0; },
       "invalid type: integer `0`, expected an array"},
      {"phoneme_id_fraction", [](auto& j) { j["phoneme_id_map"]["_"] = {0.5}; },
       "invalid type: floating point `0.5`, expected an integer"},
      {"phoneme_of_two_characters", [](auto& j) { j["phoneme_id_map"]["ts"] = {1}; },
       "invalid value: string \"ts\", expected a character"},
      {"espeak_as_list", [](auto& j) { j["espeak"] = {"ru"}; }, "invalid type: sequence, expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps edits from piling up, so each error comes from that case's
    // single change alone.
    auto j = generated_config();
    c.edit(j);
    // Going through dump() tests the reader on text, which is the same input path load_tts_voice
    // uses for a file.
    auto config = read_voice_config(j.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << config.error();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error(), c.error);
    }
  }
}

// A JSON object keeps only one value per key, so duplicates cannot be built by editing the parsed
// value. Each case is built instead by splicing raw text into the serialised configuration.
TEST(VoiceConfig, KeysGivenTwice) {
  // substr(1) drops the leading brace, so a prefix that opens its own object puts the extra keys
  // first, ahead of the originals.
  const std::string text = generated_config().dump();
  struct Case {
    std::string text;
    std::string error;
  };
  // Duplicate known fields ("audio", "voice") and duplicate phoneme keys are refused. A duplicated
  // unknown key is accepted, which is consistent with unknown keys being ignored.
  const Case cases[] = {
      {R"({"audio":{"sample_rate":1},)" + text.substr(1), "duplicate field `audio`"},
      {std::string(text).insert(text.find(R"("voice")"), R"("voice":"en",)"), "duplicate field `voice`"},
      {std::string(text).insert(text.find(R"("_":)"), R"("_":[5],)"), "duplicate key `_`"},
      {R"({"extra":1,"extra":2,)" + text.substr(1), ""},
  };
  for (const Case& c : cases) {
    auto config = read_voice_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << config.error();
    } else {
      ASSERT_FALSE(config.ok()) << c.text;
      EXPECT_EQ(config.error(), c.error);
    }
  }
}

// ---- The ONNX structural check ----

TEST(OnnxCheck, TakesAModelAndRefusesWhatIsNone) {
  // Both the in-memory check and the file check must accept the real model before the broken
  // variants mean anything.
  const std::string model = read_file(kVoiceModel);
  ASSERT_TRUE(check_onnx_bytes(model).ok()) << check_onnx_bytes(model).error();
  ASSERT_TRUE(check_onnx_file(kVoiceModel).ok());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each variant must be refused: foreign text, a model cut in half, a model one byte short, a
  // model with one extra trailing byte, and a block of zeros.
  const Case cases[] = {
      {"empty", ""},
      {"html_page", "<html><body>Войдите в сеть</body></html>"},
      {"json_text", read_file(kVoiceConfig)},
      {"cut_in_the_graph", model.substr(0, model.size() / 2)},
      {"one_byte_short", model.substr(0, model.size() - 1)},
      {"trailing_garbage", model + "\xff"},
      {"zeros", std::string(4096, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(check_onnx_bytes(c.bytes).ok()) << c.name;
  }
}

// ---- Loading ----

TEST(TtsVoiceLoad, ErrorTexts) {
  // Every load error is checked against its exact start. Where the tail comes from ONNX Runtime or
  // the JSON parser, only a fragment of it is checked; otherwise the whole text must equal the
  // prefix.
  TempDir tmp;
  const fs::path folder = tmp.path / "folder";
  fs::create_directories(folder);
  const fs::path garbage = tmp.path / "garbage.onnx";
  write_file(garbage, "not a model");
  // Writes the given text under the temporary folder and returns its path, so each broken
  // configuration is a real file.
  auto config_with = [&](const std::string& name, const std::string& text) {
    write_file(tmp.path / name, text);
    return tmp.path / name;
  };
  // Removing espeak.voice gives valid JSON that fails on a single missing field.
  auto without_voice = generated_config();
  without_voice["espeak"].erase("voice");
  const fs::path missing = tmp.path / "missing.json";
  const fs::path missing_model = tmp.path / "missing.onnx";

  struct Case {
    const char* name;
    fs::path model, config;
    std::string prefix;     // the whole text starts with this
    std::string contains;   // and holds this (ONNX Runtime's or the parser's own words)
  };
  // Every loading failure starts with this, followed by the file-level cause.
  const std::string load = "Failed to load resource: ";
  const Case cases[] = {
      {"config_missing", kVoiceModel, missing,
       load + "Failed to open config `" + missing.string() + "`: No such file or directory (os error 2)", ""},
      {"config_is_a_folder", kVoiceModel, folder,
       load + "Failed to open config `" + folder.string() + "`: Is a directory (os error 21)", ""},
      {"config_not_json", kVoiceModel, config_with("bad.json", "{\"audio\":"), load + "Failed to parse config: ",
       "parse error"},
      {"config_missing_field", kVoiceModel, config_with("nov.json", without_voice.dump()),
       load + "Failed to parse config: missing field `voice`", ""},
      {"model_missing", missing_model, kVoiceConfig,
       load + "Failed to load model `" + missing_model.string() + "`: ", "doesn't exist"},
      {"model_is_a_folder", folder, kVoiceConfig, load + "Failed to load model `" + folder.string() + "`: ",
       "directory"},
      {"model_not_onnx", garbage, kVoiceConfig, load + "Failed to load model `" + garbage.string() + "`: ",
       "Protobuf parsing failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto voice = load_tts_voice(c.model, c.config);
    ASSERT_FALSE(voice.ok());
    // Comparing only the prefix-length substring keeps the OS- and library-worded tail out of this
    // check.
    EXPECT_EQ(voice.error().substr(0, c.prefix.size()), c.prefix) << voice.error();
    if (c.contains.empty()) {
      EXPECT_EQ(voice.error(), c.prefix);
    } else {
      EXPECT_NE(voice.error().find(c.contains), std::string::npos) << voice.error();
    }
  }
}

// The intra-op thread count must fall between 1 and 4 inclusive.
TEST(TtsVoiceLoad, ThreadsAreSetExplicitly) {
  EXPECT_GE(tts_intra_op_threads(), 1);
  EXPECT_LE(tts_intra_op_threads(), 4);
}

// ---- Phonemes and ids ----

TEST(PhonemeIds, MarkersPadsAndSkippedPhonemes) {
  auto config = read_voice_config(read_file(kVoiceConfig));
  ASSERT_TRUE(config.ok());
  // In the generated voice "_" is 0, "^" 1, "$" 2, " " 3, "a" 15 and "b" 16; "ж" is not a phoneme.
  EXPECT_EQ(phoneme_ids(*config, U"aж b"), (std::vector<int64_t>{1, 0, 15, 0, 3, 0, 16, 0, 2}));
  // Empty text still gives the start marker, its pad and the end marker.
  EXPECT_EQ(phoneme_ids(*config, U""), (std::vector<int64_t>{1, 0, 2}));

  // This map has no "_", "$" or " ". As a result no pads and no end marker are added, while the
  // two-id entries for "^" and "x" are copied whole. "y" has no entry and is skipped, giving 9,8
  // then 5,6 twice.
  VoiceConfig bare;
  bare.phoneme_id_map = {{U'^', {9, 8}}, {U'x', {5, 6}}};
  EXPECT_EQ(phoneme_ids(bare, U"xyx"), (std::vector<int64_t>{9, 8, 5, 6, 5, 6}));
}

// append_clause adds one clause's phonemes to the sentence and returns whether the clause ends it.
// The cases pin down how it chooses the punctuation. When more is true, the last consumed
// character is look-ahead and is ignored: "a." then gives no period. An ellipsis becomes ".".
// Comma, colon and semicolon add the mark plus a space without ending the sentence. No mark adds
// only a space.
TEST(AppendClause, PunctuationAndSentences) {
  struct Case {
    const char* name;
    std::string phonemes, consumed;
    bool more;
    std::string sentence;
    bool ends;
  };
  // "(en)" and "(ru)" are removed as language marks, while a parenthesis that is no mark stays. An
  // empty clause before "!" still ends the sentence but adds no text.
  const Case cases[] = {
      {"period_with_look_ahead", "nʲˈet", "нет. С", true, "nʲˈet.", true},
      {"question", "kˈɑk", "как? Д", true, "kˈɑk?", true},
      {"exclamation_before_closing_quote", "dˈɑ", "Да!»", true, "dˈɑ!", true},
      {"ellipsis_character", "nu", "ну… а", true, "nu.", true},
      {"dots", "nu", "ну... а", true, "nu.", true},
      {"comma", "xʌrʌʃˈo", "хорошо, с", true, "xʌrʌʃˈo, ", false},
      {"colon", "skazˈɑɭ", "сказал: «", true, "skazˈɑɭ: ", false},
      {"semicolon", "da", "да; н", true, "da; ", false},
      {"last_clause_has_no_look_ahead", "kʌnʲˈets", "конец.", false, "kʌnʲˈets.", true},
      {"last_clause_without_punctuation", "kʌnʲˈets", "конец", false, "kʌnʲˈets ", false},
      {"look_ahead_is_not_punctuation", "a", "a.", true, "a ", false},
      {"language_marks_removed", "(en)ˈɛks(ru)", "x", false, "ˈɛks ", false},
      {"parenthesis_that_is_no_mark_kept", "a(b c)", "x", false, "a(b c) ", false},
      {"empty_clause_adds_nothing", "", "! Д", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u32string sentence;
    // Both the return value and the text built so far are checked for each case, starting from an
    // empty sentence.
    EXPECT_EQ(append_clause(sentence, c.phonemes, c.consumed, c.more), c.ends);
    EXPECT_EQ(utf8(sentence), c.sentence);
  }
}

TEST(EspeakPhonemizer, RussianSentencesKeepTheirPunctuation) {
  auto& phonemizer = EspeakPhonemizer::instance();
  struct Case {
    std::string text;
    std::vector<std::string> sentences;
  };
  // Sentence breaks follow "!", "?" and "."; commas, semicolons and colons stay inside a sentence.
  // The guillemets and the dash leave no trace in the phonemes.
  const Case cases[] = {
      {"Привет! Как ваши финансы?", {"prʲivʲˈet!", "kˈɑk vˈɑʃɪ fʲinˈɑnsy?"}},
      {"Хорошо, спасибо; да: нет.", {"xʌrʌʃˈo, spasʲˈibʌ; dˈɑ: nʲˈet."}},
      {"Он сказал: «Да!» — и ушёл.", {"ˈon skazˈɑɭ: dˈɑ!", "ˈi uʃˈoɭ."}},
      {"x", {"ˈɛks"}},
  };
  for (const Case& c : cases) {
    // The phonemizer is a single shared instance, so every case runs on the same espeak-ng state,
    // one after another.
    auto sentences = phonemizer.phonemize("ru", c.text, testing::synthesis_env());
    ASSERT_TRUE(sentences.ok()) << sentences.error();
    EXPECT_EQ(utf8(*sentences), c.sentences) << c.text;
  }
}

TEST(EspeakPhonemizer, Errors) {
  auto& phonemizer = EspeakPhonemizer::instance();
  // An unknown voice name is reported in the phonemizer's own error wording, with no prefix added.
  auto bad_voice = phonemizer.phonemize("no-such-voice", "а", testing::synthesis_env());
  ASSERT_FALSE(bad_voice.ok());
  EXPECT_EQ(bad_voice.error(), "eSpeak-ng error: Failed to set voice: `no-such-voice`");
  // The explicit length keeps the embedded NUL byte, which a C string literal would otherwise end
  // at.
  auto nul = phonemizer.phonemize("ru", std::string("а\0б", 4), testing::synthesis_env());
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "eSpeak-ng error: Text contains a null byte");
  // Neither failure leaves anything behind.
  auto after = phonemizer.phonemize("ru", "нет.", testing::synthesis_env());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(utf8(*after), std::vector<std::string>{"nʲˈet."});
}

// Candidates are tried in order: the setting, then the current folder, then the executable's
// folder. A candidate counts only when it holds an espeak-ng-data directory, so an empty folder,
// or one where that name is a file, is passed over. The result is nullopt when none qualifies.
TEST(EspeakDataFolder, FirstFolderThatHoldsTheData) {
  TempDir tmp;
  auto folder_with = [&](const std::string& name, bool data) {
    fs::create_directories(tmp.path / name);
    if (data) fs::create_directories(tmp.path / name / "espeak-ng-data");
    return tmp.path / name;
  };
  const fs::path named = folder_with("named", true);
  const fs::path current = folder_with("current", true);
  const fs::path executable = folder_with("exe", true);
  const fs::path empty = folder_with("empty", false);
  const fs::path file_only = folder_with("file", false);
  // Creating espeak-ng-data here as a plain file makes this folder fail the directory test.
  write_file(file_only / "espeak-ng-data", "not a folder");

  struct Case {
    const char* name;
    std::optional<std::string> setting;
    fs::path current;
    std::optional<fs::path> executable;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"setting_first", named.string(), current, executable, named},
      {"setting_without_data_skipped", empty.string(), current, executable, current},
      {"empty_setting_skipped", "", current, executable, current},
      {"unset_setting", std::nullopt, current, executable, current},
      {"current_without_data", std::nullopt, empty, executable, executable},
      {"data_that_is_a_file", file_only.string(), file_only, executable, executable},
      {"no_current_folder", std::nullopt, fs::path(), executable, executable},
      {"none_holds_data", empty.string(), empty, empty, std::nullopt},
      {"no_executable_folder", std::nullopt, empty, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // An unset setting is passed as nullptr, while an empty setting is passed as an empty C
    // string; both are skipped.
    EXPECT_EQ(espeak_data_folder(c.setting ? c.setting->c_str() : nullptr, c.current, c.executable), c.expected)
        << c.name;
  }
  // The failure text carries espeak-ng's return code and names the setting that can point at the
  // data.
  EXPECT_EQ(espeak_init_failure(2),
            "Failed to initialize eSpeak-ng (code 2). Try setting `VESTRION_ESPEAK_DATA` to the directory containing "
            "`espeak-ng-data`.");
}

// ---- Synthesis ----

class SpeechEngine : public ::testing::Test {
 protected:
  // Writes the generated configuration with an edit beside a copy-free reference to the model.
  fs::path config_with(void (*edit)(nlohmann::ordered_json&)) {
    auto j = generated_config();
    edit(j);
    // Incrementing configs gives each written file its own name, so several edited configurations
    // can exist within one test.
    const fs::path path = tmp.path / ("voice-" + std::to_string(++configs) + ".json");
    write_file(path, j.dump());
    return path;
  }
  // Owns the written configurations for the whole test, so voices loaded from them find their
  // files.
  TempDir tmp;
  int configs = 0;
};

TEST_F(SpeechEngine, SpeaksSentenceBySentence) {
  auto voice = load_or_fail(kVoiceModel, kVoiceConfig);
  ASSERT_TRUE(voice);
  auto audio = synthesize(*voice, "Привет! Как ваши финансы?", testing::synthesis_env());
  ASSERT_TRUE(audio.ok()) << audio.error();
  // The rate reported is the configuration's, taken from the generated voice file.
  EXPECT_EQ(audio->sample_rate, 22050u);
  ASSERT_FALSE(audio->samples.empty());
  // The size must divide evenly by kSamplesPerId, since every run's output is a whole multiple of
  // it.
  EXPECT_EQ(audio->samples.size() % kSamplesPerId, 0u);
  // Every sample must stay within 0.8 in magnitude; the small tolerance absorbs float rounding.
  for (float x : audio->samples) ASSERT_LE(std::abs(x), 0.8f + 1e-6f);

  // One run per sentence: the whole text gives the two sentences' samples, in order.
  std::vector<float> joined = samples_of(*voice, "Привет!");
  // Sentences are synthesised separately here, so equality with the whole-text output shows the
  // engine makes one run per sentence and concatenates the results.
  const std::vector<float> second = samples_of(*voice, "Как ваши финансы?");
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(audio->samples, joined);
  // The same text gives the same samples; another text others.
  EXPECT_EQ(samples_of(*voice, "Привет! Как ваши финансы?"), audio->samples);
  EXPECT_NE(samples_of(*voice, "Пока! Как ваши финансы?"), audio->samples);
}

TEST_F(SpeechEngine, ScalesComeFromTheConfiguration) {
  auto voice = load_or_fail(kVoiceModel, kVoiceConfig);
  auto slower = load_or_fail(kVoiceModel, config_with([](auto& j) { j["inference"]["length_scale"] = 1.5; }));
  auto noisier = load_or_fail(kVoiceModel, config_with([](auto& j) { j["inference"]["noise_w"] = 0.1; }));
  ASSERT_TRUE(voice && slower && noisier);
  const auto base = samples_of(*voice, "Да.");
  // With this voice a longer length_scale keeps the sample count the same but changes the samples.
  // This shows the scale reaches the model's input.
  EXPECT_EQ(samples_of(*slower, "Да.").size(), base.size());
  EXPECT_NE(samples_of(*slower, "Да."), base);
  // A different noise_w must also change the output.
  EXPECT_NE(samples_of(*noisier, "Да."), base);
}

TEST_F(SpeechEngine, SampleRateComesFromTheConfiguration) {
  // Only the configuration's sample rate changes here; the model stays the same, and the reported
  // rate follows the configuration.
  auto voice = load_or_fail(kVoiceModel, config_with([](auto& j) { j["audio"]["sample_rate"] = 16000; }));
  ASSERT_TRUE(voice);
  auto audio = synthesize(*voice, "Да.", testing::synthesis_env());
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->sample_rate, 16000u);
}

TEST_F(SpeechEngine, SeveralSpeakersGiveSpeakerZero) {
  // The two-speaker voice shifts every pitch by 0.37 · sid: speaker 0 sounds exactly like the
  // one-speaker voice, any other speaker does not.
  const fs::path models = VESTRION_TEST_MODELS_DIR;
  auto two = load_or_fail(models / "voice-2.onnx", models / "voice-2.onnx.json");
  auto one = load_or_fail(kVoiceModel, kVoiceConfig);
  ASSERT_TRUE(two && one);
  // voice_config exposes the parsed configuration, which confirms this voice was read as having
  // two speakers.
  EXPECT_EQ(voice_config(*two).num_speakers, 2u);
  const auto spoken = samples_of(*two, "Привет! Как дела?");
  EXPECT_FALSE(spoken.empty());
  // Equality with the one-speaker voice shows the speaker id sent is 0.
  EXPECT_EQ(spoken, samples_of(*one, "Привет! Как дела?"));
}

TEST_F(SpeechEngine, OneSpeakerModelsGetNoSpeakerId) {
  // The one-speaker model has no "sid" input, so ONNX Runtime refuses a run that passes one.
  auto voice = load_or_fail(kVoiceModel, config_with([](auto& j) {
                              // The configuration claims two speakers while the model has only
                              // one.
                              j["num_speakers"] = 2;
                              j["speaker_id_map"] = {{"first", 0}, {"second", 1}};
                            }));
  ASSERT_TRUE(voice);
  auto audio = synthesize(*voice, "Да.", testing::synthesis_env());
  ASSERT_FALSE(audio.ok());
  // rfind with position 0 matches only at the start, so this is a prefix check. The "sid" check
  // that follows confirms the refusal names the extra input.
  EXPECT_EQ(audio.error().rfind("Inference error: Inference failed: ", 0), 0u) << audio.error();
  EXPECT_NE(audio.error().find("sid"), std::string::npos) << audio.error();
}

TEST_F(SpeechEngine, PhonemizerErrorsLeaveTheVoiceUsable) {
  // An unknown espeak voice still loads, since the voice name is used only at synthesis.
  auto unknown = load_or_fail(kVoiceModel, config_with([](auto& j) { j["espeak"]["voice"] = "xx-none"; }));
  auto voice = load_or_fail(kVoiceModel, kVoiceConfig);
  ASSERT_TRUE(unknown && voice);
  auto bad_voice = synthesize(*unknown, "Да.", testing::synthesis_env());
  ASSERT_FALSE(bad_voice.ok());
  // The engine adds its "Phonemization error: " prefix to the phonemizer's text.
  EXPECT_EQ(bad_voice.error(), "Phonemization error: eSpeak-ng error: Failed to set voice: `xx-none`");
  // The explicit length keeps the embedded NUL byte in the string.
  auto nul = synthesize(*voice, std::string("Да\0.", 5), testing::synthesis_env());
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Phonemization error: eSpeak-ng error: Text contains a null byte");
  // After both failures the shared phonemizer still serves another voice.
  EXPECT_FALSE(samples_of(*voice, "Да.").empty());
}

TEST_F(SpeechEngine, EmojiReachTheEngine) {
  auto voice = load_or_fail(kVoiceModel, kVoiceConfig);
  ASSERT_TRUE(voice);
  // Text of only an emoji must still synthesise without error.
  EXPECT_TRUE(synthesize(*voice, "😀", testing::synthesis_env()).ok());
}

}  // namespace
}  // namespace vestrion
