// speech_bench [--quick] [RUNS] [MODEL CONFIG]: one synthesis of a 1,000-character Russian answer, split into
// cleaning, phonemes, ids, the ONNX Runtime run, copying the output, and encoding (WAV + Base64 data
// URL). Prints the median of each over RUNS runs (default 5, 2 with --quick, after one warm-up run) and the time
// outside the ONNX Runtime run as a share of the whole, beside its target of at most 5 %.
//
// Without MODEL and CONFIG it measures two generated voices:
// - the test voice, whose model is a handful of arithmetic nodes: its run costs almost nothing, so
//   its share says how much our own stages cost, not what a user sees;
// - the same voice with a decoder stand-in of 65,536 multiply-adds per output sample. The decoders
//   of the neural voices this program runs cost more than that (the smallest HiFi-GAN-style
//   decoder comes to about 80,000 per sample), so its share is an upper bound for a real voice.
// Pass a real voice's MODEL and CONFIG to measure it instead.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/unicode_text.h"
#include "bench_result.h"
#include "speech/speech_text.h"
#include "speech/tts_engine.h"
#include "speech/wav.h"
#include "voice_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vestrion::SynthesisTimes;

constexpr int kDecoderLayers = 256;  // × 256 = 65,536 multiply-adds per sample

// A reply of the kind the coach gives, Markdown included; the first 1,000 characters are spoken.
constexpr const char* kAnswer =
    "## Как собрать подушку безопасности\n\n"
    "Подушка безопасности — это запас денег на случай потери дохода, болезни или крупного ремонта. "
    "Обычно советуют держать сумму, равную **трём–шести месячным расходам**. Если ваши обязательные "
    "траты составляют 45 000 ₽ в месяц, ориентир — от 135 000 до 270 000 ₽.\n\n"
    "1. **Посчитайте расходы.** Выпишите за последние три месяца аренду, коммунальные платежи, еду, "
    "транспорт и кредиты. Разделите сумму на три.\n"
    "2. **Откладывайте автоматически.** Настройте перевод 10–15 % дохода в день зарплаты на отдельный "
    "счёт, чтобы не тратить эти деньги случайно.\n"
    "3. **Выберите надёжное место.** Подойдут накопительный счёт или вклад с возможностью снятия без "
    "потери процентов; акции и [облигации](https://quorvex.ru/bonds) для подушки не годятся.\n"
    "4. **Не трогайте без нужды.** Подушка — не отпуск и не новый телефон. Если пришлось её потратить, "
    "восстановите запас в первую очередь.\n\n"
    "> Совет: начните с малого. Даже 1 000 ₽ в неделю за год дадут больше 50 000 ₽.\n\n"
    "Хотите, я помогу рассчитать точную сумму для вашей ситуации? Напишите свои доходы и расходы, и мы "
    "составим план по месяцам.";

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The machine as it is; the phonemizer looks for its data beside this program too.
vestrion::Env& machine() {
  static vestrion::SystemEnv env("");
  return env;
}

// result_name and target: the RESULT line's (target "" for a figure shown for information).
bool measure(const char* label, const fs::path& model, const fs::path& config, const std::string& answer, int runs,
             const char* result_name, const char* target) {
  auto voice = vestrion::load_tts_voice(model, config);
  if (!voice) {
    std::fprintf(stderr, "speech_bench: %s\n", voice.error().c_str());
    return false;
  }
  std::vector<double> cleaning, phonemes, ids, inference, output, encoding, total, outside_times, share;
  std::size_t samples = 0;
  std::uint32_t rate = 0;
  for (int run = -1; run < runs; ++run) {
    SynthesisTimes times;
    auto start = Clock::now();
    const std::string cleaned = vestrion::clean_text_for_speech(answer);
    const auto cleaning_time = Clock::now() - start;
    auto audio = vestrion::synthesize(**voice, cleaned, machine(), &times);
    if (!audio) {
      std::fprintf(stderr, "speech_bench: %s\n", audio.error().c_str());
      return false;
    }
    start = Clock::now();
    const std::string url = vestrion::wav_data_url(vestrion::encode_wav(audio->samples, audio->sample_rate));
    const auto encoding_time = Clock::now() - start;
    if (run < 0) continue;
    samples = audio->samples.size();
    rate = audio->sample_rate;
    const double outside = ms(cleaning_time) + ms(times.phonemes) + ms(times.ids) + ms(times.output) + ms(encoding_time);
    const double whole = outside + ms(times.inference);
    cleaning.push_back(ms(cleaning_time));
    phonemes.push_back(ms(times.phonemes));
    ids.push_back(ms(times.ids));
    inference.push_back(ms(times.inference));
    output.push_back(ms(times.output));
    encoding.push_back(ms(encoding_time));
    total.push_back(whole);
    outside_times.push_back(outside);
    share.push_back(100.0 * outside / whole);
  }
  std::printf("%s (%s): %zu samples at %u Hz (%.1f s of audio), %d runs, %d ONNX Runtime threads; medians:\n", label,
              model.filename().c_str(), samples, rate, rate ? static_cast<double>(samples) / rate : 0.0, runs,
              vestrion::tts_intra_op_threads());
  std::printf("  cleaning        %10.3f ms\n", median(cleaning));
  std::printf("  phonemes        %10.3f ms\n", median(phonemes));
  std::printf("  ids and tensors %10.3f ms\n", median(ids));
  std::printf("  inference       %10.3f ms   (inside ONNX Runtime's run)\n", median(inference));
  std::printf("  output copy     %10.3f ms\n", median(output));
  std::printf("  encoding        %10.3f ms   (WAV and Base64 data URL)\n", median(encoding));
  std::printf("  whole           %10.3f ms\n", median(total));
  std::printf("  outside the ONNX Runtime run: %.2f %% of the whole (target <= 5 %%)\n\n", median(share));
  vestrion::bench::print_result(
      result_name, std::string("time outside the ONNX Runtime run / whole synthesis, ") + label,
      {median(outside_times), "ms"}, vestrion::bench::Figure{median(total), "ms"}, target, median(share) / 100);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vestrion::disable_onnx_runtime_telemetry();  // as the program does, before any thread exists
  const bool quick = vestrion::bench::take_quick_flag(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : quick ? 2 : 5;
  const std::string answer(vestrion::first_scalars(kAnswer, 1000));
  if (vestrion::count_scalars(answer) != 1000) {
    std::fprintf(stderr, "speech_bench: the answer is shorter than 1,000 characters\n");
    return 1;
  }
  std::printf("speech_bench: a %zu-character answer (%zu bytes), spoken whole\n\n", vestrion::count_scalars(answer),
              answer.size());
  if (argc > 3) return measure("given voice", argv[2], argv[3], answer, runs, "speech.given_voice", "<=0.05") ? 0 : 1;

  const fs::path models = VESTRION_TEST_MODELS_DIR;
  // The test voice's run costs almost nothing, so its share is no user's figure: no target.
  if (!measure("test voice", models / "voice.onnx", models / "voice.onnx.json", answer, runs, "speech.test_voice", "")) {
    return 1;
  }

  char folder[] = "/tmp/speech-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const fs::path dir = folder;
  bool ok = false;
  try {
    vestrion::test_models::write_decoder_voice_model(dir / "decoder.onnx", dir / "decoder.onnx.json", kDecoderLayers);
    ok = measure("test voice with a decoder stand-in", dir / "decoder.onnx", dir / "decoder.onnx.json", answer, runs,
                 "speech.decoder_voice", "<=0.05");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speech_bench: %s\n", e.what());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
