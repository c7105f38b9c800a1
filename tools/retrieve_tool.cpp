// vestrion-retrieve [--embed FILE.gguf] QUERY...
// Runs retrieve_context over the built-in knowledge base, each argument one search query as the
// generation worker passes them, and prints the returned chunk texts as one JSON array of strings.
// With --embed the embedding model is loaded on the CPU and its chunk vectors are cached in a
// temporary folder for this run; without it the ranking is by keywords alone.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "models/llama_backend.h"
#include "rag/embed_setup.h"
#include "rag/rag_state.h"
#include "rag/retrieval.h"
#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace vestrion;

constexpr const char* kUsage = "usage: vestrion-retrieve [--embed FILE.gguf] QUERY...\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> embed_model;
  std::vector<std::string> queries;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--embed" && i + 1 < argc && !embed_model && queries.empty()) {
      embed_model = argv[++i];
    } else if (arg == "--") {
      for (++i; i < argc; ++i) queries.emplace_back(argv[i]);
    } else if (arg.starts_with("--") && queries.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      queries.emplace_back(arg);
    }
  }

  RagState state;
  tools::TemporaryFolder folder("vestrion-retrieve");
  if (embed_model) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    (void)init_llama_backend();
    auto model = load_embed_model_file(*embed_model);
    if (!model) {
      std::fprintf(stderr, "vestrion-retrieve: %s\n", model.error().c_str());
      return 1;
    }
    std::error_code ec;
    const auto size = fs::file_size(*embed_model, ec);
    if (!folder.path.empty() && !ec) {
      *PoisonGuard(state.vector_cache_location) = VectorCacheLocation{folder.path / "embed-vectors.cache", size};
    }
    *PoisonGuard(state.embed_model_slot) = std::move(*model);
  }

  nlohmann::json texts = nlohmann::json::array();
  for (std::string& text : retrieve_context(state, queries)) texts.push_back(std::move(text));
  std::puts(texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
