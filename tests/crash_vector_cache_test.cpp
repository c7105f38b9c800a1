// A start cut off while it writes the chunk vectors: a child process starts retrieval as the
// program does (the local embedding model loaded, then the chunk vectors of a small knowledge base
// read from models/embed-vectors.cache or computed and written there) and is killed
// with SIGKILL. The two embedding models alternate from round to round, so every write replaces
// the other model's cache. After each kill the cache is absent or the whole cache of one of the
// two models, never torn; the next start takes a whole cache of its model and computes otherwise.
//   - At an open: the kill lands the instant the child creates the temporary file, or opens the
//     folder to sync the rename (the write's two opens).
//   - Timed: at a seeded moment of the child's run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "crash_seed.h"
#include "model_test_shell.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"
#include "support/open_trap.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kExitBase = 40;  // the child's exit code: kExitBase + its ChunkVectorsSource

// The child: one start of retrieval over root's data folder, then an exit code saying whether the
// chunk vectors came from the cache or were computed. Never returns.
[[noreturn]] void start_retrieval(const fs::path& root, std::shared_ptr<const KnowledgeBase> knowledge) {
  testing::quiet_llama();
  if (!init_llama_backend()) _exit(2);
  auto* app = new testing::ModelTestShell(root);
  app->store().manage(std::make_shared<RagState>(std::move(knowledge)));
  RagState& state = rag_state(*app);
  if (!ensure_embed_model(*app, state)) _exit(3);
  _exit(kExitBase + static_cast<int>(ensure_chunk_vectors(state)));
}

class CrashVectorCache : public ::testing::Test {
 protected:
  void SetUp() override {
    models = tmp.path / "data" / "ru.quorvex.local" / "models";  // the child's shell's AppLocalData
    fs::create_directories(models);
    cache = models / "embed-vectors.cache";
    knowledge_hash = chunk_text_hash(*knowledge);
    chunk_count = static_cast<uint32_t>(knowledge->chunks.size());
  }

  void use_model(int round) {
    fs::copy_file(round % 2 == 0 ? testing::kEmbedModel : testing::kOtherEmbedModel, models / "embed.gguf",
                  fs::copy_options::overwrite_existing);
  }

  pid_t start_child() {
    const pid_t child = fork();
    if (child == 0) start_retrieval(tmp.path, knowledge);
    return child;
  }

  // The child's exit code, or -1 when a signal ended it.
  static int wait_child(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The model size the cache on disk was written for: it must be one of the two models' whole
  // caches. Nothing when there is no cache.
  std::optional<uint64_t> whole_cache_model(const std::string& where) {
    if (!fs::exists(cache)) return std::nullopt;
    const std::string file = testing::read_file(cache);
    for (const fs::path& model : {testing::kEmbedModel, testing::kOtherEmbedModel}) {
      VectorCacheHeader expected;
      expected.dimension = kWidth;
      expected.chunk_count = chunk_count;
      expected.text_hash = knowledge_hash;
      expected.model_size = fs::file_size(model);
      if (decode_vector_cache(file, expected)) return expected.model_size;
    }
    ADD_FAILURE() << where << ": the cache is torn or foreign (" << file.size() << " bytes)";
    return 0;
  }

  // A whole start after the kill: it reads the cache when the cache is its model's, else computes
  // and leaves its model's cache.
  void expect_next_start_recovers(int round) {
    use_model(round);
    const uint64_t size = fs::file_size(models / "embed.gguf");
    const bool fits = whole_cache_model("before the next start") == size;
    const int code = wait_child(start_child());
    EXPECT_EQ(code, kExitBase + static_cast<int>(fits ? ChunkVectorsSource::FromCache : ChunkVectorsSource::Computed));
    EXPECT_EQ(whole_cache_model("after the next start"), size);
  }

  static constexpr uint32_t kWidth = 64;  // the generated embedding models' width
  TempDir tmp;
  // Two chunks, so that a start computes its vectors in a moment even on a loaded machine.
  const std::shared_ptr<const KnowledgeBase> knowledge = testing::knowledge_of(
      {"## Бюджет на месяц\nЗапишите доходы и расходы за месяц.\n## Подушка безопасности\nОтложите три "
       "месячных расхода."});
  fs::path models;
  fs::path cache;
  uint64_t knowledge_hash = 0;
  uint32_t chunk_count = 0;
};

TEST_F(CrashVectorCache, AKillAtEitherOpenOfTheWriteLeavesAWholeCache) {
  testing::OpenTrap trap({models});
  if (!trap.usable()) GTEST_SKIP() << "fanotify is not allowed here: " << trap.why();
  const std::string temp = "embed-vectors.cache.tmp";
  // Each round's child computes (the cache on disk is the other model's) and is killed inside the
  // write that replaces it.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    use_model(round);
    const bool at_sync = round % 2 == 1;
    trap.arm([at_sync, folder = models, temp](const fs::path& path) {
      return at_sync ? path == folder : path.filename() == temp;
    });
    const pid_t child = start_child();
    const auto fired = trap.wait_fired(60s);
    if (!fired) kill(child, SIGKILL);
    ASSERT_TRUE(fired) << "the child never came to the write";
    ASSERT_EQ(wait_child(child), -1);
    const auto written_for = whole_cache_model("after the kill");
    if (at_sync) {
      // Killed after the rename: the new cache is there, whole.
      EXPECT_EQ(written_for, fs::file_size(models / "embed.gguf"));
    } else if (written_for) {
      EXPECT_NE(written_for, fs::file_size(models / "embed.gguf")) << "the new cache before its write";
    }
    // Leaves this model's cache, which the next round's write replaces.
    expect_next_start_recovers(round);
  }
}

TEST_F(CrashVectorCache, AKillAtASeededMomentLeavesAWholeCache) {
  SCOPED_TRACE(testing::crash_seed_trace());
  std::mt19937 rng(testing::crash_seed());
  // How long one whole computing start takes here, so that the moments spread over all of it.
  use_model(1);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_child(start_child()), kExitBase + static_cast<int>(ChunkVectorsSource::Computed));
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    use_model(round);
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, whole_run.count() * 11 / 10)(rng));
    const pid_t child = start_child();
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    (void)wait_child(child);
    (void)whole_cache_model("after the kill");
    expect_next_start_recovers(round);
  }
}

}  // namespace
}  // namespace vestrion
