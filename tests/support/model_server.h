// A model server on loopback for tests: scripts/serve-models run as a child process on a free
// port, serving the files of one folder, with faults on demand per request path.
// Not thread-safe: drive one instance from one thread (the downloads it serves may run anywhere).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vestrion::test {

// One fault, applied to every GET of its path until cleared. The bodies are the folder's files.
struct ServerFault {
  static ServerFault status(int code);                   // an empty answer with this status
  static ServerFault redirects(int count);               // count 302 hops, then the file
  static ServerFault cut_at(std::uint64_t bytes);        // full Content-Length, connection closed
  static ServerFault chunked();                          // no Content-Length, chunked encoding
  static ServerFault close_delimited();                  // no Content-Length, ends by closing
  static ServerFault stall_at(std::uint64_t bytes, double seconds);  // pause inside the body
  static ServerFault no_response(double seconds);        // accept, send nothing for a while
  static ServerFault slow(std::uint64_t piece, double interval);  // steady trickle
  // A fixed text with status 200 instead of the file (a captive portal's page), with its
  // Content-Length or ended by closing. Set for the path "*" it answers every path.
  static ServerFault page(const std::string& body, bool with_length);
  // The file with another status than 200 and its Content-Length.
  static ServerFault file_status(int code);
  // The file, then spaces up to total bytes, made as they are sent (nothing that size on disk);
  // chunked without a Content-Length, or with the length of the whole.
  static ServerFault padded_to(std::uint64_t total, bool chunked = false);

  std::string json;  // the control request's body
};

class ModelServer {
 public:
  ModelServer() = default;
  ~ModelServer();  // stops the server
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Starts serving dir (created when missing) and waits until the server answers. Fails the
  // current test (gtest ASSERT) when it cannot start.
  void start(const std::filesystem::path& dir);
  void stop();

  // "http://127.0.0.1:PORT/"
  std::string base_url() const;
  std::string url(const std::string& file_name) const { return base_url() + file_name; }
  const std::filesystem::path& dir() const { return dir_; }

  // path as requested, e.g. "/model-s.gguf"; "*" for every path without a fault of its own.
  void set_fault(const std::string& path, const ServerFault& fault);
  void clear_faults();
  // GET requests received for path since start (faulted ones and redirect hops included).
  int request_count(const std::string& path);
  // Writes dir/model-manifest.json for the model files in dir, with their SHA-256 digests.
  void write_manifest();

 private:
  std::string control(const std::string& what, const std::string& body);

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vestrion::test
