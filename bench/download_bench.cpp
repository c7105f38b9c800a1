// download_bench [SIZE_MIB] [FOLDER]: a verified download of one file (1024 MiB by default) from
// scripts/serve-models on loopback, beside `curl -o` followed by `sha256sum` on the same file in
// the same run. Prints both times and their ratio. The file and the copies are removed at the end.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "models/download.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string tmpl = (parent / "download-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::cerr << "cannot make a folder under " << parent << "\n";
    return 1;
  }
  const fs::path root = tmpl;
  int rc = 0;
  {
    fs::create_directories(root / "srv");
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
    const std::string quoted_copy = "'" + (root / "curl-copy.bin").string() + "'";

    // The baseline first reads the file once, so both runs start with it in the page cache.
    auto start = Clock::now();
    const std::string baseline_cmd =
        "curl -sS --noproxy '*' -o " + quoted_copy + " '" + url + "' && sha256sum " + quoted_copy;
    FILE* pipe = popen(baseline_cmd.c_str(), "r");
    char line[256] = {};
    const bool got_line = pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr;
    const int baseline_status = pipe != nullptr ? pclose(pipe) : -1;
    const double baseline = seconds_since(start);
    const std::string expected = got_line ? std::string(line, 64) : "";
    if (baseline_status != 0 || expected.size() != 64) {
      std::cerr << "baseline failed\n";
      rc = 1;
    } else {
      fs::remove(root / "curl-copy.bin");
      fs::create_directories(root / "out");
      start = Clock::now();
      const auto got =
          vestrion::run_verified_download(url, root / "out" / "model.gguf", expected,
                                          vestrion::chat_model_download_variant(nullptr));
      const double ours = seconds_since(start);
      if (!got.ok()) {
        std::cerr << "verified download failed: " << got.error() << "\n";
        rc = 1;
      } else {
        std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
        std::printf("verified download (stream + SHA-256 + fsync + rename): %.2f s\n", ours);
        std::printf("curl -o + sha256sum:                                  %.2f s\n", baseline);
        std::printf("ratio (ours / baseline): %.2f\n", ours / baseline);
      }
    }
  }
  fs::remove_all(root);
  return rc;
}
