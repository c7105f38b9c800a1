// The RESULT lines every benchmark ends with, which bench/run gathers into its table. The format is
// described in bench/README.md; this writes it for the C++ benchmarks.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vestrion::bench {

// A measured figure and its unit ("s", "ms", "%", or "" for a plain number).
struct Figure {
  double value;
  std::string_view unit;
};

// The number as bench/run reads it: four significant digits, no exponent for everyday sizes.
inline std::string figure_text(double value, std::string_view unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", value);
  return std::string(text) + std::string(unit);
}

// One line: RESULT name=NAME ours=FIGURE baseline=FIGURE ratio=NUMBER target=TARGET what="...".
// With a baseline the ratio is ours / baseline unless given (a median of per-round ratios, say),
// and the target judges the ratio; without one (baseline and ratio "-") the target judges ours.
// target: "<=0.8", ">=0.85", or "" for none.
inline void print_result(std::string_view name, std::string_view what, Figure ours,
                         std::optional<Figure> baseline, std::string_view target,
                         std::optional<double> given_ratio = std::nullopt) {
  const double r = !baseline            ? NAN
                   : given_ratio        ? *given_ratio
                   : baseline->value != 0 ? ours.value / baseline->value
                                        : NAN;
  const std::string ratio = std::isfinite(r) ? figure_text(r) : "-";
  std::printf("RESULT name=%.*s ours=%s baseline=%s ratio=%s target=%.*s what=\"%.*s\"\n",
              static_cast<int>(name.size()), name.data(), figure_text(ours.value, ours.unit).c_str(),
              baseline ? figure_text(baseline->value, baseline->unit).c_str() : "-", ratio.c_str(),
              target.empty() ? 1 : static_cast<int>(target.size()), target.empty() ? "-" : target.data(),
              static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
}

// Whether the first argument asks for the quick run that bench/run --quick makes; if so it is
// taken out of the arguments.
inline bool take_quick_flag(int& argc, char**& argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--quick") {
    argv[1] = argv[0];
    ++argv;
    --argc;
    return true;
  }
  return false;
}

}  // namespace vestrion::bench
