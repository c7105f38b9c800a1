// Whatever still ends the process inside ggml, the program starts no debugger for a backtrace and
// llama.cpp's diagnostics stay off stdout (the headless driver's stdout is its JSON protocol).
#include "models/llama_diagnostics.h"

#include <fcntl.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <llama.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "models/gpu_device.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Outcome {
  int signal = 0;
  bool debugger_started = false;
  std::string out;
  std::string err;
};

// Fails a ggml assertion in a child whose PATH starts with a folder holding a stand-in "gdb" and
// "lldb" that only leave a mark.
Outcome fail_assertion_in_child(bool configured) {
  TempDir tmp;
  const fs::path bin = tmp.path / "bin";
  const fs::path mark = tmp.path / "debugger-started";
  for (const char* debugger : {"gdb", "lldb"}) {
    write_file(bin / debugger, "#!/bin/sh\n: > '" + mark.string() + "'\n");
    fs::permissions(bin / debugger, fs::perms::owner_all);
  }
  const fs::path out = tmp.path / "stdout";
  const fs::path err = tmp.path / "stderr";

  const pid_t pid = fork();
  if (pid == 0) {
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    unsetenv("GGML_NO_BACKTRACE");
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    if (configured) configure_llama_diagnostics();
    (void)load_backend_modules();
    // A load that fails cleanly, to see where llama.cpp's diagnostics go.
    llama_model_load_from_file((tmp.path / "absent.gguf").c_str(), llama_model_default_params());
    GGML_ASSERT(!"failed by the test");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.debugger_started = fs::exists(mark);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

TEST(LlamaDiagnostics, AFailedAssertionStartsNoDebuggerAndLeavesStdoutAlone) {
  const Outcome configured = fail_assertion_in_child(true);
  EXPECT_EQ(configured.signal, SIGABRT);
  EXPECT_FALSE(configured.debugger_started);
  EXPECT_EQ(configured.out, "");
  EXPECT_NE(configured.err.find("absent.gguf"), std::string::npos) << configured.err;
  // Errors only: the load's information lines (the backends it loaded, the file it looks for) stay out.
  EXPECT_EQ(configured.err.find("loaded"), std::string::npos) << configured.err;

  // Without it ggml does start one: the stand-in is seen; and llama.cpp's own logger says it all.
  const Outcome plain = fail_assertion_in_child(false);
  EXPECT_EQ(plain.signal, SIGABRT);
  EXPECT_TRUE(plain.debugger_started);
  EXPECT_NE(plain.err.find("loaded"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace vestrion
