// download_bench [--quick] [SIZE_MIB] [ROUNDS] [FOLDER]: the verified download of one file (1024
// MiB by default, 256 MiB with --quick) from scripts/serve-models on loopback, against the same work done by standard tools in
// the same run: `curl -o FILE`, then `openssl dgst -sha256 FILE` (which uses the CPU's SHA
// instructions, as our digest does), then `sync FILE` (the copy made durable, as ours is before
// its rename). Each round runs both, in alternating order (5 rounds by default, 3 with --quick), each starting
// from a synced file system with the served file in the page cache. Prints every round, the
// median ratio ours / baseline beside its target, the load average, and the peak memory of the
// process, which must not grow with the file size. The files are removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench_result.h"
#include "net/download.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 0.8;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_test_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return static_cast<bool>(out);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Nothing dirty left by the previous run (or by anyone else on this file system) to be flushed
// during the next one.
void settle(const fs::path& folder) {
  vestrion::ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::syncfs(fd.get());
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Server {
  pid_t pid = -1;
  int port = 0;

  bool start(const fs::path& dir, const fs::path& port_file) {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script = std::string(VESTRION_SOURCE_DIR) + "/scripts/serve-models";
    std::vector<std::string> args = {python, script, dir.string(), "0", "--port-file", port_file.string(),
                                     "--no-manifest", "--parent-pid", std::to_string(getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return false;
    }
    for (int i = 0; i < 1000 && port == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return port != 0;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// curl -o, openssl dgst -sha256, sync: the digest it printed, or "" when a step failed.
std::string run_baseline(const std::string& url, const fs::path& copy) {
  const std::string cmd = "curl -sS --noproxy '*' -o " + quoted(copy) + " '" + url +
                          "' && openssl dgst -sha256 -r " + quoted(copy) + " && sync " +
                          quoted(copy);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool got_line = fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!got_line || status != 0) return "";
  return std::string(line, strnlen(line, 64));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vestrion::bench::take_quick_flag(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : quick ? 256 : 1024;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : quick ? 3 : 5;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  std::string tmpl = (parent / "download-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::cerr << "cannot make a folder under " << parent << "\n";
    return 1;
  }
  const fs::path root = tmpl;
  int rc = 0;
  {
    fs::create_directories(root / "srv");
    fs::create_directories(root / "out");
    std::cout << "writing a " << mib << " MiB file...\n" << std::flush;
    if (!write_test_file(root / "srv" / "model.bin", mib << 20)) {
      std::cerr << "cannot write the test file\n";
      fs::remove_all(root);
      return 1;
    }
    Server server;
    if (!server.start(root / "srv", root / "port")) {
      std::cerr << "serve-models did not start\n";
      fs::remove_all(root);
      return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/model.bin";
    const fs::path copy = root / "out" / "curl-copy.bin";
    const fs::path dest = root / "out" / "model.gguf";
    const std::string load_before = load_average();

    // A first, untimed baseline run gives the digest that ours then verifies.
    settle(root);
    const std::string expected = run_baseline(url, copy);
    fs::remove(copy);
    if (expected.size() != 64) {
      std::cerr << "baseline failed\n";
      fs::remove_all(root);
      return 1;
    }

    std::vector<double> ours_s, base_s, ratios;
    for (int round = 0; round < rounds && rc == 0; ++round) {
      const bool ours_first = round % 2 == 1;
      double ours = 0, base = 0;
      for (int turn = 0; turn < 2 && rc == 0; ++turn) {
        settle(root);
        const auto start = Clock::now();
        if ((turn == 0) == ours_first) {
          const auto got = vestrion::run_verified_download(
              url, dest, expected, vestrion::chat_model_download_variant(nullptr));
          ours = seconds_since(start);
          if (!got.ok()) {
            std::cerr << "verified download failed: " << got.error() << "\n";
            rc = 1;
          }
          fs::remove(dest);
        } else {
          const std::string digest = run_baseline(url, copy);
          base = seconds_since(start);
          if (digest != expected) {
            std::cerr << "baseline failed or disagreed: " << digest << "\n";
            rc = 1;
          }
          fs::remove(copy);
        }
      }
      if (rc != 0) break;
      ours_s.push_back(ours);
      base_s.push_back(base);
      ratios.push_back(ours / base);
      std::printf("round %d (%s first): ours %.2f s, baseline %.2f s, ratio %.2f\n", round + 1,
                  ours_first ? "ours" : "baseline", ours, base, ours / base);
      std::fflush(stdout);
    }
    if (rc == 0) {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double ratio = median(ratios);
      std::printf("file: %llu MiB, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
      std::printf("verified download (stream + SHA-256 + sync + rename), median: %.2f s\n",
                  median(ours_s));
      std::printf("curl -o + openssl dgst -sha256 + sync FILE, median:           %.2f s\n",
                  median(base_s));
      std::printf("ratio (ours / baseline), median: %.2f   target: <= %.2f   %s\n", ratio,
                  kTargetRatio, ratio <= kTargetRatio ? "met" : "NOT met");
      std::printf("load average before: %s, after: %s\n", load_before.c_str(),
                  load_average().c_str());
      std::printf("peak memory of the bench process: %ld MiB\n", usage.ru_maxrss / 1024);
      vestrion::bench::print_result(
          "download",
          "verified download of " + std::to_string(mib) + " MiB beside curl -o + openssl dgst + sync, median of " +
              std::to_string(rounds),
          {median(ours_s), "s"}, vestrion::bench::Figure{median(base_s), "s"}, "<=" + vestrion::bench::figure_text(kTargetRatio), ratio);
    }
  }
  fs::remove_all(root);
  return rc;
}
