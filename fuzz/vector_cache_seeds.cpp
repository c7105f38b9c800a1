// vector-cache-seeds OUT_DIR: the seed corpus of vector_cache_fuzz, written by the program's own
// cache writer: the fixed shape the target also expects, files of a few other shapes, one without
// chunks, and one with the special floats a damaged model might give.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "rag/vector_cache.h"

namespace {

void write(const std::filesystem::path& file, const vestrion::ChunkVectors& vectors, uint64_t hash, uint64_t size) {
  const std::string bytes = vestrion::encode_vector_cache(vectors, hash, size);
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vector-cache-seeds OUT_DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const float inf = std::numeric_limits<float>::infinity();
  write(out / "fixed-shape", {{1, 2, 3, 4}, {0.5f, -0.5f, 0, 1e-3f}, {9, 8, 7, 6}}, 0x0123456789abcdefULL, 1000);
  write(out / "one-chunk", {{0.25f, 0.75f}}, 42, 7);
  write(out / "no-chunks", {}, 0, 0);
  write(out / "special-floats", {{NAN, inf, -inf, -0.0f}, {1e-45f, 3e38f, 0, 1}}, 0xffffffffffffffffULL, 1);
  return 0;
}
