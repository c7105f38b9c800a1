#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/dispatcher.h"
#include "app/modules.h"
#include "app/setup_app.h"
#include "base/folder_lock.h"
#include "base/os_error.h"

namespace vestrion {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  ContextBuilder build;
  std::optional<AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = job->build();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// The context is built on a thread of its own because building it may need a deep stack; the main
// thread only waits, so the context exists strictly before anything else happens.
AppContext build_context_on_big_stack(ContextBuilder build) {
  ContextJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
    std::exit(kStartupFailureExitCode);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(kStartupFailureExitCode);
  }
  return std::move(*job.context);
}

// The lock on the data folder; an empty descriptor when there is no folder to claim (none can be
// made there). A folder held
// by another process ends this one with second_start's code, one that cannot be claimed with
// refuse's.
ScopedFd claim_data_folder(const AppContext& context, Env& env, SecondStart second_start, LockRefusal refuse) {
  auto folder = default_base_dir(env, BaseDir::AppLocalData, context.config.identifier);
  if (!folder) return ScopedFd();  // nothing can be stored either; the documents say so
  auto lock = lock_folder(*folder, kInstanceLockName);
  std::error_code ec;
  if (!lock && !std::filesystem::is_directory(*folder, ec)) {
    // No folder can be made there: nothing can be stored either, so no second copy could damage
    // anything; every document command reports its own failure.
    std::fprintf(stderr, "the data folder is not claimed for this run: %s\n", lock.error().c_str());
    return ScopedFd();
  }
  if (!lock) {
    int code = 1;
    if (refuse) {
      code = refuse(context, *folder, lock.error());
    } else {
      std::fprintf(stderr, "the data folder cannot be claimed for this run: %s\n", lock.error().c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  if (lock->outcome == FolderLock::Outcome::HeldByAnother) {
    ScopedFd claimed;
    const auto claim = [&] {
      auto again = lock_folder(*folder, kInstanceLockName);
      if (!again || again->outcome != FolderLock::Outcome::Taken) return false;
      claimed = std::move(again->fd);
      return true;
    };
    const std::optional<int> code = second_start(context, *folder, claim);
    if (!code && claimed.get() >= 0) return claimed;
    std::fflush(stdout);
    std::fflush(stderr);
    // A toolkit the second start used may have threads; no exit handler runs beside them.
    _exit(code.value_or(1));
  }
  return std::move(lock->fd);
}

}  // namespace

void run(ShellFactory make_shell, SecondStart second_start, std::shared_ptr<Env> env, ContextBuilder build_context,
         LockRefusal refuse) {
  // Still the only thread: the environment may be written safely only now.
  prepare_process();
  AppHooks hooks{setup_app, dispatch_command, on_run_event};
  AppContext context = build_context_on_big_stack(build_context);
  // A command table that the modules cannot make ends the start here, before any window exists.
  (void)app_command_table();
  // Two processes on one folder overwrite each other's downloads and documents, so the folder is
  // claimed before anything in it is touched. The claim is never given up: run does not return,
  // and the kernel drops the lock however the process ends.
  const ScopedFd claim = claim_data_folder(context, *env, second_start, refuse);
  auto shell = make_shell(std::move(context), hooks, std::move(env));
  if (!shell) {
    std::fprintf(stderr, "error while building the application: %s\n", shell.error().c_str());
    std::exit(kStartupFailureExitCode);
  }
  std::unique_ptr<RunnableShell> app = std::move(*shell);
  app->run_event_loop();
  __builtin_unreachable();  // a virtual call does not carry the noreturn promise
}

void on_run_event(Shell& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::ExitRequested:
    case RunEventKind::WindowCloseRequested:
      // No orderly shut-down: running jobs are cut off and nothing is flushed. Stored documents are
      // safe because their saves run on this thread and finish before a close is handled.
      _exit(0);
    default:
      return;
  }
}

}  // namespace vestrion
