// libFuzzer target: the chunk-vector cache file read back at start (a file in AppLocalData that
// anything may have damaged). Read once against the header the file claims for itself, so that the
// reader goes past the header checks, and once against a fixed expectation. No crash; and a file
// that is accepted is exactly what the writer makes of the vectors read from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "rag/vector_cache.h"

namespace {

using vestrion::fuzz::check;

template <class T>
T field(std::string_view file, size_t at) {
  T value{};
  if (file.size() >= at + sizeof value) std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

void decode(std::string_view file, const vestrion::VectorCacheHeader& expected) {
  const auto vectors = vestrion::decode_vector_cache(file, expected);
  if (!vectors) return;
  check(vectors->size() == expected.chunk_count, "an accepted file holds one vector per chunk");
  for (const auto& v : *vectors) check(v.size() == expected.dimension, "every vector has the dimension");
  // Without chunks the writer has no vector to take the dimension from; a real cache has chunks.
  if (vectors->empty()) return;
  check(vestrion::encode_vector_cache(*vectors, expected.text_hash, expected.model_size) == file,
        "an accepted file is what the writer makes of its vectors");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = vestrion::fuzz::as_text(data, size);
  vestrion::VectorCacheHeader claimed;
  claimed.version = field<uint32_t>(file, 4);
  claimed.dimension = field<uint32_t>(file, 8);
  claimed.chunk_count = field<uint32_t>(file, 12);
  claimed.text_hash = field<uint64_t>(file, 16);
  claimed.model_size = field<uint64_t>(file, 24);
  // The program expects the knowledge base's chunk count, a few hundred at most, and the model's
  // width; a claimed header beyond those would only measure how fast empty vectors are made.
  if (claimed.chunk_count <= 4096 && claimed.dimension <= 4096) decode(file, claimed);
  vestrion::VectorCacheHeader fixed;
  fixed.dimension = 4;
  fixed.chunk_count = 3;
  fixed.text_hash = 0x0123456789abcdefULL;
  fixed.model_size = 1000;
  decode(file, fixed);
  return 0;
}
