// The embedding model's setup against the loopback model server and real llama.cpp, and the
// whole retrieval start-up: the download after the first chat-model load, chunk vectors written
// once, accepted at the next start, recomputed for another model file.
#include "rag/embed_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "app/setup_app.h"
#include "model_test_shell.h"
#include "rag/embedding.h"
#include "rag/retrieval.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"
#include "support/gguf_edit.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class EnsureEmbedModel : public ModelFixture {
 protected:
  VectorCacheLocation location() { return *PoisonGuard(state.vector_cache_location); }
  bool no_location() { return !location().path; }
  // The location the setup records for a model file.
  void expect_location_for(const fs::path& model_file) {
    const auto recorded = location();
    ASSERT_TRUE(recorded.path);
    EXPECT_EQ(*recorded.path, app.local("models/embed-vectors.cache"));
    EXPECT_EQ(recorded.model_size, fs::file_size(model_file));
  }
  std::string url(const std::string& name) { return server.url(name); }

  RagState state;
  const std::string digest = digest_of(kEmbedModel);
};

TEST_F(EnsureEmbedModel, DownloadsTheManifestsFileLoadsItAndRecordsTheCache) {
  serve(kEmbedModel, "e5-small.gguf");
  serve_manifest(json{{"embed", "e5-small.gguf"}, {"embed-h", digest}});
  ASSERT_TRUE(ensure_embed_model(app, state));
  EXPECT_TRUE(embed_model_loaded(state));
  EXPECT_EQ(read_file(app.local("models/embed.gguf")), read_file(kEmbedModel));
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf.part")));
  EXPECT_EQ(server.request_count("/e5-small.gguf"), 1);
  expect_location_for(app.local("models/embed.gguf"));
  EXPECT_TRUE(app.events().empty()) << "no event and no model status";

  // A second call finds the model loaded and does nothing.
  ASSERT_TRUE(ensure_embed_model(app, state));
  EXPECT_EQ(server.request_count("/model-manifest.json"), 1);
}

TEST_F(EnsureEmbedModel, WithoutManifestTheDefaultNameIsFetchedUnchecked) {
  serve(kEmbedModel, "embed.gguf");
  server.set_fault("/model-manifest.json", test::ServerFault::status(404));
  ASSERT_TRUE(ensure_embed_model(app, state));
  EXPECT_EQ(server.request_count("/embed.gguf"), 1);
  EXPECT_TRUE(embed_model_loaded(state));
}

TEST_F(EnsureEmbedModel, ARejectedNameFallsBackToTheDefaultButTheDigestStillBinds) {
  serve(kEmbedModel, "embed.gguf");
  const std::string wrong(64, 'a');
  serve_manifest(json{{"embed", "sub/e5.gguf"}, {"embed-h", wrong}});
  auto result = ensure_embed_model(app, state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "контрольная сумма embed-модели не сошлась (ожидался " + wrong + ", получен " + digest + ")");
  EXPECT_EQ(server.request_count("/embed.gguf"), 1);
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf")));
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf.part"))) << "a failed download leaves nothing";
  EXPECT_FALSE(embed_model_loaded(state));
  EXPECT_TRUE(no_location());
}

TEST_F(EnsureEmbedModel, ShortBodyFailsAndRemovesThePartFile) {
  serve(kEmbedModel, "embed.gguf");
  server.write_manifest();
  server.set_fault("/embed.gguf", test::ServerFault::cut_at(1 << 20));
  auto result = ensure_embed_model(app, state);
  ASSERT_FALSE(result);
  const bool short_body = result.error().starts_with("загрузка embed-модели оборвалась: ");
  const bool broken_read = result.error().starts_with("read body: ");
  EXPECT_TRUE(short_body || broken_read) << result.error();
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf.part")));
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf")));
  EXPECT_FALSE(embed_model_loaded(state));
}

TEST_F(EnsureEmbedModel, ServerUnreachableGivesTheGetError) {
  const std::string expected_url = url("embed.gguf");
  server.stop();
  auto result = ensure_embed_model(app, state);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("GET " + expected_url + ": ")) << result.error();
}

TEST_F(EnsureEmbedModel, FoundLocallyInTheFirstPlaceThatHasIt) {
  struct Case {
    const char* name;
    std::vector<BaseDir> holding;  // where a real model lies; other places hold nothing
    BaseDir used;
  };
  const std::vector<Case> cases = {
      {"resource_only", {BaseDir::Resource}, BaseDir::Resource},
      {"beside_executable_only", {BaseDir::Executable}, BaseDir::Executable},
      {"app_local_before_executable", {BaseDir::AppLocalData, BaseDir::Executable}, BaseDir::AppLocalData},
      {"resource_before_executable", {BaseDir::Resource, BaseDir::Executable}, BaseDir::Resource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto& shell = *new ModelTestShell(root.path);
    RagState fresh;
    for (BaseDir dir : c.holding) {
      // Only the chosen place holds a loadable model: choosing another would fail the load.
      fs::create_directories(shell.dir(dir) / "models");
      if (dir == c.used) {
        fs::copy_file(kOtherEmbedModel, shell.dir(dir) / "models/embed.gguf");
      } else {
        write_file(shell.dir(dir) / "models/embed.gguf", "not a model");
      }
    }
    ASSERT_TRUE(ensure_embed_model(shell, fresh));
    EXPECT_TRUE(embed_model_loaded(fresh));
    const auto recorded = *PoisonGuard(fresh.vector_cache_location);
    ASSERT_TRUE(recorded.path);
    EXPECT_EQ(*recorded.path, shell.local("models/embed-vectors.cache")) << "the cache always goes to AppLocalData";
    EXPECT_EQ(recorded.model_size, fs::file_size(kOtherEmbedModel));
  }
  EXPECT_EQ(server.request_count("/model-manifest.json"), 0);
}

// The server has no embedding model here, so the file is fetched again in vain.
TEST_F(EnsureEmbedModel, AFileThatFailsThePreCheckIsNeverLoadedAndTheCacheIsStillRecorded) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not_a_model", [] { return std::string("not a model"); }, "not a GGUF file"},
      // Loads in llama.cpp, but a long passage would take positions past the model's table.
      {"fewer_positions_than_one_input_may_use",
       [] {
         GgufBytes model = GgufBytes::read(kEmbedModel);
         model.put_u32(model.value_at("bert.context_length"), 16);
         return model.bytes;
       },
       "bert.context_length 16 is below the 512 positions one input may use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RagState fresh;
    write_file(app.local("models/embed.gguf"), c.bytes());
    auto result = ensure_embed_model(app, fresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "load embed model (" + app.local("models/embed.gguf").string() + "): " + c.reason +
                                  "; GET " + url("embed.gguf") + ": The requested URL returned error: 404");
    EXPECT_FALSE(embed_model_loaded(fresh));
    const auto recorded = *PoisonGuard(fresh.vector_cache_location);
    ASSERT_TRUE(recorded.path);
    EXPECT_EQ(*recorded.path, app.local("models/embed-vectors.cache"));
    EXPECT_EQ(recorded.model_size, fs::file_size(app.local("models/embed.gguf")));
  }
}

// A model file on disk that does not load is fetched again into AppLocalData and loaded, wherever
// it lay; one that the server cannot prove either is never kept.
TEST_F(EnsureEmbedModel, AFileOnDiskThatFailsToLoadIsFetchedAgain) {
  serve(kEmbedModel, "embed.gguf");
  const std::string page = "<html><body>Войдите в сеть</body></html>";
  for (BaseDir where : {BaseDir::AppLocalData, BaseDir::Resource}) {
    SCOPED_TRACE(where == BaseDir::AppLocalData ? "app_local_data" : "resource");
    fs::remove_all(app.local("models"));
    server.write_manifest();
    write_file(app.dir(where) / "models/embed.gguf", page);
    RagState fresh;
    ASSERT_TRUE(ensure_embed_model(app, fresh));
    EXPECT_TRUE(embed_model_loaded(fresh));
    EXPECT_EQ(read_file(app.local("models/embed.gguf")), read_file(kEmbedModel));
    EXPECT_EQ((*PoisonGuard(fresh.vector_cache_location)).model_size, fs::file_size(kEmbedModel));
    fs::remove(app.dir(where) / "models/embed.gguf");
  }
  // Without a manifest the page the server answers with never takes the model's name.
  fs::remove_all(app.local("models"));
  write_file(app.local("models/embed.gguf"), page);
  server.set_fault("*", test::ServerFault::page(page, true));
  RagState fresh;
  auto result = ensure_embed_model(app, fresh);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(url("embed.gguf") + ": не тот файл: "), std::string::npos) << result.error();
  EXPECT_FALSE(embed_model_loaded(fresh));
  EXPECT_FALSE(fs::exists(app.local("models/embed.gguf.part")));
}

TEST_F(EnsureEmbedModel, FolderErrors) {
  {
    auto shell = InProcessShell::unresolvable("no data folder");
    RagState fresh;
    auto result = ensure_embed_model(*shell, fresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot resolve AppLocalData path: no data folder");
  }
  write_file(app.dir(BaseDir::AppLocalData) / "models", "a file where the folder belongs");
  auto result = ensure_embed_model(app, state);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("create_dir_all(" + app.local("models").string() + "): ")) << result.error();
}

TEST_F(EnsureEmbedModel, PoisonedSlotEndsTheSetup) {
  fs::create_directories(app.local("models"));
  fs::copy_file(kEmbedModel, app.local("models/embed.gguf"));
  try {
    PoisonGuard slot(state.embed_model_slot);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto result = ensure_embed_model(app, state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
}

TEST_F(EnsureEmbedModel, AFailedDownloadLeavesRetrievalOnKeywords) {
  server.set_fault("/embed.gguf", test::ServerFault::status(500));
  const auto knowledge = small_knowledge();
  RagState failed(knowledge);
  ASSERT_FALSE(ensure_embed_model(app, failed));
  RagState keywords_only(knowledge);
  const std::vector<std::string> queries = {"досрочное погашение ипотеки", "подушка"};
  const auto result = retrieve_context(failed, queries);
  EXPECT_FALSE(result.empty());
  EXPECT_EQ(result, retrieve_context(keywords_only, queries));
  EXPECT_EQ(failed.texts_embedded.load(), 0u);
  EXPECT_FALSE(PoisonGuard(failed.chunk_vectors)->has_value());
}

// Without an initialised llama.cpp backend the setup ends as a success with nothing loaded; that
// state exists only in a fresh process, which removes its own folder before it ends.
TEST(EnsureEmbedModelFreshProcess, WithoutTheBackendNothingIsLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    TempDir tmp;
    auto* app = new ModelTestShell(tmp.path);
    fs::create_directories(app->local("models"));
    fs::copy_file(kEmbedModel, app->local("models/embed.gguf"));
    RagState state;
    return ensure_embed_model(*app, state).ok() && !embed_model_loaded(state) &&
           !PoisonGuard(state.vector_cache_location)->path;
  };
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The program's own start-up in a fresh process (setup_app initialises the process-wide llama
// backend): setup_app loads the chat model, which starts the embedding setup; the first retrieval
// computes and writes the chunk vectors; a later start (a fresh shell over the same folders) reads
// them back without embedding any chunk; another model file size computes them again.
TEST(RetrievalStartUp, DownloadsAfterTheFirstChatLoadCachesVectorsBeforeAnyQuestionAndReusesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    quiet_llama();
    TempDir tmp;
    test::ModelServer server;
    server.start(tmp.path / "server");
    const auto check = [&](bool ok, const char* step) {
      if (!ok) std::fprintf(stderr, "failed: %s\n", step);
      return ok;
    };
    fs::copy_file(kEmbedModel, server.dir() / "embed.gguf");
    server.write_manifest();

    // Each start ranks the same small knowledge base, registered before anything asks for retrieval.
    const auto knowledge = small_knowledge();
    const auto start = [&] {
      auto* shell = new ModelTestShell(tmp.path);
      shell->fake_env().set_model_base_url(server.base_url());
      shell->fake_env().set_total_physical_memory(8 * kGiB);
      shell->store().manage(std::make_shared<RagState>(knowledge));
      return shell;
    };
    auto* app = start();
    fs::create_directories(app->local("models"));
    fs::copy_file(kChatModel, app->local("models/model-s.gguf"));
    if (!check(server.request_count("/embed.gguf") == 0, "nothing fetched before start-up") ||
        !check(setup_app(*app).ok(), "setup_app") ||
        !check(app->wait_for("model-status", kReady), "chat model ready") ||
        !check(wait_for_embed_model(*app), "embedding model loaded after the chat model") ||
        !check(server.request_count("/embed.gguf") == 1, "embed.gguf fetched once") ||
        !check(read_file(app->local("models/embed.gguf")) == read_file(kEmbedModel), "embed.gguf in place") ||
        !check(&rag_state(*app).knowledge_base() == knowledge.get(), "the registered state is used")) {
      return false;
    }

    const fs::path cache = app->local("models/embed-vectors.cache");
    const std::vector<std::string> queries = {"Как создать подушку безопасности?"};
    RagState& first = rag_state(*app);
    const std::size_t chunks = first.knowledge_base().chunks.size();
    // The setup computes the chunk vectors and writes the cache by itself, before any question.
    wait_until([&] { return PoisonGuard(first.chunk_vectors)->has_value(); }, std::chrono::seconds(120));
    if (!check(PoisonGuard(first.chunk_vectors)->has_value(), "chunk vectors computed with no question asked") ||
        !check(first.texts_embedded.load() == chunks, "every chunk embedded once") ||
        !check(fs::exists(cache) && fs::file_size(cache) == 32 + 4 * chunks * 64, "cache written with no question")) {
      return false;
    }
    const auto answer = retrieve_context(*app, queries);
    if (!check(first.texts_embedded.load() == chunks + 1, "every chunk embedded once, then the query") ||
        !check(fs::exists(cache) && fs::file_size(cache) == 32 + 4 * chunks * 64, "cache written whole")) {
      return false;
    }
    const std::string written = read_file(cache);
    (void)retrieve_context(*app, queries);
    if (!check(first.texts_embedded.load() == chunks + 2, "vectors kept for the run")) return false;

    // The next start: a fresh shell and state over the same folders.
    auto* second = start();
    if (!check(ensure_embed_model(*second, rag_state(*second)).ok(), "second start loads the local file") ||
        !check(server.request_count("/embed.gguf") == 1, "no second download") ||
        !check(retrieve_context(*second, queries) == answer, "same answer from cached vectors") ||
        !check(rag_state(*second).texts_embedded.load() == 1, "only the query embedded") ||
        !check(read_file(cache) == written, "cache left as it was")) {
      return false;
    }

    // Another model file of the same width and another size replaces the old one.
    fs::copy_file(kOtherEmbedModel, app->local("models/embed.gguf"), fs::copy_options::overwrite_existing);
    auto* third = start();
    if (!check(ensure_embed_model(*third, rag_state(*third)).ok(), "third start loads the other model")) return false;
    (void)retrieve_context(*third, queries);
    return check(rag_state(*third).texts_embedded.load() == chunks + 1, "recomputed for another model size") &&
           check(read_file(cache) != written && read_file(cache).size() == written.size(), "cache replaced");
  };
  EXPECT_EXIT(std::_Exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vestrion
