// gguf_check_bench [--quick] [MODEL]: the GGUF pre-check of a model file (build/test-models/chat.gguf by
// default: a vocabulary of 151,936 tokens, a header of about 6 MB), beside the header parse that
// llama.cpp does anyway before a load (gguf_init_from_file without tensor data) in the same run.
// Then the same on a copy followed by a 1 GiB hole, to show that neither reads tensor data.
// Prints the median of 15 runs of each (5 with --quick) and their ratio.
#include <gguf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "bench_result.h"
#include "gguf/gguf_check.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<bool()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool compare(const fs::path& model, const char* label, const char* result_name, const std::string& what,
             int runs) {
  const double check = median_ms(runs, [&] { return static_cast<bool>(vestrion::check_gguf_file(model)); });
  const double parse = median_ms(runs, [&] {
    gguf_context* meta = gguf_init_from_file(model.c_str(), {true, nullptr});
    gguf_free(meta);
    return meta != nullptr;
  });
  if (check < 0 || parse < 0) {
    std::fprintf(stderr, "%s: the model does not pass\n", model.c_str());
    return false;
  }
  std::printf("%-24s %10.1f MiB  check %7.2f ms  gguf_init_from_file %7.2f ms  ratio %.2f\n", label,
              static_cast<double>(fs::file_size(model)) / (1 << 20), check, parse, check / parse);
  vestrion::bench::print_result(result_name, what, {check, "ms"}, vestrion::bench::Figure{parse, "ms"}, "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = vestrion::bench::take_quick_flag(argc, argv) ? 5 : 15;
  const fs::path model = argc > 1 ? fs::path(argv[1]) : fs::path(VESTRION_BUILD_DIR) / "test-models/chat.gguf";
  const fs::path big = fs::temp_directory_path() / ("gguf-check-bench-" + std::to_string(getpid()) + ".gguf");
  fs::copy_file(model, big, fs::copy_options::overwrite_existing);
  fs::resize_file(big, fs::file_size(model) + (uintmax_t{1} << 30));  // a hole: no disk space, no reads
  const std::string name = model.filename().string();
  const bool ok =
      compare(model, name.c_str(), "gguf_check", "GGUF pre-check of " + name + " beside llama.cpp's header parse",
              runs) &&
      compare(big, "with a 1 GiB hole", "gguf_check.hole", "the same with a 1 GiB hole after the file", runs);
  fs::remove(big);
  return ok ? 0 : 1;
}
