/*
 * Exercises the command path from argument reading to the answer: the argument reader's messages,
 * single command rows built by sync_command and async_command, the BlockingPool's threads, how
 * CommandTable orders and finds rows, and the whole dispatcher through a headless driver process.
 * A call is an InvokeRequest holding a name, a JSON or bytes payload and an answer sink. Row::run
 * reads the keys in parameter order, runs the body and answers once, as {"ok": value} or {"err":
 * text}. Several tests share globals (counters, gates, g_release), which each sets before its rows
 * run and some reset afterwards.
 */
#include "app/dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/modules.h"
#include "bridge/arg_reader.h"
#include "bridge/command_row.h"
#include "in_process_shell.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using testing::AnswerBox;
using testing::Headless;
using testing::InProcessShell;
using testing::TempDir;

// ---- The argument reader's messages ----

struct ArgCase {
  // The sentinel "BYTES" is not JSON; payload_of turns it into a bytes payload instead of parsing
  // it.
  const char* payload;  // JSON text; "BYTES" for a raw-bytes payload
  // A leading '=' marks a successful read; any other text is the tail of an error, and each test
  // adds the prefix that names the key and the command.
  const char* expected;  // the answer's error text, or the value read prefixed with "="
};

// Builds the payload variant: the literal "BYTES" gives a two-byte vector and any other text goes
// through json::parse, so malformed text throws before anything is read.
std::variant<json, std::vector<uint8_t>> payload_of(const char* text) {
  if (std::string(text) == "BYTES") return std::vector<uint8_t>{'{', '}'};
  return json::parse(text);
}

// Reads key as T from a save_profile request that has no responder. The outcome becomes one
// comparable string: the error text unchanged, or "=" plus the value converted with to_answer and
// dumped. For example, the string text gives ="text" and an empty optional gives =null.
template <class T>
std::string read_as_text(const char* payload, const char* key) {
  InvokeRequest request{"save_profile", payload_of(payload), nullptr};
  auto value = read_arg<T>(request, key);
  if (!value) return value.error();
  return "=" + command_row_detail::to_answer(std::move(value).value()).dump();
}

class StringArg : public ::testing::TestWithParam<ArgCase> {};

// expected[0] is safe to test because every case text is non-empty.
TEST_P(StringArg, ReadsOrNamesWhatWasFound) {
  const std::string prefix = "invalid args `data` for command `save_profile`: ";
  std::string expected = GetParam().expected;
  if (expected[0] != '=') expected = prefix + expected;
  EXPECT_EQ(read_as_text<std::string>(GetParam().payload, "data"), expected);
}

// Every payload that is not an object (null, an array, a bare string) reads as a missing key, and
// the lookup is case-sensitive ("Data"). The number cases pin the formatting: -0 is reported as
// floating point -0.0, 1e15 is written out in full while 1e16 switches to exponent form, and
// 18446744073709551616, one past the u64 range, is read as a float.
INSTANTIATE_TEST_SUITE_P(
    Messages, StringArg,
    ::testing::Values(
        ArgCase{R"({"data":"text"})", R"(="text")"},
        ArgCase{R"({"data":"","extra":5})", R"(="")"},
        ArgCase{R"({})", "command save_profile missing required key data"},
        ArgCase{R"({"Data":"x"})", "command save_profile missing required key data"},
        ArgCase{R"(null)", "command save_profile missing required key data"},
        ArgCase{R"(["data"])", "command save_profile missing required key data"},
        ArgCase{R"("data")", "command save_profile missing required key data"},
        ArgCase{"BYTES", "command save_profile expected a value for key data but the IPC call used a bytes payload"},
        ArgCase{R"({"data":null})", "invalid type: null, expected a string"},
        ArgCase{R"({"data":5})", "invalid type: integer `5`, expected a string"},
        ArgCase{R"({"data":-5})", "invalid type: integer `-5`, expected a string"},
        ArgCase{R"({"data":-0})", "invalid type: floating point `-0.0`, expected a string"},
        ArgCase{R"({"data":18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string"},
        ArgCase{R"({"data":1.5})", "invalid type: floating point `1.5`, expected a string"},
        ArgCase{R"({"data":1.0})", "invalid type: floating point `1.0`, expected a string"},
        ArgCase{R"({"data":0.0})", "invalid type: floating point `0.0`, expected a string"},
        ArgCase{R"({"data":-2.5e3})", "invalid type: floating point `-2500.0`, expected a string"},
        ArgCase{R"({"data":1e15})", "invalid type: floating point `1000000000000000.0`, expected a string"},
        ArgCase{R"({"data":1e16})", "invalid type: floating point `1e16`, expected a string"},
        ArgCase{R"({"data":1.25e20})", "invalid type: floating point `1.25e20`, expected a string"},
        ArgCase{R"({"data":0.0001})", "invalid type: floating point `0.0001`, expected a string"},
        ArgCase{R"({"data":1.5e-7})", "invalid type: floating point `1.5e-7`, expected a string"},
        ArgCase{R"({"data":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected a string"},
        ArgCase{R"({"data":true})", "invalid type: boolean `true`, expected a string"},
        ArgCase{R"({"data":false})", "invalid type: boolean `false`, expected a string"},
        ArgCase{R"({"data":["a"]})", "invalid type: sequence, expected a string"},
        ArgCase{R"({"data":{"a":1}})", "invalid type: map, expected a string"}));

class U32Arg : public ::testing::TestWithParam<ArgCase> {};

// Same check as StringArg, with the prefix naming maxTokens and the value read as uint32_t.
TEST_P(U32Arg, ReadsOrNamesWhatWasFound) {
  const std::string prefix = "invalid args `maxTokens` for command `save_profile`: ";
  std::string expected = GetParam().expected;
  if (expected[0] != '=') expected = prefix + expected;
  EXPECT_EQ(read_as_text<uint32_t>(GetParam().payload, "maxTokens"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, U32Arg,
    ::testing::Values(ArgCase{R"({"maxTokens":0})", "=0"},
                      ArgCase{R"({"maxTokens":4294967295})", "=4294967295"},
                      ArgCase{R"({"maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                      ArgCase{R"({"maxTokens":-1})", "invalid value: integer `-1`, expected u32"},
                      ArgCase{R"({"maxTokens":2.0})", "invalid type: floating point `2.0`, expected u32"},
                      ArgCase{R"({"maxTokens":"5"})", R"(invalid type: string "5", expected u32)"},
                      ArgCase{R"({"maxTokens":"a\"b\\c\n\t\r\u0000\u0001\u007f"})",
                              R"(invalid type: string "a\"b\\c\n\t\r\0\u{1}\u{7f}", expected u32)"},
                      ArgCase{R"({"maxTokens":"Привет 💶"})", R"(invalid type: string "Привет 💶", expected u32)"},
                      ArgCase{R"({"maxTokens":null})", "invalid type: null, expected u32"},
                      ArgCase{R"({})", "command save_profile missing required key maxTokens"}));

class OptionalArg : public ::testing::TestWithParam<ArgCase> {};

// Same check again, with the value read as std::optional<uint32_t> under the key seed.
TEST_P(OptionalArg, AbsentOrNullIsNoError) {
  const std::string prefix = "invalid args `seed` for command `save_profile`: ";
  std::string expected = GetParam().expected;
  if (expected[0] != '=') expected = prefix + expected;
  EXPECT_EQ(read_as_text<std::optional<uint32_t>>(GetParam().payload, "seed"), expected);
}

// A missing key, a null payload and a null value all read as an empty optional. A wrong type and a
// bytes payload are still errors, so optional only relaxes absence.
INSTANTIATE_TEST_SUITE_P(
    Messages, OptionalArg,
    ::testing::Values(ArgCase{R"({})", "=null"}, ArgCase{R"(null)", "=null"}, ArgCase{R"({"seed":null})", "=null"},
                      ArgCase{R"({"seed":7})", "=7"},
                      ArgCase{R"({"seed":"7"})", R"(invalid type: string "7", expected u32)"},
                      ArgCase{"BYTES", "command save_profile expected a value for key seed but the IPC call used a bytes payload"}));

// ---- Rows of the table: how bodies are bound and answered ----

std::atomic<int> g_body_runs{0};

// Counts every run in g_body_runs, so a test can tell whether argument reading stopped before the
// body. Equal keys answer err "same" and different keys answer an empty Status.
Status two_keys(const std::string& first, const std::string& second) {
  ++g_body_runs;
  return first == second ? err("same") : Status();
}

// Returns the optional as it came, so the row's answer shows how an empty optional is encoded: as
// ok null.
Result<std::optional<std::string>> optional_answer(Shell&, std::optional<std::string> text) { return text; }

// Traced cases: with an empty payload the error names first. With first set to an integer the
// error still names first even though second is also missing, which shows the keys are read in
// order and reading stops at the first failure. The extra key third is ignored, and the body runs
// only when both keys read.
TEST(CommandRow, ReadsKeysInOrderAndRunsTheBodyOnlyWhenAllRead) {
  const Command row = sync_command("pair", two_keys, "first", "second");
  InProcessShell app("/nonexistent");
  struct Case {
    json payload;
    json answer;
    int runs;
  } cases[] = {
      {json::object(), {{"err", "invalid args `first` for command `pair`: command pair missing required key first"}}, 0},
      {{{"first", 1}}, {{"err", "invalid args `first` for command `pair`: invalid type: integer `1`, expected a string"}}, 0},
      {{{"first", "a"}}, {{"err", "invalid args `second` for command `pair`: command pair missing required key second"}}, 0},
      {{{"first", "a"}, {"second", "b"}, {"third", 3}}, {{"ok", nullptr}}, 1},
      {{{"first", "a"}, {"second", "a"}}, {{"err", "same"}}, 1},
  };
  for (const auto& c : cases) {
    // The counter is global, so each case starts it from zero.
    g_body_runs = 0;
    auto box = std::make_shared<AnswerBox>();
    InvokeRequest request{"pair", c.payload, box};
    row.run(app, request);
    EXPECT_EQ(box->count(), 1) << c.payload;  // a sync row has answered when run returns
    EXPECT_EQ(box->wait(), c.answer) << c.payload;
    EXPECT_EQ(g_body_runs, c.runs) << c.payload;
  }
}

// A shell whose window's thread is the one that made it, as in the window program and the driver.
class MadeHereShell : public InProcessShell {
 public:
  using InProcessShell::InProcessShell;
  // Uses Shell's own thread check rather than the one InProcessShell provides, so the thread that
  // built app counts as the window's thread.
  bool on_window_thread() const override { return Shell::on_window_thread(); }
};

// A sync row runs on the window's thread; run from any other thread it ends the process with a line
// that names the command, before its body or argument reading runs.
TEST(CommandRowDeathTest, SyncRowOffTheWindowsThreadEndsTheProcess) {
  // A fresh process, not a fork of this threaded one (ThreadSanitizer refuses new threads there).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Built on the test thread, which makes that thread the window's thread for app.
  const Command row = sync_command("pair", two_keys, "first", "second");
  MadeHereShell app("/nonexistent");
  const json payload = {{"first", "a"}, {"second", "b"}};
  {
    auto box = std::make_shared<AnswerBox>();
    // This run on the owning thread has to succeed, which proves the check passes here before the
    // death case runs from another thread.
    InvokeRequest here{"pair", payload, box};
    row.run(app, here);
    EXPECT_EQ(box->wait(), (json{{"ok", nullptr}}));
  }
  // The statement runs in a child process, and the text must appear in what that process writes to
  // stderr before it dies.
  EXPECT_DEATH(
      {
        std::thread other([&] {
          InvokeRequest there{"pair", payload, std::make_shared<AnswerBox>()};
          row.run(app, there);
        });
        other.join();
      },
      "fatal: pair ran off the window's thread");
}

TEST(CommandRow, OptionalResultAnswersNullOrTheValue) {
  const Command row = sync_command("opt", optional_answer, "text");
  InProcessShell app("/nonexistent");
  // Empty payload: the optional is empty and the answer is ok null. With text "x" the answer is ok
  // "x".
  for (auto [payload, answer] : {std::pair{json::object(), json(nullptr)}, std::pair{json{{"text", "x"}}, json("x")}}) {
    auto box = std::make_shared<AnswerBox>();
    InvokeRequest request{"opt", payload, box};
    row.run(app, request);
    EXPECT_EQ(box->wait(), json({{"ok", answer}}));
  }
}

// A body that answers later by itself, from another thread, as the model commands do.
std::promise<void>* g_release = nullptr;
// Returns at once. A detached thread waits on g_release's future and then resolves through the
// responder, so g_release must point at a live promise before the row runs. Calling get_future a
// second time on the same promise throws std::future_error, so each promise serves one run.
void answers_later(Shell& app, std::shared_ptr<Responder> responder) {
  std::thread([responder, release = g_release->get_future().share()] {
    release.wait();
    responder->resolve(json("done later"));
  }).detach();
}

TEST(CommandRow, SyncBodyWithResponderAnswersWhenItIsDone) {
  std::promise<void> release;
  g_release = &release;
  const Command row = sync_command("later", answers_later);
  InProcessShell app("/nonexistent");
  auto box = std::make_shared<AnswerBox>();
  InvokeRequest request{"later", json::object(), box};
  row.run(app, request);
  // A sync row whose body takes a Responder does not answer when run returns. The answer comes
  // only when the body resolves.
  EXPECT_EQ(box->count(), 0);
  release.set_value();
  EXPECT_EQ(box->wait(), json({{"ok", "done later"}}));
}

std::shared_future<void> g_async_gate;  // invalid: the body does not wait
// Written from pool threads and read on the test thread, hence atomic.
std::atomic<std::thread::id> g_async_thread;
// Records its thread and blocks on the gate only while it is valid. It repeats text times, or once
// when times is absent, and throws when the result is exactly "boom".
Result<std::string> blocking_echo(Shell&, std::string text, std::optional<uint32_t> times) {
  g_async_thread = std::this_thread::get_id();
  if (g_async_gate.valid()) g_async_gate.wait();
  std::string out;
  for (uint32_t i = 0; i < times.value_or(1); ++i) out += text;
  if (out == "boom") throw std::runtime_error("boom");
  return out;
}

// The gate is set before run, so the body blocks. A count of 0 then proves run returned without
// waiting, and the differing thread id proves the body ran elsewhere.
TEST(CommandRow, AsyncRowAnswersFromThePoolAndReturnsAtOnce) {
  std::promise<void> gate;
  g_async_gate = gate.get_future().share();
  const Command row = async_command("echo", blocking_echo, "text", "times");
  InProcessShell app("/nonexistent");
  auto box = std::make_shared<AnswerBox>();
  InvokeRequest request{"echo", json{{"text", "ab"}, {"times", 3}}, box};
  row.run(app, request);
  EXPECT_EQ(box->count(), 0);  // the body waits on the gate, the dispatch did not
  gate.set_value();
  EXPECT_EQ(box->wait(), json({{"ok", "ababab"}}));
  EXPECT_NE(g_async_thread.load(), std::this_thread::get_id());
  // Makes the gate invalid again, so later runs of blocking_echo skip the wait.
  g_async_gate = {};
}

// Traced cases: the text key is missing; times is -1, outside u32; the result is "boom", so the
// body throws and the async row answers an error starting "join error: ". Only that start is
// compared.
TEST(CommandRow, AsyncRowAnswersArgumentErrorsAndFailures) {
  const Command row = async_command("echo", blocking_echo, "text", "times");
  InProcessShell app("/nonexistent");
  struct Case {
    json payload;
    std::string error_start;
  } cases[] = {
      {json::object(), "invalid args `text` for command `echo`: command echo missing required key text"},
      {{{"text", "x"}, {"times", -1}}, "invalid args `times` for command `echo`: invalid value: integer `-1`, expected u32"},
      {{{"text", "boom"}}, "join error: "},
  };
  for (const auto& c : cases) {
    auto box = std::make_shared<AnswerBox>();
    InvokeRequest request{"echo", c.payload, box};
    row.run(app, request);
    const json answer = box->wait();
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"].get<std::string>().substr(0, c.error_start.size()), c.error_start);
  }
}

// Each call waits until the other is running too; a dispatcher that ran them one after the other
// would leave the first waiting alone.
std::atomic<int> g_in_flight{0};
// Spins until both calls have raised g_in_flight or five seconds pass. If calls ran one after the
// other, the first would see a count of 1 until the deadline and answer err "alone". The body
// takes no Shell parameter.
Result<std::string> meet(std::string name) {
  ++g_in_flight;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_in_flight < 2)
    if (std::chrono::steady_clock::now() > deadline) return err("alone");
  return name;
}

TEST(CommandRow, AsyncCallsRunConcurrently) {
  const Command row = async_command("meet", meet, "name");
  InProcessShell app("/nonexistent");
  auto first = std::make_shared<AnswerBox>();
  auto second = std::make_shared<AnswerBox>();
  InvokeRequest a{"meet", json{{"name", "a"}}, first};
  InvokeRequest b{"meet", json{{"name", "b"}}, second};
  // Both runs are issued from the test thread back to back, with no wait between them.
  row.run(app, a);
  row.run(app, b);
  EXPECT_EQ(first->wait(), json({{"ok", "a"}}));
  EXPECT_EQ(second->wait(), json({{"ok", "b"}}));
}

// Work runs on threads that carry the names debuggers and sanitizer reports show.
TEST(BlockingPoolTest, PoolAndRuntimeThreadsCarryTheirNames) {
  // Reads the calling thread's name into a 16-byte buffer, the size pthread names fit in with
  // their terminating NUL.
  auto name_here = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto pool = std::make_shared<BlockingPool>();
  auto on_pool = std::make_shared<std::promise<std::string>>();
  auto pool_name = on_pool->get_future();
  // spawn reports whether the job was accepted, and the test requires that it was.
  ASSERT_TRUE(pool->spawn([on_pool, name_here] { on_pool->set_value(name_here()); }));
  EXPECT_EQ(pool_name.get(), "blocking-pool");
  InProcessShell app("/nonexistent");
  auto on_runtime = std::make_shared<std::promise<std::string>>();
  auto runtime_name = on_runtime->get_future();
  app.runtime().spawn([on_runtime, name_here] { on_runtime->set_value(name_here()); });
  EXPECT_EQ(runtime_name.get(), "async-runtime");
}

// Jobs queued at the same moment from several threads each get a thread of their own, however the
// start of one job's thread interleaves with the queueing of another. Each job waits for all the
// others; a job left queued behind another one would leave the rest waiting without it.
TEST(BlockingPoolTest, JobsQueuedTogetherNeverWaitForEachOther) {
  // Each job raises running, wakes the others and waits up to two seconds for all eight. A job
  // that times out increments alone while it still holds the lock, so running is still below eight
  // at that moment. The 200 rounds vary how the spawns interleave with the starts of the threads.
  constexpr int kJobs = 8;
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int alone = 0;
  };
  int alone_rounds = 0;
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_shared<BlockingPool>();
    auto meeting = std::make_shared<Meeting>();
    auto job = [meeting] {
      std::unique_lock lock(meeting->mu);
      ++meeting->running;
      meeting->cv.notify_all();
      if (!meeting->cv.wait_for(lock, std::chrono::seconds(2), [&] { return meeting->running >= kJobs; }))
        ++meeting->alone;
    };
    // One promise releases all eight spawner threads at once, so the spawn calls overlap as
    // closely as possible.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> spawners;
    // The spawners capture start, pool and job by reference, which is sound only because they are
    // joined before the round ends.
    for (int i = 0; i < kJobs; ++i) spawners.emplace_back([&] { start.wait(); EXPECT_TRUE(pool->spawn(job)); });
    go.set_value();
    for (auto& t : spawners) t.join();
    std::unique_lock lock(meeting->mu);
    // Waiting for all eight to have started before reading alone means any job that timed out has
    // already counted itself.
    meeting->cv.wait(lock, [&] { return meeting->running >= kJobs; });
    if (meeting->alone) ++alone_rounds;
  }
  EXPECT_EQ(alone_rounds, 0);
}

// A value taken when the call is accepted: the order of acceptance and the thread that took it.
std::atomic<int> g_accepted{0};
// take numbers each acceptance from g_accepted and records the thread it ran on. The tests below
// show that take runs during dispatch, on the dispatching thread, and that the Acceptance
// parameter consumes no payload key.
struct Acceptance : TakenWhenAccepted {
  int order = 0;
  std::thread::id thread;
  static Acceptance take(Shell&) { return Acceptance{{}, ++g_accepted, std::this_thread::get_id()}; }
};
std::shared_future<void> g_accepted_gate;
std::thread::id g_dispatching_thread;
// An async body whose Acceptance comes first and which takes no Shell. It waits on the gate while
// the gate is valid.
Result<json> accepted_echo(Acceptance acceptance, std::string text) {
  if (g_accepted_gate.valid()) g_accepted_gate.wait();
  return json{{"order", acceptance.order}, {"text", text}, {"taken_here", acceptance.thread == g_dispatching_thread}};
}
// A sync body with Acceptance after text, which shows the parameter's position does not matter.
Result<json> accepted_sync(Shell&, std::string text, Acceptance acceptance) {
  return json{{"order", acceptance.order}, {"text", text}, {"taken_here", acceptance.thread == g_dispatching_thread}};
}

// g_accepted is never reset, and no other test uses it, so its counts here start from zero.
TEST(CommandRow, ValueTakenWhenAcceptedIsTakenInTheDispatchAndHasNoKey) {
  g_dispatching_thread = std::this_thread::get_id();
  std::promise<void> gate;
  g_accepted_gate = gate.get_future().share();
  const Command async_row = async_command("accepted", accepted_echo, "text");
  const Command sync_row = sync_command("accepted_now", accepted_sync, "text");
  InProcessShell app("/nonexistent");
  auto first = std::make_shared<AnswerBox>();
  auto second = std::make_shared<AnswerBox>();
  InvokeRequest a{"accepted", json{{"text", "a"}}, first};
  InvokeRequest b{"accepted", json{{"text", "b"}}, second};
  async_row.run(app, a);
  async_row.run(app, b);
  // Both bodies wait on the gate; both values were taken before the dispatch returned.
  EXPECT_EQ(g_accepted, 2);
  EXPECT_EQ(first->count() + second->count(), 0);
  gate.set_value();
  EXPECT_EQ(first->wait(), json({{"ok", {{"order", 1}, {"text", "a"}, {"taken_here", true}}}}));
  EXPECT_EQ(second->wait(), json({{"ok", {{"order", 2}, {"text", "b"}, {"taken_here", true}}}}));
  g_accepted_gate = {};

  auto now = std::make_shared<AnswerBox>();
  InvokeRequest c{"accepted_now", json{{"text", "c"}}, now};
  sync_row.run(app, c);
  // The sync row takes the third value, on the test thread as well.
  EXPECT_EQ(now->wait(), json({{"ok", {{"order", 3}, {"text", "c"}, {"taken_here", true}}}}));
  // An argument error answers as usual; the value taken is dropped.
  auto refused = std::make_shared<AnswerBox>();
  InvokeRequest d{"accepted", json{{"text", 1}}, refused};
  async_row.run(app, d);
  EXPECT_EQ(refused->wait(),
            json({{"err", "invalid args `text` for command `accepted`: invalid type: integer `1`, expected a string"}}));
  // The count reaches 4 even though call d was refused, so take runs for a call whose argument
  // reading fails.
  EXPECT_EQ(g_accepted, 4);
}

// ---- The table the modules make ----

Status nothing() { return {}; }

// Builds a module under the given name with one no-op sync row per command name. The other two
// fields are left empty.
Module module_with(std::string_view name, std::vector<std::string_view> commands) {
  Module module{name, {}, {}};
  for (std::string_view command : commands) module.commands.push_back(sync_command(command, nothing));
  return module;
}

std::vector<std::string> names_of(const CommandTable& table) {
  std::vector<std::string> names;
  for (const Command& row : table.rows()) names.emplace_back(row.name);
  return names;
}

// The rows follow command_order regardless of module order. For example, update_model comes from
// the module given second yet sits at index 4, after save_profile from the first. find returns the
// address of the row inside rows().
TEST(CommandTable, RowsFollowTheFixedOrderWhateverTheModuleOrder) {
  auto table = CommandTable::assemble({module_with("b", {"save_profile", "open_url", "get_model_tier_state"}),
                                       module_with("a", {"update_model", "generate", "load_profile"})});
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(names_of(*table), (std::vector<std::string>{"generate", "open_url", "load_profile", "save_profile",
                                                        "update_model", "get_model_tier_state"}));
  EXPECT_EQ(table->find("generate"), &table->rows()[0]);
  EXPECT_EQ(table->find("update_model"), &table->rows()[4]);
  EXPECT_EQ(table->find("reload_model"), nullptr);  // in the fixed order, but no module gives it
}

// The error names the later module, the one whose entry repeats a name already given.
TEST(CommandTable, ANameGivenTwiceOrWithoutAPlaceFailsTheAssembly) {
  auto twice = CommandTable::assemble({module_with("shell", {"open_url"}), module_with("other", {"open_url"})});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "command open_url of module other is given twice");
  // The switch has no case for nine bytes: such a row could never be matched.
  auto unplaced = CommandTable::assemble({module_with("shell", {"open_url", "open_file"})});
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error(), "command open_file of module shell has no place in the dispatcher's fixed order");
}

// A non-empty order, each name once, with lengths never decreasing from one entry to the next.
TEST(CommandTable, FixedOrderIsByLengthAndEveryNameOnce) {
  const auto order = command_order();
  ASSERT_FALSE(order.empty());
  std::set<std::string_view> seen;
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_TRUE(seen.insert(order[i]).second) << order[i];
    if (i > 0) EXPECT_LE(order[i - 1].size(), order[i].size()) << order[i];
  }
}

// The expected list is command_order filtered to names that modules give exactly once. The size
// check then shows no module command was dropped or duplicated, and the last loop shows find
// returns each row's own address.
TEST(CommandTable, TheProgramsTableHasEveryModuleCommandInTheFixedOrder) {
  const CommandTable& table = app_command_table();
  std::vector<std::string> from_modules;
  for (const Module& module : app_modules())
    for (const Command& command : module.commands) from_modules.emplace_back(command.name);
  std::vector<std::string> expected;
  for (std::string_view name : command_order())
    if (std::count(from_modules.begin(), from_modules.end(), name) == 1) expected.emplace_back(name);
  EXPECT_EQ(names_of(table), expected);
  EXPECT_EQ(names_of(table).size(), from_modules.size());
  for (const Command& row : table.rows()) EXPECT_EQ(table.find(row.name), &row) << row.name;
}

// Every other spelling of a command name: letter case, blanks, prefixes, extensions.
std::vector<std::string> near_misses(std::string_view name) {
  // Reads capital[0] and drops one character for the prefix, so it assumes a non-empty name.
  std::string upper(name), capital(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  return {upper,
          capital,
          std::string(name) + " ",
          " " + std::string(name),
          std::string(name.substr(0, name.size() - 1)),
          std::string(name) + "_",
          std::string(name) + std::string(1, '\0')};
}

// Every near miss of every real name misses, and so does a run of 'x' at each length from 0 to 40.
TEST(CommandTable, OnlyTheWholeNameMatches) {
  const CommandTable& table = app_command_table();
  for (const Command& row : table.rows())
    for (const std::string& miss : near_misses(row.name)) EXPECT_EQ(table.find(miss), nullptr) << miss;
  for (size_t length = 0; length <= 40; ++length) EXPECT_EQ(table.find(std::string(length, 'x')), nullptr);
}

// ---- The dispatcher through the headless driver ----

class Dispatcher : public ::testing::Test {
 protected:
  // The driver's home directory; the argument-error test later checks files under it.
  TempDir home;
  // Nothing listens there, so the start-up load fails fast and nothing is downloaded.
  Headless driver{home.path, {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"}};
};

TEST_F(Dispatcher, NamesOutsideTheTableAreNotFound) {
  // Wrong letter case, a trailing blank, prefixes and extensions of real names, in every length.
  std::vector<std::string> names = {"", "open_ur", "open_urL", "Generate", "open_url_", "load_prof", "preload_tt",
                                    "PRELOAD_TTS", "Load_Profile", "load_profile ", "LOAD_SETTINGS",
                                    "load_settings_", "load_settings__", "GET_MODEL_STATUS", "get_model_status ",
                                    "OPEN_EXTERNAL_URL", "load_conversation", "load_conversations_",
                                    "Save_Conversations", "GET_MODEL_TIER_STATE", "get_model_tier_state_"};
  // Near misses containing a NUL are left out here; the table-level test above covers them.
  for (const Command& row : app_command_table().rows())
    for (std::string miss : near_misses(row.name))
      if (miss.find('\0') == std::string::npos) names.push_back(miss);
  for (const std::string& name : names) {
    json answer = driver.call(name);
    // The answer echoes the request id, which is dropped so only the outcome is compared.
    answer.erase("id");
    EXPECT_EQ(answer, json({{"err", "Command " + name + " not found"}})) << name;
  }
}

TEST_F(Dispatcher, EveryCommandOfTheTableIsRecognised) {
  // What some commands answer to an empty payload; every other command only has to be recognised
  // (an answer or an argument error, never "not found").
  const std::string refused = "URL не разрешён";
  // Answers to an empty object payload. The load commands answer ok "" in a fresh home, and
  // commands that need a key answer the missing-key error.
  const std::map<std::string, json> answers = {
      {"open_url", {{"err", "invalid args `url` for command `open_url`: command open_url missing required key url"}}},
      {"load_profile", {{"ok", ""}}},
      {"load_settings", {{"ok", ""}}},
      {"load_conversations", {{"ok", ""}}},
      {"save_profile",
       {{"err", "invalid args `data` for command `save_profile`: command save_profile missing required key data"}}},
      {"get_model_update", {{"ok", nullptr}}},
  };
  for (const Command& row : app_command_table().rows()) {
    const std::string name(row.name);
    // This call passes an explicit 60-second limit; the other calls here use the driver's default.
    json answer = driver.call(name, json::object(), std::chrono::seconds(60));
    answer.erase("id");
    EXPECT_NE(answer, json({{"err", "Command " + name + " not found"}})) << name;
    EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << name << " " << answer;
    if (auto known = answers.find(name); known != answers.end()) EXPECT_EQ(answer, known->second) << name;
    // Answers that depend on the machine and the model job: only a success is expected.
    if (name == "get_model_status" || name == "get_model_tier_state") EXPECT_TRUE(answer.contains("ok")) << answer;
  }
  // The answers of the commands that take a value, as the page sees them.
  const struct {
    const char* cmd;
    json args;
    json answer;
  } cases[] = {
      {"open_url", {{"url", "ftp://x/"}}, {{"err", refused}}},
      {"save_profile", {{"data", "p"}}, {{"ok", nullptr}}},
      {"save_settings", {{"data", "s"}}, {{"ok", nullptr}}},
      {"open_external_url", {{"url", "ftp://x/"}}, {{"err", refused}}},
      {"synthesize_speech", {{"text", "**"}}, {{"err", "нет текста для озвучки"}}},
      {"save_conversations", {{"data", "c"}}, {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    json answer = driver.call(c.cmd, c.args);
    answer.erase("id");
    EXPECT_EQ(answer, c.answer) << c.cmd;
  }
}

// save_profile stores "kept" despite the extra and null keys. load_profile ignores the arguments
// it was given, and open_url refuses a file URL whatever the extra data holds.
TEST_F(Dispatcher, ExtraKeysAreIgnored) {
  driver.call("save_profile", {{"data", "kept"}, {"extra", 5}, {"url", nullptr}});
  EXPECT_EQ(driver.call("load_profile", {{"data", 5}, {"x", {1, 2}}})["ok"], "kept");
  EXPECT_EQ(driver.call("open_url", {{"url", "file:///etc"}, {"data", 1}})["err"], "URL не разрешён");
}

// The lines are sent raw so a request can omit args, pass an array or carry a bytes field, which
// driver.call would not build.
TEST_F(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndWhatWasFound) {
  struct Case {
    std::string line;  // without the id
    std::string error;
  } cases[] = {
      {R"("cmd":"open_url","args":{})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {R"("cmd":"open_external_url")",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {R"("cmd":"open_external_url","args":{"url":null})",
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
      {R"("cmd":"save_profile","args":{"data":5})",
       "invalid args `data` for command `save_profile`: invalid type: integer `5`, expected a string"},
      {R"("cmd":"save_profile","args":["x"])",
       "invalid args `data` for command `save_profile`: command save_profile missing required key data"},
      {R"("cmd":"save_settings","args":{"data":1.5})",
       "invalid args `data` for command `save_settings`: invalid type: floating point `1.5`, expected a string"},
      {R"("cmd":"save_settings","args":{"data":true})",
       "invalid args `data` for command `save_settings`: invalid type: boolean `true`, expected a string"},
      {R"("cmd":"save_conversations","args":{"data":[]})",
       "invalid args `data` for command `save_conversations`: invalid type: sequence, expected a string"},
      {R"("cmd":"save_conversations","args":{"data":{}})",
       "invalid args `data` for command `save_conversations`: invalid type: map, expected a string"},
      {R"("cmd":"save_profile","bytes":"e30=")",
       "invalid args `data` for command `save_profile`: command save_profile expected a value for key data but the "
       "IPC call used a bytes payload"},
      {R"("cmd":"open_url","bytes":"")",
       "invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC call "
       "used a bytes payload"},
  };
  // Each line gets its own increasing id, and wait_answer picks the answer carrying that id.
  int id = 9000;
  for (const auto& c : cases) {
    driver.send_raw("{\"id\":" + std::to_string(++id) + "," + c.line + "}");
    EXPECT_EQ(driver.wait_answer(id), json({{"id", id}, {"err", c.error}})) << c.line;
  }
  // None of the rejected saves touched the disk.
  for (const char* file : {"profile.json", "settings.json", "conversations.json", "profile.json.tmp"})
    EXPECT_FALSE(std::filesystem::exists(home.path / "ru.quorvex.local" / file)) << file;
}

// Saves "s" first, so load_settings has known content to answer with.
TEST_F(Dispatcher, CommandsWithoutArgumentsTakeAnyPayload) {
  driver.call("save_settings", {{"data", "s"}});
  int id = 9100;
  for (const char* line : {R"("cmd":"load_settings")", R"("cmd":"load_settings","args":null)",
                           R"("cmd":"load_settings","args":[1])", R"("cmd":"load_settings","bytes":"AAE=")"}) {
    driver.send_raw("{\"id\":" + std::to_string(++id) + "," + line + "}");
    EXPECT_EQ(driver.wait_answer(id), json({{"id", id}, {"ok", "s"}})) << line;
  }
}

}  // namespace
}  // namespace vestrion
