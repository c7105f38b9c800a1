// libFuzzer target: the rule that turns the user's question (and the knowledge documents) into
// search terms, over any bytes. No crash; every term is valid UTF-8 of at least four characters
// with no "ё", and a term tokenised again is exactly itself (it is already lowercase and whole).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "rag/knowledge_base.h"

using vestrion::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto terms = vestrion::tokenize_terms(vestrion::fuzz::as_text(data, size));
  for (const std::string& term : terms) {
    check(vestrion::is_valid_utf8(term), "a term is valid UTF-8");
    size_t characters = 0;
    for (size_t i = 0; i < term.size(); ++characters) {
      check(vestrion::next_scalar(term, i) != U'ё', "no term holds \"ё\"");
    }
    check(characters >= 4, "a term has at least four characters");
    const auto again = vestrion::tokenize_terms(term);
    check(again.size() == 1 && again[0] == term, "a term tokenised again is itself");
  }
  return 0;
}
