// retrieval_bench [--quick] [--questions FILE] [--embed FILE.gguf] [--misses]
//
// --quick times the index build over 5 runs instead of 20 and the fused queries over the first 40
// questions; the evaluation always asks every question.
//
// 1. Evaluation: every question of bench/retrieval_questions.json (an array of {"question",
//    "document", "heading"}) is asked alone through retrieve_context over the built-in knowledge
//    base; hit@1 / hit@3 count the questions whose section comes first / among the three returned.
//    Keywords alone always; fused ranking too when --embed names a real embedding model (a
//    generated model has random weights, so its ranking says nothing and is not evaluated).
//    --misses lists the questions that miss at 3, for whoever improves the documents.
// 2. Index build time, beside descrambling the documents alone (baseline) in the same run.
// 3. Query latency over the whole knowledge base: keywords alone, and with an embedding model of a
//    real small model's shape (12 layers, width 384) generated now by build/make-test-models
//    (or the --embed model), as a ratio to the keyword latency.
// 4. A start with a valid vector cache beside a start that computes every chunk vector, both with
//    the same model in the same run (model load + chunk vectors + one query), and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "base/stored_text.h"
#include "base/unicode_text.h"
#include "bench_result.h"
#include "models/llama_backend.h"
#include "rag/embed_setup.h"
#include "rag/knowledge_base.h"
#include "rag/knowledge_documents.h"
#include "rag/rag_state.h"
#include "rag/retrieval.h"
#include "rag/vector_cache.h"
#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vestrion;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Median of runs of fn, in milliseconds.
double time_runs(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(ms_since(start));
  }
  return median(times);
}

struct Question {
  std::string question;
  std::string document;
  std::string heading;
};

// "01-budget" and "01-budget.md" name the same document; "## Бюджет" and "Бюджет" the same heading.
std::string document_key(std::string name) {
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}
std::string heading_key(std::string_view heading) {
  heading = trim_white_space(heading);
  if (heading.starts_with("##")) heading.remove_prefix(2);
  return std::string(trim_white_space(heading));
}

std::optional<std::vector<Question>> read_questions(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(in);
    std::vector<Question> out;
    for (const auto& q : doc) {
      out.push_back({q.at("question").get<std::string>(), document_key(q.at("document").get<std::string>()),
                     heading_key(q.at("heading").get<std::string>())});
    }
    return out;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "retrieval_bench: %s: %s\n", path.c_str(), e.what());
    return std::nullopt;
  }
}

// The (document, heading) of every built-in chunk, in chunk order.
struct ChunkPlace {
  std::string document;
  std::string heading;
};

std::vector<std::string> document_names() {
  std::vector<std::string> names;
  std::stringstream list(VESTRION_KNOWLEDGE_NAMES);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::vector<ChunkPlace> chunk_places() {
  const auto names = document_names();
  std::vector<ChunkPlace> places;
  for (std::size_t i = 0; i < kKnowledgeDocuments_count; ++i) {
    for (const std::string& chunk : chunk_document(descramble_text(kKnowledgeDocuments[i]))) {
      const std::string first_line = chunk.substr(0, chunk.find('\n'));
      places.push_back({i < names.size() ? names[i] : std::to_string(i + 1),
                        first_line.starts_with("## ") ? heading_key(first_line) : std::string()});
    }
  }
  return places;
}

struct Evaluation {
  int hit1 = 0;
  int hit3 = 0;
  std::vector<std::string> misses;
};

Evaluation evaluate(RagState& state, const std::vector<Question>& questions) {
  const auto& chunks = state.knowledge_base().chunks;
  const auto places = chunk_places();
  Evaluation result;
  for (const auto& q : questions) {
    const auto texts = retrieve_context(state, {q.question});
    bool hit3 = false;
    for (std::size_t rank = 0; rank < texts.size(); ++rank) {
      for (std::size_t c = 0; c < chunks.size() && c < places.size(); ++c) {
        if (chunks[c].chunk_text != texts[rank]) continue;
        if (places[c].document == q.document && places[c].heading == q.heading) {
          hit3 = true;
          if (rank == 0) ++result.hit1;
        }
      }
    }
    if (hit3) {
      ++result.hit3;
    } else {
      std::string got;
      for (const auto& t : texts) got += " | " + t.substr(0, t.find('\n'));
      result.misses.push_back(q.question + "  [want " + q.document + " / " + q.heading + "]  got" + got);
    }
  }
  return result;
}

void print_evaluation(const char* label, const Evaluation& e, std::size_t n, bool misses) {
  std::printf("%-28s hit@1 %.3f (%d/%zu)   hit@3 %.3f (%d/%zu)\n", label, double(e.hit1) / double(n), e.hit1, n,
              double(e.hit3) / double(n), e.hit3, n);
  if (misses)
    for (const auto& m : e.misses) std::printf("  miss: %s\n", m.c_str());
}

// The embedding model of a real small model's shape, generated into folder.
std::optional<fs::path> generate_bench_model(const fs::path& folder) {
  const fs::path tool = fs::path(VESTRION_BUILD_DIR) / "make-test-models";
  const std::string command = "'" + tool.string() + "' '" + folder.string() +
                              "' --embed-name bench-embed.gguf --layers 12 --width 384 > /dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return folder / "bench-embed.gguf";
}

// The model loaded on the CPU into the state, as the setup does, with the cache file when given.
bool load_embedding(RagState& state, const fs::path& model, const std::optional<fs::path>& cache) {
  auto loaded = load_embed_model_file(model);
  if (!loaded) {
    std::fprintf(stderr, "retrieval_bench: %s\n", loaded.error().c_str());
    return false;
  }
  if (cache) *PoisonGuard(state.vector_cache_location) = VectorCacheLocation{*cache, fs::file_size(model)};
  *PoisonGuard(state.embed_model_slot) = std::move(*loaded);
  return true;
}

// The time of each question asked alone, in ms.
std::vector<double> query_times(RagState& state, const std::vector<Question>& questions,
                                std::size_t at_most = SIZE_MAX) {
  std::vector<double> times;
  for (const auto& q : questions) {
    if (times.size() == at_most) break;
    const auto start = Clock::now();
    (void)retrieve_context(state, {q.question});
    times.push_back(ms_since(start));
  }
  return times;
}

// One start of retrieval with an embedding model: load it, get the chunk vectors (from the cache
// when it fits), answer one query. Returns the time in ms and how the vectors came.
std::pair<double, ChunkVectorsSource> timed_start(const fs::path& model, const fs::path& cache, const std::string& query) {
  const auto start = Clock::now();
  RagState state;
  if (!load_embedding(state, model, cache)) return {0.0, ChunkVectorsSource::Failed};
  const auto source = ensure_chunk_vectors(state);
  (void)retrieve_context(state, {query});
  return {ms_since(start), source};
}

const char* source_name(ChunkVectorsSource s) {
  switch (s) {
    case ChunkVectorsSource::AlreadyStored: return "already stored";
    case ChunkVectorsSource::FromCache: return "from cache";
    case ChunkVectorsSource::Computed: return "computed";
    case ChunkVectorsSource::Failed: return "FAILED";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path questions_file = fs::path(VESTRION_SOURCE_DIR) / "bench" / "retrieval_questions.json";
  std::optional<fs::path> given_model;
  bool misses = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--questions" && i + 1 < argc) {
      questions_file = argv[++i];
    } else if (arg == "--embed" && i + 1 < argc) {
      given_model = argv[++i];
    } else if (arg == "--misses") {
      misses = true;
    } else if (arg == "--quick") {
      quick = true;
    } else {
      std::fputs("usage: retrieval_bench [--quick] [--questions FILE] [--embed FILE.gguf] [--misses]\n", stderr);
      return 2;
    }
  }
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  (void)init_llama_backend();

  const auto questions = read_questions(questions_file);
  if (!questions || questions->empty()) {
    std::fprintf(stderr, "retrieval_bench: no questions in %s\n", questions_file.c_str());
    return 1;
  }
  // 1. Evaluation (the state builds the knowledge base it ranks).
  RagState keywords;
  const KnowledgeBase& knowledge = keywords.knowledge_base();
  std::printf("knowledge base: %zu documents, %zu chunks, %zu terms; %zu questions\n\n", kKnowledgeDocuments_count,
              knowledge.chunks.size(), knowledge.idf.size(), questions->size());

  const Evaluation by_keywords = evaluate(keywords, *questions);
  print_evaluation("keywords alone", by_keywords, questions->size(), misses);
  if (given_model) {
    RagState fused;
    if (!load_embedding(fused, *given_model, std::nullopt)) return 1;
    print_evaluation("fused (keywords + vectors)", evaluate(fused, *questions), questions->size(), misses);
  }

  // 2. Index build.
  const int build_runs = quick ? 5 : 20;
  const double descramble_ms = time_runs(build_runs, [] {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kKnowledgeDocuments_count; ++i) bytes += descramble_text(kKnowledgeDocuments[i]).size();
    if (bytes == SIZE_MAX) std::puts("");
  });
  const double build_ms = time_runs(build_runs, [] { (void)build_knowledge_base(); });
  std::printf("\nindex build          %8.2f ms   descramble only %6.2f ms   ratio %.1f\n", build_ms, descramble_ms,
              build_ms / descramble_ms);

  // 3. Query latency.
  const std::vector<double> keyword_times = query_times(keywords, *questions);
  const double keyword_median = median(keyword_times);
  std::printf("query, keywords      %8.3f ms median, %.3f ms p95 (%zu queries)\n", keyword_median,
              percentile(keyword_times, 0.95), keyword_times.size());

  tools::TemporaryFolder folder("retrieval-bench");
  std::optional<fs::path> model = given_model;
  if (!model) model = generate_bench_model(folder.path);
  if (!model || folder.path.empty()) {
    std::fprintf(stderr, "retrieval_bench: cannot generate the 12-layer embedding model\n");
    return 1;
  }
  const fs::path cache = folder.path / "embed-vectors.cache";
  const std::string& probe = questions->front().question;

  // 4. Starts: computing every vector (and writing the cache), then with the cache just written.
  const auto [compute_ms, compute_source] = timed_start(*model, cache, probe);
  const auto [cached_ms, cached_source] = timed_start(*model, cache, probe);
  std::printf("\nembedding model      %s (%ju bytes)\n", given_model ? model->c_str() : "generated, 12 layers, width 384",
              static_cast<uintmax_t>(fs::file_size(*model)));
  std::printf("start, vectors %-9s %8.1f ms\n", source_name(compute_source), compute_ms);
  std::printf("start, vectors %-9s %8.1f ms   ratio %.4f (cached / computed)\n", source_name(cached_source),
              cached_ms, cached_ms / compute_ms);

  RagState fused;
  if (!load_embedding(fused, *model, cache)) return 1;
  ensure_chunk_vectors(fused);
  const std::vector<double> fused_times = query_times(fused, *questions, quick ? 40 : SIZE_MAX);
  const double fused_median = median(fused_times);
  std::printf("query, fused         %8.3f ms median, %.3f ms p95   ratio %.1f (fused / keywords)\n", fused_median,
              percentile(fused_times, 0.95), fused_median / keyword_median);

  namespace bench = vestrion::bench;
  const double n = static_cast<double>(questions->size());
  const std::string asked = std::to_string(questions->size()) + " questions";
  bench::print_result("retrieval.hit1", "keyword retrieval: share of " + asked + " whose section comes first",
                      {by_keywords.hit1 / n, ""}, std::nullopt, "");
  bench::print_result("retrieval.hit3", "keyword retrieval: share of " + asked + " whose section is in the three",
                      {by_keywords.hit3 / n, ""}, std::nullopt, ">=0.85");
  bench::print_result("retrieval.index_build", "knowledge index build beside descrambling the documents alone",
                      {build_ms, "ms"}, bench::Figure{descramble_ms, "ms"}, "");
  bench::print_result("retrieval.query_fused", "fused query (12-layer embedding) beside keywords alone, median",
                      {fused_median, "ms"}, bench::Figure{keyword_median, "ms"}, "");
  bench::print_result("retrieval.cached_start", "start with a valid vector cache beside computing every vector",
                      {cached_ms, "ms"}, bench::Figure{compute_ms, "ms"}, "");
  return 0;
}
