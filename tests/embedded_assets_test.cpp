/*
 * Checks the asset store built from the fixture folder against that folder on disk. It covers
 * exact listing and contents, strict exact-path lookup, independent buffers per get, shared stored
 * bytes for equal contents, SHA-256 script digests, and serve_request's fallback order and content
 * types. It also covers a store built from an empty table, and the embed-assets generator's
 * repeatable output. One store, built once in fixture_store, is shared by every fixture test, so
 * no test may change what it holds. fixture_files reads the folder into a byte-ordered map, and
 * most tests use that map as the expected answer.
 */
#include "shell/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace vestrion::generated {
// Built from tests/fixtures/assets by cmake/assets.cmake.
extern const EmbeddedTable test_assets;
}  // namespace vestrion::generated

namespace vestrion {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Resolved from the VESTRION_SOURCE_DIR macro, so the tests find the fixtures whatever the working
// directory is.
const fs::path kFixtureDir = fs::path(VESTRION_SOURCE_DIR) / "tests/fixtures/assets";

// Streams the whole file through rdbuf in binary mode, so bytes such as "\r\n" or NUL come back
// unchanged.
Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

// What the store should hold, read straight from the folder it was built from.
std::map<std::string, Bytes> fixture_files() {
  // Keys are "/" plus the relative path in generic form with forward slashes, the same form the
  // store uses; std::map orders them by byte, which the listing comparison below relies on.
  std::map<std::string, Bytes> files;
  for (const auto& item : fs::recursive_directory_iterator(kFixtureDir)) {
    // Only regular files count; directories themselves never become keys.
    if (item.is_regular_file()) {
      files["/" + fs::relative(item.path(), kFixtureDir).generic_string()] = read_bytes(item.path());
    }
  }
  return files;
}

const EmbeddedAssets& fixture_store() {
  // A function-local static is built on first use from the generated table and then shared by
  // every test in this file.
  static const EmbeddedAssets store(generated::test_assets);
  return store;
}

TEST(EmbeddedAssetsTest, HoldsExactlyTheFolderFiles) {
  const auto files = fixture_files();
  // Guards against an empty or misplaced fixture folder, which would make every later loop pass
  // trivially.
  ASSERT_GE(files.size(), 10u);

  std::vector<std::string> listed;
  for (const EmbeddedFile& file : fixture_store().list()) listed.emplace_back(file.path);
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : files) expected.push_back(path);
  // Comparing whole vectors checks order and count together: list must give the same paths, in the
  // same byte order, with nothing extra or missing.
  EXPECT_EQ(listed, expected);

  for (const auto& [path, bytes] : files) {
    const auto got = fixture_store().get(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
}

TEST(EmbeddedAssetsTest, GetFindsOnlyTheExactPath) {
  // None of these is a stored path: empty, the root, no leading "/", changed case, a cut
  // extension, a trailing "/" or space, a directory, or the percent-escaped form of a stored name.
  // So get does no normalising or decoding; serve_request does that.
  for (std::string_view path : {"", "/", "index.html", "/Index.html", "/index.htm",
                                "/index.html/", "/index.html ", "/docs", "/_not-found",
                                "/%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.txt"}) {
    EXPECT_FALSE(fixture_store().get(path).has_value()) << '"' << path << '"';
  }
  // Every one-byte change, and one byte more or less: many of these land on the slot of a path
  // of the same length, so only a full comparison of the bytes rejects them.
  const auto files = fixture_files();
  for (const auto& [path, bytes] : files) {
    // One byte more and one byte less than the real path.
    std::vector<std::string> near_misses = {path + "x", path.substr(0, path.size() - 1)};
    // Starts at 1 so the leading "/" stays; each later byte is replaced by an ASCII letter, an
    // underscore, and a non-ASCII byte.
    for (size_t i = 1; i < path.size(); ++i) {
      for (char c : {'x', '_', '\xd0'}) {
        std::string changed = path;
        changed[i] = c;
        near_misses.push_back(changed);
      }
    }
    for (const std::string& miss : near_misses) {
      // A variant that is itself a fixture path, such as one name differing from another in one
      // byte, must be found, so it is skipped.
      if (!files.contains(miss)) {
        EXPECT_FALSE(fixture_store().get(miss).has_value()) << miss;
      }
    }
  }
}

TEST(EmbeddedAssetsTest, EveryGetDecompressesIntoAFreshBuffer) {
  auto first = fixture_store().get("/index.html");
  ASSERT_TRUE(first.has_value());
  // Copies the bytes before changing them, so the comparison below does not look at the changed
  // buffer.
  const Bytes original = *first;
  (*first)[0] ^= 0xff;
  // Passes only if the second get returns bytes untouched by the change to the first result.
  EXPECT_EQ(fixture_store().get("/index.html"), original);
}

TEST(EmbeddedAssetsTest, PathsShareStoredBytesExactlyWhenContentsAreEqual) {
  const auto files = fixture_files();
  std::map<std::string, std::span<const uint8_t>> stored;
  // file.stored is a span over the store's stored bytes, so equal data pointers mean two paths
  // share one stored copy.
  for (const EmbeddedFile& file : fixture_store().list()) stored[std::string(file.path)] = file.stored;

  // The fixture's two shared pairs, so this test cannot pass vacuously.
  EXPECT_EQ(stored["/404.html"].data(), stored["/_not-found.html"].data());
  EXPECT_EQ(stored["/__next._index.txt"].data(), stored["/_not-found/__next._index.txt"].data());

  // Each unordered pair is checked once (a < b skips self and mirror pairs): pointers must be
  // equal exactly when the contents are, so equal contents are always shared and different
  // contents never are.
  for (const auto& [a, a_bytes] : files) {
    for (const auto& [b, b_bytes] : files) {
      if (a >= b) continue;
      EXPECT_EQ(stored[a].data() == stored[b].data(), a_bytes == b_bytes) << a << " / " << b;
    }
  }
}

TEST(EmbeddedAssetsTest, ScriptDigestsAreTheScriptsSha256InPathByteOrder) {
  std::vector<std::string> scripts;  // std::map keeps byte order
  for (const auto& [path, bytes] : fixture_files()) {
    if (path.ends_with(".js")) scripts.push_back(path);
  }
  ASSERT_EQ(scripts.size(), 3u);  // "Zeta.js" before "alpha.js": byte order, not alphabetical

  // One digest per script is expected for /index.html, in the same byte order as the map.
  const auto digests = fixture_store().digests_for_page("/index.html");
  ASSERT_EQ(digests.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string& digest = digests[i];
    SCOPED_TRACE(scripts[i] + " " + digest);
    // 53 characters: a quote, "sha256-" (7), 44 base64 characters for 32 bytes (11 groups of 4,
    // one "=" pad), and a closing quote.
    ASSERT_EQ(digest.size(), 1 + 7 + 44 + 1);
    ASSERT_EQ(digest.substr(0, 8), "'sha256-");
    ASSERT_EQ(digest.back(), '\'');

    uint8_t decoded[33];
    // EVP_DecodeBlock does not drop padding, so 44 characters give 3 * 11 = 33 bytes, the last one
    // from the "="; only the first 32 are compared.
    ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const uint8_t*>(digest.data() + 8), 44), 33);
    // Hashes the bytes the store serves, so the digest must match the embedded content.
    const Bytes script = *fixture_store().get(scripts[i]);
    uint8_t expected[SHA256_DIGEST_LENGTH];
    SHA256(script.data(), script.size(), expected);
    EXPECT_EQ(Bytes(decoded, decoded + 32), Bytes(expected, expected + 32));
  }
}

TEST(ServeRequestTest, AnswersInTheShellsLookupOrder) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // Together the cases fix the lookup rules. "" and "/" give the index, and a trailing "/" is
  // dropped. A name is tried as is, with ".html", and with "/index.html". Lookup is
  // case-sensitive. "%" is decoded only before two hex digits, in either case. Anything unmatched
  // falls back to /index.html.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/_not-found/", "/_not-found.html"},
      {"/_not-found", "/_not-found.html"},
      {"/_not-found/__next._index.txt", "/_not-found/__next._index.txt"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/no/such/route", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.txt", "/отчёт 2024.txt"},
      {"/100%25A%25zB.txt", "/100%A%zB.txt"},
      {"/100%A%zB.txt", "/100%A%zB.txt"},  // neither "%A%" nor "%zB" is an escape: kept as written
      {"/%5f%6Eot-found", "/_not-found.html"},
      // The trailing "/" is dropped before decoding, so an encoded one stays and matches nothing.
      {"/_not-found%2F", "/index.html"},
      {"/empty.txt", "/empty.txt"},
  };
  const auto files = fixture_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request \"") + std::string(c.request) + "\"");
    const auto served = serve_request(fixture_store(), c.request);
    // Every case gets an answer because the index fallback exists in this fixture.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    // The served bytes must equal the file on disk under the served path, not under the request.
    EXPECT_EQ(served->bytes, files.at(std::string(c.served)));
  }
}

TEST(ServeRequestTest, ContentTypeFollowsTheServedFile) {
  // The type comes from the file actually served: "/" and "/_not-found" both resolve to .html
  // files.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/_not-found", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/100%25A%25zB.txt", "text/plain; charset=utf-8"},
      {"/icon.png", "image/png"},
  };
  for (const auto& [request, type] : cases) {
    EXPECT_EQ(serve_request(fixture_store(), request)->content_type, type) << request;
  }
}

// Only the last extension counts, compared without case. No extension, a dot in a directory name
// only, or an unknown last extension such as ".map" all give application/octet-stream.
TEST(ServeRequestTest, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/font.woff2", "font/woff2"},
      {"/a/font.woff", "font/woff"},
      {"/m.wasm", "application/wasm"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/PAGE.HTML", "text/html; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
      {"/v1.2/LICENSE", "application/octet-stream"},
      {"/archive.js.map", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ServeRequestTest, NothingWhenEvenTheIndexIsMissing) {
  // A value-initialised table with no entries.
  const EmbeddedTable empty{};
  const EmbeddedAssets store(empty);
  EXPECT_FALSE(store.get("/index.html").has_value());
  EXPECT_TRUE(store.list().empty());
  // With no index to fall back on, serve_request gives no answer at all rather than an empty body.
  EXPECT_FALSE(serve_request(store, "/").has_value());
}

TEST(EmbeddedAssetsTest, ProgramStoreHasTheApplicationPage) {
  // The program's own store, not the fixture table.
  const auto served = serve_request(EmbeddedAssets::instance(), "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_FALSE(served->bytes.empty());
}

// The generator must settle on a table for a large folder, and give the same output every time,
// with nothing else left beside it.
TEST(EmbedAssetsToolTest, ManyPathsGiveTheSameOutputTwice) {
  // The process id keeps parallel runs apart; remove_all clears anything left by an earlier run.
  const fs::path dir = fs::temp_directory_path() / ("embed-assets-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // 1500 files spread over seven folders. Contents repeat every 1000, so i and i + 1000 hold equal
  // bytes: 5 and 1005 both hold "файл 5\n", under /5/5.txt and /4/1005.txt.
  for (int i = 0; i < 1500; ++i) {
    const fs::path file = dir / "in" / std::to_string(i % 7) / (std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "файл " << i % 1000 << "\n";
  }
  // A file that links elsewhere is stored under its own place in the folder.
  std::ofstream(dir / "outside.txt") << "linked";
  // The link sits inside the input folder and points to a file outside it.
  fs::create_symlink(dir / "outside.txt", dir / "in" / "3" / "link.txt");
  const fs::path tool = fs::path(VESTRION_BUILD_DIR) / "embed-assets";
  std::vector<Bytes> outputs;
  for (int run = 0; run < 2; ++run) {
    // Single quotes keep each argument whole for the shell that std::system runs. The arguments
    // are the input folder, the source output, the binary output and the table name.
    const std::string command = "'" + tool.string() + "' '" + (dir / "in").string() + "' '" +
                                (dir / "t.cpp").string() + "' '" + (dir / "t.bin").string() +
                                "' many_files";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    outputs.push_back(read_bytes(dir / "t.cpp"));
    outputs.push_back(read_bytes(dir / "t.bin"));
  }
  // Entries 0 and 2 are the two runs' source files, and 1 and 3 their binary files.
  EXPECT_EQ(outputs[0], outputs[2]);
  EXPECT_EQ(outputs[1], outputs[3]);
  const std::string source(outputs[0].begin(), outputs[0].end());
  // The link is stored under its own path, "/3/link.txt", which is 11 bytes long, and the target's
  // name never appears in the output.
  EXPECT_NE(source.find("std::string_view(\"/3/link.txt\", 11)"), std::string::npos);
  EXPECT_EQ(source.find("outside"), std::string::npos);
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(dir)) left.insert(item.path().filename().string());
  // Only the input, the linked file and the two outputs may remain, so the tool leaves no
  // temporary files behind.
  EXPECT_EQ(left, (std::set<std::string>{"in", "outside.txt", "t.bin", "t.cpp"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vestrion
