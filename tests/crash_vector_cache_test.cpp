// A start cut off while it writes the chunk vectors: a child process starts retrieval as the
// program does (the local embedding model loaded, then the chunk vectors of a small knowledge base
// read from models/embed-vectors.cache or computed and written there) and is killed
// with SIGKILL. The two embedding models alternate from round to round, so every write replaces
// the other model's cache. After each kill the cache is absent or the whole cache of one of the
// two models, never torn; the next start takes a whole cache of its model and computes otherwise.
//   - At an open: the kill lands the instant the child creates the temporary file, or opens the
//     folder to sync the rename (the write's two opens).
//   - Timed: at a seeded moment of the child's run.
//   - The first start: the child is the program's own start-up (setup_app) with its models in
//     place, and the cache is written by the embedding setup's work in the background while the
//     first question waits for it, as the user meets it; the kill lands at the write's opens or at
//     a seeded moment of that start. Every final name in the models folder holds a whole file
//     afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/setup_app.h"
#include "chat_test_support.h"
#include "crash_seed.h"
#include "model_test_shell.h"
#include "rag/vector_cache.h"
#include "rag_test_support.h"
#include "support/open_trap.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json;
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

// ---- The first question of a start writes the cache ----

constexpr int kAskedExitBase = 60;  // the asking child's exit code: kAskedExitBase + texts it embedded
// The question, embedded once by retrieval: the chat model here ends every reply at once, so its
// rewrite adds no query (and the start spends its time on retrieval, not on the rewrite).
constexpr int kQueryEmbeddings = 1;
const fs::path kEndingChatModel = testing::kChatModels / "chat-end.gguf";

// The child: the program's start-up on root's data folder, then, once the embedding model is
// loaded (the user types a little after the start), the first question through the dispatcher; it
// writes one byte to asked_fd once the start-up has run. Exits with kAskedExitBase + the texts the
// run embedded (the question's queries, plus every chunk when it computed the vectors). Never
// returns.
[[noreturn]] void start_and_ask(const fs::path& root, std::shared_ptr<const KnowledgeBase> knowledge, int asked_fd) {
  testing::quiet_llama();
  auto* app = new testing::ModelTestShell(root);
  app->store().manage(std::make_shared<RagState>(std::move(knowledge)));
  if (!setup_app(*app)) _exit(2);
  RagState& state = rag_state(*app);
  // The chunk vectors are read or computed in the background from the moment the embedding model
  // is loaded, and the question waits for that work: the byte goes out before it can begin, and
  // every text embedded in the run counts.
  if (::write(asked_fd, "q", 1) != 1) _exit(4);
  if (!testing::wait_for_embed_model(*app, 60s)) _exit(3);
  auto box = std::make_shared<testing::AnswerBox>();
  const json question = {
      {"messages", json::array({json{{"role", "user"}, {"content", "Как создать подушку безопасности?"}}})},
      {"maxTokens", 0u}};
  InvokeRequest request = testing::make_request("generate", question, box);
  if (!dispatch_command(*app, request)) _exit(5);
  if (const json answer = box->wait(120s); answer != json{{"ok", ""}}) {
    std::fprintf(stderr, "the first question answered %s\n", answer.dump().c_str());
    _exit(6);
  }
  _exit(kAskedExitBase + static_cast<int>(state.texts_embedded.load()));
}

// Where the asking child is cut off.
enum class Kill {
  TempOpened,    // the instant it creates embed-vectors.cache.tmp
  FolderOpened,  // the instant it opens the models folder to sync the rename
  Timed,         // a seeded time after the question went out
};

class CrashVectorCacheFirstQuestion : public CrashVectorCache {
 protected:
  void SetUp() override {
    CrashVectorCache::SetUp();
    fs::copy_file(kEndingChatModel, models / "model-s.gguf");
  }

  struct Child {
    pid_t pid = -1;
    int asked = -1;  // read end of the child's pipe
  };

  Child ask() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      start_and_ask(tmp.path, knowledge, fds[1]);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
  }

  // Waits for the child's question; false when it never came.
  static bool wait_asked(const Child& child, std::chrono::milliseconds timeout) {
    pollfd p{child.asked, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(child.asked, &byte, 1) == 1;
  }

  static int end(const Child& child) {
    const int code = wait_child(child.pid);
    ::close(child.asked);
    return code;
  }

  // The exit code of a whole first question that read its cache, or that computed it.
  int exit_code(bool from_cache) const {
    return kAskedExitBase + kQueryEmbeddings + (from_cache ? 0 : static_cast<int>(chunk_count));
  }

  // Every name in the models folder: the chat model and the round's embedding model as they were
  // put there, the cache absent or whole, a temporary file at most.
  void expect_only_whole_files(int round, const std::string& where) {
    SCOPED_TRACE(where);
    (void)whole_cache_model(where);
    const fs::path embed = round % 2 == 0 ? testing::kEmbedModel : testing::kOtherEmbedModel;
    for (const auto& entry : fs::directory_iterator(models)) {
      const std::string name = entry.path().filename();
      if (name == "model-s.gguf") {
        EXPECT_EQ(testing::digest_of(entry.path()), testing::digest_of(kEndingChatModel));
      } else if (name == "embed.gguf") {
        EXPECT_EQ(testing::digest_of(entry.path()), testing::digest_of(embed));
      } else if (name != "embed-vectors.cache" && name != "embed-vectors.cache.tmp") {
        ADD_FAILURE() << "an unexpected file in the models folder: " << name;
      }
    }
  }

  // A whole start after the kill: its first question reads the cache when the cache is its model's,
  // else computes the vectors and leaves its model's cache.
  void expect_next_question_recovers(int round) {
    const uint64_t size = fs::file_size(models / "embed.gguf");
    const bool fits = whole_cache_model("before the next start") == size;
    const Child child = ask();
    EXPECT_EQ(end(child), exit_code(fits));
    EXPECT_EQ(whole_cache_model("after the next start"), size);
    expect_only_whole_files(round, "after the next start");
  }
};

TEST_F(CrashVectorCacheFirstQuestion, AKillDuringTheFirstQuestionLeavesWholeFilesAndTheNextStartRecovers) {
  SCOPED_TRACE(testing::crash_seed_trace());
  std::mt19937 rng(testing::crash_seed() ^ 0x9e57u);
  testing::OpenTrap trap({models});
  const std::string temp = "embed-vectors.cache.tmp";

  // One whole first question, timed from the question to the moment the cache takes its name: the
  // seeded moments spread over that stretch and a little past it.
  use_model(0);
  std::chrono::microseconds written{0};
  {
    const Child child = ask();
    ASSERT_TRUE(wait_asked(child, 90s)) << "the start never asked";
    const auto asked = std::chrono::steady_clock::now();
    while (!fs::exists(cache) && std::chrono::steady_clock::now() - asked < 90s) std::this_thread::sleep_for(1ms);
    written = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_EQ(end(child), exit_code(/*from_cache=*/false));
    expect_only_whole_files(0, "after a whole start");
  }

  const Kill kills[] = {Kill::TempOpened, Kill::Timed, Kill::FolderOpened, Kill::Timed};
  for (int round = 1; round <= static_cast<int>(std::size(kills)); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The other model: the cache on disk is foreign, so this start computes and writes.
    use_model(round);
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, written.count() * 12 / 10)(rng));
    Kill kill = kills[round - 1];
    if (kill != Kill::Timed && !trap.usable()) kill = Kill::Timed;  // no fanotify here: a moment instead
    if (kill != Kill::Timed) {
      trap.arm([kill, folder = models, temp](const fs::path& path) {
        return kill == Kill::FolderOpened ? path == folder : path.filename() == temp;
      });
    }
    const Child child = ask();
    ASSERT_TRUE(wait_asked(child, 90s)) << "the start never asked";
    if (kill == Kill::Timed) {
      std::this_thread::sleep_for(delay);
      ::kill(child.pid, SIGKILL);
    } else {
      const auto fired = trap.wait_fired(90s);
      if (!fired) ::kill(child.pid, SIGKILL);
      ASSERT_TRUE(fired) << "the first question never came to the write";
    }
    const int code = end(child);
    if (kill != Kill::Timed) {
      EXPECT_EQ(code, -1);
      // Killed after the rename, the new cache is there, whole; before its write, only the old one.
      const auto written_for = whole_cache_model("after the kill");
      if (kill == Kill::FolderOpened) {
        EXPECT_EQ(written_for, fs::file_size(models / "embed.gguf"));
      } else if (written_for) {
        EXPECT_NE(written_for, fs::file_size(models / "embed.gguf")) << "the new cache before its write";
      }
    } else if (code != -1) {
      EXPECT_EQ(code, exit_code(/*from_cache=*/false)) << "the question ended by itself before the kill";
    }
    expect_only_whole_files(round, "after the kill");
    expect_next_question_recovers(round);
  }
}

}  // namespace
}  // namespace vestrion
