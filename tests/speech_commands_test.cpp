// Voice loading and the two speech commands, in process: a fresh shell (and so a fresh, empty
// tts_slot) per test, the loopback model server, real ONNX Runtime and espeak-ng on the generated
// voice.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_shell.h"
#include "model_test_shell.h"
#include "speech/speech_commands.h"
#include "speech/speech_text.h"
#include "speech/tts_engine.h"
#include "speech/tts_slot.h"
#include "speech/voice_loading.h"
#include "speech/wav.h"
#include "speech_test_support.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AnswerBox;
using testing::json;
using testing::ModelTestShell;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::kVoiceConfig;
using testing::kVoiceModel;
const std::string kNothingToSay = "нет текста для озвучки";
const std::string kPoisoned = "poisoned lock: another task failed inside";

class SpeechCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start(tmp.path / "server");
    server_started = true;
    app.fake_env().set_model_base_url(server.base_url());
  }

  // A shell of its own under tmp, as the start-up leaves it for speech (a fresh, empty tts_slot),
  // whose model server is this test's once that has started; leaked, since pool jobs may outlive
  // the test.
  ModelTestShell& new_shell(const std::string& name) {
    auto* shell = new ModelTestShell(tmp.path / name);
    register_speech_state(*shell);
    if (server_started) shell->fake_env().set_model_base_url(server.base_url());
    return *shell;
  }

  // The generated voice on the server under the default names, with a manifest of their digests.
  void serve_voice() {
    fs::copy_file(kVoiceModel, server.dir() / "tts.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(kVoiceConfig, server.dir() / "tts.onnx.json", fs::copy_options::overwrite_existing);
    server.write_manifest();
  }

  // The generated voice under a base directory of app, either file or both.
  static void place_voice(ModelTestShell& app, BaseDir dir, bool model = true, bool config = true) {
    const fs::path models = app.dir(dir) / "models";
    fs::create_directories(models);
    if (model) fs::copy_file(kVoiceModel, models / "Piper.onnx", fs::copy_options::overwrite_existing);
    if (config) fs::copy_file(kVoiceConfig, models / "Piper.onnx.json", fs::copy_options::overwrite_existing);
  }

  static json call(Shell& shell, const std::string& cmd, json args = json::object()) {
    return testing::invoke(shell, cmd, std::move(args));
  }

  static bool voice_loaded(Shell& shell) {
    auto slot = speech_state(shell).tts_slot.lock();
    return !slot.poisoned() && *slot != nullptr;
  }

  int requests(const std::string& path) { return server.request_count(path); }

  // What synthesize_speech must answer for text: the engine's own samples for the cleaned text.
  static std::string expected_url(const std::string& text) {
    auto voice = load_tts_voice(kVoiceModel, kVoiceConfig);
    EXPECT_TRUE(voice.ok());
    auto audio = synthesize(**voice, clean_text_for_speech(text), testing::synthesis_env());
    EXPECT_TRUE(audio.ok());
    return wav_data_url(encode_wav(audio->samples, audio->sample_rate));
  }

  TempDir tmp;
  test::ModelServer server;
  bool server_started = false;
  ModelTestShell& app = new_shell("app");
};

const json kNull = json{{"ok", nullptr}};
json failure(const std::string& text) { return json{{"err", text}}; }

// ---- ensure_tts_loaded through preload_tts ----

TEST_F(SpeechCommands, DownloadsOnFirstUseThenNeverAgain) {
  serve_voice();
  EXPECT_EQ(call(app, "preload_tts"), kNull);
  EXPECT_EQ(read_file(app.local("models/Piper.onnx")), read_file(kVoiceModel));
  EXPECT_EQ(read_file(app.local("models/Piper.onnx.json")), read_file(kVoiceConfig));
  EXPECT_FALSE(fs::exists(app.local("models/Piper.onnx.part")));
  EXPECT_EQ(requests("/model-manifest.json"), 1);
  EXPECT_EQ(requests("/tts.onnx"), 1);
  EXPECT_EQ(requests("/tts.onnx.json"), 1);

  // Loaded: later calls touch neither the disk nor the network.
  fs::remove_all(app.local("models"));
  EXPECT_EQ(call(app, "preload_tts"), kNull);
  auto answer = call(app, "synthesize_speech", {{"text", "Да."}});
  EXPECT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(requests("/model-manifest.json"), 1);
  EXPECT_EQ(requests("/tts.onnx"), 1);
  EXPECT_EQ(requests("/tts.onnx.json"), 1);
}

TEST_F(SpeechCommands, FirstCompleteFolderWins) {
  struct Case {
    const char* name;
    std::vector<BaseDir> complete;  // folders holding both files
    bool break_resource_config;     // a Resource pair that would fail to load
  };
  const Case cases[] = {
      {"app_local_data_before_resource", {BaseDir::AppLocalData, BaseDir::Resource}, true},
      {"resource", {BaseDir::Resource}, false},
      {"resource_before_executable", {BaseDir::Resource, BaseDir::Executable}, false},
      {"executable", {BaseDir::Executable}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestShell& shell = new_shell(c.name);
    for (BaseDir dir : c.complete) place_voice(shell, dir);
    if (c.break_resource_config) write_file(shell.dir(BaseDir::Resource) / "models/Piper.onnx.json", "{}");
    EXPECT_EQ(call(shell, "preload_tts"), kNull);
    EXPECT_TRUE(voice_loaded(shell));
  }
  EXPECT_EQ(requests("/model-manifest.json"), 0);
}

TEST_F(SpeechCommands, UnresolvableAppLocalDataIsSkippedInTheSearch) {
  place_voice(app, BaseDir::Resource);
  app.make_unresolvable(BaseDir::AppLocalData);
  EXPECT_EQ(call(app, "preload_tts"), kNull);
}

TEST_F(SpeechCommands, UnresolvableAppLocalDataStopsTheDownload) {
  serve_voice();
  app.make_unresolvable(BaseDir::AppLocalData);
  EXPECT_EQ(call(app, "preload_tts"), failure("cannot resolve AppLocalData path: no such base directory"));
  EXPECT_EQ(requests("/model-manifest.json"), 0);
}

TEST_F(SpeechCommands, HalfPairsInTwoFoldersDownloadOnlyWhatAppLocalDataLacks) {
  serve_voice();
  place_voice(app, BaseDir::AppLocalData, true, false);
  place_voice(app, BaseDir::Resource, false, true);
  EXPECT_EQ(call(app, "preload_tts"), kNull);
  EXPECT_EQ(requests("/tts.onnx"), 0);
  EXPECT_EQ(requests("/tts.onnx.json"), 1);
  EXPECT_TRUE(fs::exists(app.local("models/Piper.onnx.json")));
}

TEST_F(SpeechCommands, AFolderNamedLikeTheModelFailsEveryTime) {
  place_voice(app, BaseDir::AppLocalData, false, true);
  fs::create_directories(app.local("models/Piper.onnx"));
  const std::string prefix = "не удалось загрузить TTS-модель: Failed to load resource: Failed to load model `" +
                             app.local("models/Piper.onnx").string() + "`: ";
  for (int i = 0; i < 2; ++i) {
    const json answer = call(app, "preload_tts");
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"].get<std::string>().rfind(prefix, 0), 0u) << answer;
  }
  EXPECT_FALSE(voice_loaded(app));
  EXPECT_EQ(requests("/model-manifest.json"), 0);
}

TEST_F(SpeechCommands, ABrokenConfigurationReachesBothCommands) {
  place_voice(app, BaseDir::AppLocalData);
  write_file(app.local("models/Piper.onnx.json"), R"({"audio":{"sample_rate":22050}})");
  const std::string load_error =
      "не удалось загрузить TTS-модель: Failed to load resource: Failed to parse config: missing field `espeak`";
  const std::string fetch_error = "GET " + server.url("tts.onnx.json") + ": The requested URL returned error: 404";
  // The broken file is fetched again, once; the server has no voice.
  EXPECT_EQ(call(app, "preload_tts"), failure(load_error + "; " + fetch_error));
  EXPECT_EQ(call(app, "synthesize_speech", {{"text", "Да"}}), failure(fetch_error));
  EXPECT_EQ(read_file(app.local("models/Piper.onnx")), read_file(kVoiceModel)) << "the sound model is kept";
  // A repaired file loads on the next call.
  fs::copy_file(kVoiceConfig, app.local("models/Piper.onnx.json"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(call(app, "preload_tts"), kNull);
}

// A voice file on disk that does not load (a proxy's page kept by an older version, a cut-off
// file) is fetched again rather than failing every time; only the file to blame is.
TEST_F(SpeechCommands, AVoiceFileThatDoesNotLoadIsFetchedAgainOnce) {
  serve_voice();
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    const char* refetched;
  };
  const std::string page = "<html><head><title>Login</title></head><body>Please sign in</body></html>\n";
  const Case cases[] = {
      {"config_is_a_page", "models/Piper.onnx.json", page, "/tts.onnx.json"},
      {"model_is_a_page", "models/Piper.onnx", page, "/tts.onnx"},
      {"config_breaks_a_rule", "models/Piper.onnx.json", json{{"x", 1}}.dump(), "/tts.onnx.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestShell& shell = new_shell(c.name);
    place_voice(shell, BaseDir::AppLocalData);
    write_file(shell.local(c.file), c.bytes);
    const int model_requests = requests("/tts.onnx");
    const int config_requests = requests("/tts.onnx.json");
    EXPECT_EQ(call(shell, "preload_tts"), kNull);
    EXPECT_TRUE(voice_loaded(shell));
    EXPECT_EQ(read_file(shell.local("models/Piper.onnx")), read_file(kVoiceModel));
    EXPECT_EQ(read_file(shell.local("models/Piper.onnx.json")), read_file(kVoiceConfig));
    const bool model = std::string(c.refetched) == "/tts.onnx";
    EXPECT_EQ(requests("/tts.onnx"), model_requests + (model ? 1 : 0));
    EXPECT_EQ(requests("/tts.onnx.json"), config_requests + (model ? 0 : 1));
  }
}

// A voice configuration is checked before anything uses it: a voice name that espeak-ng would read
// as a path (crashing on a folder or a foreign file, spinning on a device), a rate no audio has, an
// empty or oversized phoneme map all end in a clear error, never a crash, a hang or a silent WAV.
TEST_F(SpeechCommands, EveryBadVoiceConfigurationEndsInAClearError) {
  using Edit = std::function<void(json&)>;
  const auto voice = [](const char* name) { return Edit([name](json& j) { j["espeak"]["voice"] = name; }); };
  struct Case {
    const char* name;
    Edit edit;
    std::string error_part;  // a part of the error text that says what is wrong
  };
  const Case cases[] = {
      {"voice_folder_of_voices", voice("zle"), "Failed to set voice: `zle`"},
      {"voice_dot", voice("."), "espeak.voice `.` is not a plain voice name"},
      {"voice_relative_folder", voice("../lang"), "espeak.voice `../lang` is not a plain voice name"},
      {"voice_system_file", voice("/etc/passwd"), "espeak.voice `/etc/passwd` is not a plain voice name"},
      {"voice_phoneme_table", voice("../phontab"), "espeak.voice `../phontab` is not a plain voice name"},
      {"voice_endless_device", voice("/dev/zero"), "espeak.voice `/dev/zero` is not a plain voice name"},
      {"voice_random_device", voice("/dev/urandom"), "espeak.voice `/dev/urandom` is not a plain voice name"},
      {"voice_with_variant", voice("ru+../../x"), "espeak.voice `ru+../../x` is not a plain voice name"},
      {"voice_empty", voice(""), "espeak.voice must be a voice name of 1 to 64 characters"},
      {"rate_zero", [](json& j) { j["audio"]["sample_rate"] = 0; }, "audio.sample_rate 0 out of range [8000, 192000]"},
      {"rate_largest", [](json& j) { j["audio"]["sample_rate"] = 4294967295u; },
       "audio.sample_rate 4294967295 out of range [8000, 192000]"},
      {"phoneme_map_empty", [](json& j) { j["phoneme_id_map"] = json::object(); }, "phoneme_id_map is empty"},
      {"ids_per_phoneme_100k", [](json& j) { j["phoneme_id_map"]["а"] = std::vector<int>(100000, 5); },
       "phoneme_id_map holds 100000 ids for one phoneme (at most 16)"},
      {"id_past_the_symbols", [](json& j) { j["phoneme_id_map"]["а"] = {j["num_symbols"].get<int>()}; },
       "out of range [0, "},
      {"id_negative", [](json& j) { j["phoneme_id_map"]["а"] = {-1}; }, "phoneme_id_map id -1 out of range [0, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestShell& shell = new_shell(c.name);
    place_voice(shell, BaseDir::AppLocalData);
    json config = json::parse(read_file(kVoiceConfig));
    c.edit(config);
    write_file(shell.local("models/Piper.onnx.json"), config.dump());
    const json answer = call(shell, "synthesize_speech", {{"text", "Да, это мой ответ."}});
    ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
    EXPECT_NE(answer["err"].get<std::string>().find(c.error_part), std::string::npos) << answer["err"];
  }
  // The phonemizer that refused those names still speaks.
  place_voice(app, BaseDir::AppLocalData);
  EXPECT_TRUE(call(app, "synthesize_speech", {{"text", "Да."}}).contains("ok"));
}

// Text with nothing the voice can pronounce is no speech: no silent WAV answered as one.
TEST_F(SpeechCommands, TextWithNothingToSpeakIsAnsweredSo) {
  place_voice(app, BaseDir::AppLocalData);
  for (const char* text : {"!!!", "…", "?!.,;:", "— — —"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(call(app, "synthesize_speech", {{"text", text}}), failure(kNothingToSay));
  }
  EXPECT_TRUE(call(app, "synthesize_speech", {{"text", "Да!"}}).contains("ok"));
}

TEST_F(SpeechCommands, WithoutAManifestTheDefaultNamesAreFetched) {
  serve_voice();
  server.set_fault("/model-manifest.json", test::ServerFault::status(404));
  EXPECT_EQ(call(app, "preload_tts"), kNull);
  EXPECT_EQ(requests("/tts.onnx"), 1);
  EXPECT_EQ(requests("/tts.onnx.json"), 1);
}

TEST_F(SpeechCommands, UnusableManifestNamesFallBackButTheirDigestsStillApply) {
  serve_voice();
  const std::string model_digest = testing::digest_of(kVoiceModel);
  const std::string config_digest = testing::digest_of(kVoiceConfig);
  int expected_model_requests = 0;
  for (const char* name : {"../tts.onnx", "a/b.onnx", ".tts.onnx", "голос.onnx", "a b", "a\\b", "", "x:y"}) {
    SCOPED_TRACE(name);
    write_file(server.dir() / "model-manifest.json",
               json{{"tts", name}, {"tts-h", model_digest}, {"tts-json", name}, {"tts-json-h", config_digest}}.dump());
    ModelTestShell& shell = new_shell("names" + std::to_string(expected_model_requests));
    EXPECT_EQ(call(shell, "preload_tts"), kNull);
    EXPECT_EQ(requests("/tts.onnx"), ++expected_model_requests);
  }
  // A digest beside a refused name is still checked against the default file.
  const std::string wrong(64, 'a');
  write_file(server.dir() / "model-manifest.json", json{{"tts", "a/b"}, {"tts-h", wrong}}.dump());
  ModelTestShell& shell = new_shell("wrong-digest");
  EXPECT_EQ(call(shell, "preload_tts"), failure("контрольная сумма " + server.url("tts.onnx") + " не сошлась (ожидался " +
                                                wrong + ", получен " + model_digest + ")"));
  EXPECT_EQ(requests("/tts.onnx.json"), expected_model_requests);  // not tried after the model failed
}

TEST_F(SpeechCommands, UsableManifestNamesAreUsedUnchanged) {
  fs::copy_file(kVoiceModel, server.dir() / "Voice-1.ru_RU");
  fs::copy_file(kVoiceConfig, server.dir() / "cfg.v2.json");
  write_file(server.dir() / "model-manifest.json", json{{"tts", "Voice-1.ru_RU"}, {"tts-json", "cfg.v2.json"}}.dump());
  EXPECT_EQ(call(app, "preload_tts"), kNull);
  EXPECT_EQ(requests("/Voice-1.ru_RU"), 1);
  EXPECT_EQ(requests("/cfg.v2.json"), 1);
  EXPECT_TRUE(fs::exists(app.local("models/Piper.onnx")));
  EXPECT_TRUE(fs::exists(app.local("models/Piper.onnx.json")));
}

TEST_F(SpeechCommands, AFailedModelDownloadStopsAndIsTriedAgainLater) {
  fs::copy_file(kVoiceConfig, server.dir() / "tts.onnx.json");
  const json answer = call(app, "preload_tts");
  ASSERT_TRUE(answer.contains("err")) << answer;
  EXPECT_EQ(answer["err"].get<std::string>().rfind("GET " + server.url("tts.onnx") + ": ", 0), 0u) << answer;
  EXPECT_EQ(requests("/tts.onnx.json"), 0);
  EXPECT_FALSE(fs::exists(app.local("models/Piper.onnx")));
  EXPECT_FALSE(voice_loaded(app));

  fs::copy_file(kVoiceModel, server.dir() / "tts.onnx");
  EXPECT_EQ(call(app, "preload_tts"), kNull);
}

TEST_F(SpeechCommands, APoisonedSlotAnswersEveryCallTheSame) {
  serve_voice();
  try {
    auto slot = speech_state(app).tts_slot.lock();
    throw std::runtime_error("a task failed while holding the voice");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call(app, "preload_tts"), failure(kPoisoned));
  EXPECT_EQ(call(app, "synthesize_speech", {{"text", "Да"}}), failure(kPoisoned));
  EXPECT_EQ(call(app, "synthesize_speech", {{"text", "**"}}), failure(kNothingToSay));
  EXPECT_EQ(requests("/model-manifest.json"), 0);
  // Another shell's slot is its own.
  EXPECT_EQ(call(new_shell("other"), "preload_tts"), kNull);
}

TEST(IsValidVoiceFileName, Cases) {
  for (const char* good : {"tts.onnx", "tts", "a", "A-b_c.d.e", "0", "voice..onnx", "x."})
    EXPECT_TRUE(is_valid_voice_file_name(good)) << good;
  for (const char* bad : {"", ".", ".tts", "a/b", "a\\b", "a b", "голос", "a\tb", "a:b", "a%2Fb", "a?b"})
    EXPECT_FALSE(is_valid_voice_file_name(bad)) << bad;
}

// ---- synthesize_speech ----

TEST_F(SpeechCommands, AnswersAWavDataUrlOfTheCleanedText) {
  serve_voice();
  const std::string text = "## Итог\n\n**Бюджет** на [месяц](https://x.ru): 1 500 ₽. Хорошо!";
  const json answer = call(app, "synthesize_speech", {{"text", text}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::string url = answer["ok"];
  EXPECT_EQ(url, expected_url(text));
  auto bytes = testing::decode_wav_data_url(url);
  ASSERT_TRUE(bytes);
  auto wav = testing::parse_wav(*bytes);
  ASSERT_TRUE(wav);
  ASSERT_FALSE(wav->samples.empty());
  testing::expect_wav_header(*wav, 22050, wav->samples.size());
  EXPECT_EQ(wav->samples.size() % 256, 0u);
}

TEST_F(SpeechCommands, NothingToSayLoadsNothing) {
  serve_voice();
  app.make_unresolvable(BaseDir::AppLocalData);
  for (const std::string& text : {std::string(), std::string("***"), std::string(" # \n> _"),
                                  std::string(7000, ' ') + "a", std::string("[](x)")}) {
    EXPECT_EQ(call(app, "synthesize_speech", {{"text", text}}), failure(kNothingToSay)) << text;
  }
  EXPECT_EQ(requests("/model-manifest.json"), 0);
  EXPECT_FALSE(voice_loaded(app));
}

TEST_F(SpeechCommands, ANulCharacterIsThePhonemizersError) {
  place_voice(app, BaseDir::AppLocalData);
  EXPECT_EQ(call(app, "synthesize_speech", {{"text", std::string("Да\0нет", 9)}}),
            failure("не удалось синтезировать речь: Phonemization error: eSpeak-ng error: Text contains a null byte"));
  // The voice stays loaded and usable.
  EXPECT_TRUE(call(app, "synthesize_speech", {{"text", "Да"}}).contains("ok"));
}

TEST_F(SpeechCommands, ArgumentErrors) {
  EXPECT_EQ(call(app, "synthesize_speech", {{"text", 5}}),
            failure("invalid args `text` for command `synthesize_speech`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(call(app, "synthesize_speech", json::object()),
            failure("invalid args `text` for command `synthesize_speech`: command synthesize_speech missing required "
                    "key text"));
}

TEST_F(SpeechCommands, PreloadIgnoresItsPayload) {
  place_voice(app, BaseDir::AppLocalData);
  EXPECT_EQ(call(app, "preload_tts", json{{"unused", 1}}), kNull);
  EXPECT_EQ(testing::invoke(app, "preload_tts", std::vector<uint8_t>{1, 2}), kNull);
}

TEST_F(SpeechCommands, SynthesesWaitForTheSlotAndRunOneAtATime) {
  place_voice(app, BaseDir::AppLocalData);
  ASSERT_EQ(call(app, "preload_tts"), kNull);
  const std::string text = "Первое предложение. Второе, подлиннее, с запятыми! И третье?";
  const std::string expected = expected_url(text);

  std::vector<std::shared_ptr<AnswerBox>> boxes;
  {
    auto held = speech_state(app).tts_slot.lock();
    for (int i = 0; i < 4; ++i) {
      boxes.push_back(std::make_shared<AnswerBox>());
      InvokeRequest request = testing::make_request("synthesize_speech", json{{"text", text}}, boxes.back());
      ASSERT_TRUE(dispatch_command(app, request));
    }
    // Nothing can tell from outside that a synthesis waits at the slot, only its answer that it did
    // not: waited for, with a bound, none may come while the slot is held.
    const auto any_answered = [&] {
      return std::any_of(boxes.begin(), boxes.end(), [](const auto& box) { return box->answered(); });
    };
    EXPECT_FALSE(testing::wait_until(any_answered, 300ms)) << "a synthesis ran while the slot was held";
  }
  // Served one after the other through the one espeak-ng and session: every answer is whole and equal.
  for (auto& box : boxes) EXPECT_EQ(box->wait(), json({{"ok", expected}}));
}

TEST_F(SpeechCommands, ASynthesisDuringTheStartUpPreloadWaitsForIt) {
  serve_voice();
  // The model trickles in for about a second, so the synthesis arrives while the preload downloads.
  server.set_fault("/tts.onnx", test::ServerFault::slow(128, 0.06));
  ASSERT_TRUE(start_tts_preload(app).ok());
  // The preload holds the slot from before its download until the voice is loaded.
  ASSERT_TRUE(testing::wait_until([&] { return requests("/tts.onnx") > 0; }, 30s))
      << "the preload never began its download";
  const json answer = call(app, "synthesize_speech", {{"text", "Да."}});
  EXPECT_EQ(answer, json({{"ok", expected_url("Да.")}}));
  EXPECT_EQ(requests("/tts.onnx"), 1);
  EXPECT_EQ(requests("/tts.onnx.json"), 1);
}

}  // namespace
}  // namespace vestrion
