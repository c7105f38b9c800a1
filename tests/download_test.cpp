/*
 * Tests the download path against a local test server: the SHA-256 digest and its comparison, the
 * error texts and part-file names of each variant, then run_verified_download end to end under
 * server faults (chunked or close-delimited bodies, cuts, stalls, slow bodies, redirects,
 * statuses) and file-system faults. Every server test builds on DownloadTest, which serves a fixed
 * pseudo-random blob and knows its digest; fetch makes the destination folder and then runs the
 * download. Failures are checked for their exact text and for leaving neither the destination nor
 * the .part file. keeping_part_as gives the part file a second name so the bytes written before a
 * failure can still be compared. The last tests cover download_file.
 */
#include "net/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "net/part_file_writer.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using test::ModelServer;
using test::ServerFault;

// ---- SHA-256 text and digest comparison ----

struct HashCase {
  // Becomes the suffix of the generated test name.
  const char* name;
  std::string input;
  std::size_t piece;  // fed in pieces of this size
  // Expected digest as 64 lowercase hex characters.
  const char* hex;
};

// Parameterised over kHashCases; each instance hashes one input in its own piece size.
class Sha256Test : public ::testing::TestWithParam<HashCase> {};

// Feeding the input in pieces checks that update carries state across calls, including calls that
// end inside a 64-byte block.
TEST_P(Sha256Test, MatchesKnownDigest) {
  const HashCase& c = GetParam();
  Sha256 running;
  // The last piece is whatever remains: a million bytes in 65536-byte pieces gives 15 full pieces
  // and a last one of 16960. Empty input runs no update at all.
  for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
    running.update(c.input.data() + at, std::min(c.piece, c.input.size() - at));
  }
  EXPECT_EQ(sha256_hex(running), c.hex);
}

// Inputs cover no data, one block, 56 bytes (too long for the length to fit in the same block, so
// padding spills into a second one) and a million bytes.
const HashCase kHashCases[] = {
    {"empty", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million_a_in_pieces", std::string(1000000, 'a'), 65536,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// The name lambda turns each case's name into the test's suffix, e.g.
// Vectors/Sha256Test.MatchesKnownDigest/abc.
INSTANTIATE_TEST_SUITE_P(Vectors, Sha256Test, ::testing::ValuesIn(kHashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The test expects digest_matches(expected, actual) to accept only the same text in either letter
// case: a shorter, longer, padded, empty or one-letter-changed text is refused.
TEST(DigestMatches, ComparesWholeTextIgnoringLetterCase) {
  const std::string d = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = d;
  // Upper-cases every hex letter in place; digits are unchanged by toupper.
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  const std::pair<std::string, bool> cases[] = {
      {d, true},
      {upper, true},
      {d.substr(0, 63), false},
      {d + "0", false},
      {d + " ", false},
      {"", false},
      {std::string(d).replace(0, 1, "c"), false},
  };
  // Each row is expected on the left and the real lowercase digest on the right.
  for (const auto& [expected, match] : cases) {
    EXPECT_EQ(digest_matches(expected, d), match) << expected;
  }
}

// ---- The texts that differ between the three downloads ----

TEST(DownloadTexts, ShortBodyAndMismatchTextsOfEachDownload) {
  // The URL is only embedded in texts; nothing connects to port 1 here.
  const std::string url = "http://127.0.0.1:1/tts.onnx";
  const DownloadVariant file = file_download_variant();
  // The chat variant takes a progress callback; nullptr means no progress is reported.
  const DownloadVariant chat = chat_model_download_variant(nullptr);
  const DownloadVariant embed = embed_model_download_variant();
  // The file variant names the URL, the chat one does not, and the embed one names the model kind
  // instead.
  EXPECT_EQ(file.short_body_text(url, 5, 100),
            "загрузка http://127.0.0.1:1/tts.onnx оборвалась: 5 из 100 байт");
  // The largest 64-bit total is printed in full, so the counts reach the text unchanged.
  EXPECT_EQ(chat.short_body_text(url, 5, 18446744073709551615u),
            "загрузка оборвалась: получено 5 из 18446744073709551615 байт (VPN/прокси?)");
  EXPECT_EQ(embed.short_body_text(url, 0, 7), "загрузка embed-модели оборвалась: 0 из 7 байт");
  EXPECT_EQ(file.mismatch_text(url, "AB", "cd"),
            "контрольная сумма http://127.0.0.1:1/tts.onnx не сошлась (ожидался AB, получен cd)");
  EXPECT_EQ(chat.mismatch_text(url, "AB", "cd"),
            "контрольная сумма не сошлась (ожидался AB, получен cd) \xE2\x80\x94 файл повреждён");
  EXPECT_EQ(embed.mismatch_text(url, "AB", "cd"),
            "контрольная сумма embed-модели не сошлась (ожидался AB, получен cd)");
}

// For every variant the part file is the destination name with ".part" appended, however many dots
// the name already has, even none.
TEST(DownloadTexts, PartFileNames) {
  const std::pair<fs::path, const char*> file_cases[] = {
      {"m/Piper.onnx", "m/Piper.onnx.part"},
      {"m/Piper.onnx.json", "m/Piper.onnx.json.part"},
      {"m/noext", "m/noext.part"},
  };
  for (const auto& [dest, part] : file_cases) {
    EXPECT_EQ(part_file_path(dest, file_download_variant()), fs::path(part));
  }
  EXPECT_EQ(part_file_path("m/model-s.gguf", chat_model_download_variant(nullptr)),
            fs::path("m/model-s.gguf.part"));
  EXPECT_EQ(part_file_path("m/model-m.gguf", chat_model_download_variant(nullptr)),
            fs::path("m/model-m.gguf.part"));
  EXPECT_EQ(part_file_path("m/embed.gguf", embed_model_download_variant()),
            fs::path("m/embed.gguf.part"));
}

// ---- Downloads from a real server ----

std::string read_file(const fs::path& p) {
  // Reads the file as raw bytes; a missing file gives an empty string, since a failed stream makes
  // the iterator pair empty at once.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the next line.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Text the system gives for an errno value, used to build expected messages such as the EISDIR and
// ENOSPC ones below.
std::string system_text(int e) { return std::system_category().message(e); }

// Not a multiple of the 64 KiB read size, and not uniform, so lost or reordered pieces show.
std::string make_blob(std::size_t size) {
  // Filled byte by byte below; the zero fill is overwritten.
  std::string s(size, '\0');
  // Fixed seed, so every run serves the same bytes and the digest can be computed once in SetUp.
  uint32_t x = 2463534242u;
  // Each byte is the low 8 bits of a state updated by three shift-and-xor steps, giving varied
  // content in which lost or reordered pieces change the file.
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// One-shot digest of a whole string, in the same lowercase hex that sha256_hex returns.
std::string digest_of(const std::string& bytes) {
  Sha256 running;
  running.update(bytes.data(), bytes.size());
  return sha256_hex(running);
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(toupper(ch));
  return s;
}

// 300000 bytes is four full 65536-byte reads plus 37856, so the last read is partial.
constexpr std::size_t kBlobSize = 300000;

// A failed download removes its part file. To see what had reached it by then, the part file gets
// a second name at the first piece (a hard link: the same file, which the removal leaves).
DownloadVariant keeping_part_as(DownloadVariant variant, const fs::path& part, const fs::path& kept) {
  // The wrapped callback is kept and still called, so progress checks keep working under the
  // wrapper.
  auto inner = variant.on_piece;
  // Shared so that every copy of the lambda sees the same flag; create_hard_link throws once kept
  // exists, so the link is made only at the first piece.
  auto linked = std::make_shared<bool>(false);
  variant.on_piece = [inner, linked, part, kept](std::uint64_t downloaded, std::uint64_t total) {
    if (!*linked) {
      // The first piece has already reached the part file by the time on_piece runs, so the part
      // file exists to be linked.
      fs::create_hard_link(part, kept);
      *linked = true;
    }
    // Forwarded after linking, so a throwing callback still leaves the link in place.
    if (inner) inner(downloaded, total);
  };
  return variant;
}

// Each test gets a fresh temporary root with the server's folder under srv and the downloads
// elsewhere under the same root.
class DownloadTest : public ::testing::Test {
 protected:

  // Files are written before the server starts, so the first request already finds them.
  void SetUp() override {
    root_ = tmp_.path;
    fs::create_directories(root_ / "srv");
    blob_ = make_blob(kBlobSize);
    digest_ = digest_of(blob_);
    write_file(root_ / "srv" / "blob.bin", blob_);
    // An empty file for the tests of answers that carry no body.
    write_file(root_ / "srv" / "empty.bin", "");
    server_.start(root_ / "srv");
    // The default target; tests that serve another file reassign url_.
    url_ = server_.url("blob.bin");
  }
  // Stops the server before the members are destroyed.
  void TearDown() override { server_.stop(); }

  // Serves a blob of size bytes as name, and returns it.
  std::string serve(const std::string& name, std::size_t size) {
    // Overwrites any earlier file of that name, so serve("blob.bin", n) replaces the default blob
    // for the rest of the test.
    std::string blob = make_blob(size);
    write_file(root_ / "srv" / name, blob);
    return blob;
  }

  // Runs a download with the fixture's url_; settings default to the normal download settings.
  Result<std::string> fetch(const fs::path& dest, const std::optional<std::string>& expected,
                            const DownloadVariant& variant,
                            const ClientSettings& settings = kDownloadClientSettings) {
    // EXPECT rather than ASSERT: a folder failure is reported but the download still runs and
    // fails on its own.
    EXPECT_TRUE(create_destination_folder(dest).ok());
    return run_verified_download(url_, dest, expected, variant, settings);
  }

  // Declared first, so it is destroyed last, after server_ has gone.
  vestrion::testing::TempDir tmp_;
  fs::path root_;
  std::string blob_;
  std::string digest_;
  std::string url_;
  ModelServer server_;
};

enum class Kind { File, Chat, Embed };
// Short63, Long65 and Empty check that a digest of the wrong length is a mismatch rather than a
// prefix match; Upper checks case-insensitivity.
enum class Digest { None, Exact, Upper, Wrong, Short63, Long65, Empty };
// Unverifiable is a body with neither an announced length nor a digest.
enum class Outcome { Ok, Mismatch, Status404, Status503, TooManyRedirects, Unverifiable };

// One row of kDownloadCases: which variant, which server fault, which expected digest and how the
// download must end.
struct DownloadCase {
  const char* name;
  Kind kind;
  std::optional<ServerFault> fault;
  Digest digest;
  Outcome outcome;
};

// Combines the fixture with a DownloadCase parameter.
class DownloadCases : public DownloadTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadCases, EndsAsExpected) {
  const DownloadCase& c = GetParam();
  // Faults apply to the /blob.bin path only; without one the server answers normally with a
  // length.
  if (c.fault) server_.set_fault("/blob.bin", *c.fault);

  const fs::path models = root_ / "out" / "models";
  // An immediately called lambda so the destination, part path and variant can be bound const by
  // one structured binding.
  const auto [dest, part, variant] = [&]() -> std::tuple<fs::path, fs::path, DownloadVariant> {
    switch (c.kind) {
      case Kind::File:
        return {models / "Piper.onnx", models / "Piper.onnx.part", file_download_variant()};
      case Kind::Chat:
        return {models / "model-s.gguf", models / "model-s.gguf.part",
                chat_model_download_variant(nullptr)};
      case Kind::Embed:
        return {models / "embed.gguf", models / "embed.gguf.part",
                embed_model_download_variant()};
    }
    // Reached only for a Kind outside the enum; it keeps every path of the lambda returning a
    // value.
    return {};
  }();
  std::optional<std::string> expected;
  switch (c.digest) {
    case Digest::None: break;
    case Digest::Exact: expected = digest_; break;
    case Digest::Upper: expected = upper(digest_); break;
    case Digest::Wrong: expected = digest_of("other"); break;
    case Digest::Short63: expected = digest_.substr(0, 63); break;
    case Digest::Long65: expected = digest_ + "0"; break;
    case Digest::Empty: expected = ""; break;
  }

  const auto got = fetch(dest, expected, variant);

  switch (c.outcome) {
    case Outcome::Ok: {
      ASSERT_TRUE(got.ok()) << got.error();
      // The result is the digest when one was expected, and for the chat and embed variants even
      // without one; the file variant without a digest returns "" (row chat_no_digest_still_made).
      const bool made = expected.has_value() || c.kind != Kind::File;
      EXPECT_EQ(*got, made ? digest_ : "");
      EXPECT_EQ(read_file(dest), blob_);
      EXPECT_FALSE(fs::exists(part));
      return;
    }
    case Outcome::Mismatch: {
      ASSERT_FALSE(got.ok());
      // Every Mismatch row sets a digest, so expected has a value here.
      const std::string& e = *expected;
      // The received digest in each text is the lowercase one, whatever case the expected text
      // had.
      const std::string text =
          c.kind == Kind::File  ? "контрольная сумма " + url_ + " не сошлась (ожидался " + e +
                                     ", получен " + digest_ + ")"
          : c.kind == Kind::Chat ? "контрольная сумма не сошлась (ожидался " + e + ", получен " +
                                      digest_ + ") \xE2\x80\x94 файл повреждён"
                                 : "контрольная сумма embed-модели не сошлась (ожидался " + e +
                                       ", получен " + digest_ + ")";
      EXPECT_EQ(got.error(), text);
      EXPECT_FALSE(fs::exists(dest));
      // The part file is gone too, not only the destination.
      EXPECT_FALSE(fs::exists(part));  // a failed attempt leaves nothing behind
      return;
    }
    // The text starts with "GET url: " like the request failures, though the request itself
    // succeeded.
    case Outcome::Unverifiable: {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "GET " + url_ +
                                 ": сервер не сообщил размер файла, а контрольной суммы нет: такой файл не проверить");
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(part));
      return;
    }
    // These failures come before any body is read.
    case Outcome::Status404:
    case Outcome::Status503:
    case Outcome::TooManyRedirects: {
      ASSERT_FALSE(got.ok());
      const std::string detail =
          c.outcome == Outcome::Status404   ? "The requested URL returned error: 404"
          : c.outcome == Outcome::Status503 ? "The requested URL returned error: 503"
                                            : "Maximum (10) redirects followed";
      // Status and redirect failures share the form "GET url: detail".
      EXPECT_EQ(got.error(), "GET " + url_ + ": " + detail);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(part));  // failed before the part file is made
      return;
    }
  }
}

// Together redirects_10 and redirects_11 show that ten redirects are followed and an eleventh is
// refused.
const DownloadCase kDownloadCases[] = {
    {"file_no_digest", Kind::File, std::nullopt, Digest::None, Outcome::Ok},
    {"file_digest", Kind::File, std::nullopt, Digest::Exact, Outcome::Ok},
    {"file_upper_case_digest", Kind::File, std::nullopt, Digest::Upper, Outcome::Ok},
    {"chat_no_digest_still_made", Kind::Chat, std::nullopt, Digest::None, Outcome::Ok},
    {"embed_digest", Kind::Embed, std::nullopt, Digest::Upper, Outcome::Ok},
    {"file_wrong_digest", Kind::File, std::nullopt, Digest::Wrong, Outcome::Mismatch},
    {"chat_wrong_digest", Kind::Chat, std::nullopt, Digest::Wrong, Outcome::Mismatch},
    {"embed_wrong_digest", Kind::Embed, std::nullopt, Digest::Wrong, Outcome::Mismatch},
    {"digest_63_chars", Kind::File, std::nullopt, Digest::Short63, Outcome::Mismatch},
    {"digest_65_chars", Kind::Chat, std::nullopt, Digest::Long65, Outcome::Mismatch},
    {"digest_empty", Kind::Embed, std::nullopt, Digest::Empty, Outcome::Mismatch},
    {"chunked_no_length", Kind::File, ServerFault::chunked(), Digest::Exact, Outcome::Ok},
    {"close_delimited_no_length_with_digest", Kind::Chat, ServerFault::close_delimited(), Digest::Exact,
     Outcome::Ok},
    // Nothing could tell a cut-off body or a proxy's page from the file.
    {"close_delimited_neither_length_nor_digest", Kind::Chat, ServerFault::close_delimited(), Digest::None,
     Outcome::Unverifiable},
    {"chunked_neither_length_nor_digest", Kind::File, ServerFault::chunked(), Digest::None,
     Outcome::Unverifiable},
    {"chunked_wrong_digest", Kind::Chat, ServerFault::chunked(), Digest::Wrong,
     Outcome::Mismatch},
    {"redirects_10", Kind::File, ServerFault::redirects(10), Digest::Exact, Outcome::Ok},
    {"redirects_11", Kind::File, ServerFault::redirects(11), Digest::Exact,
     Outcome::TooManyRedirects},
    {"status_404", Kind::File, ServerFault::status(404), Digest::None, Outcome::Status404},
    {"status_503", Kind::Chat, ServerFault::status(503), Digest::None, Outcome::Status503},
};

// Names each instance by the row's name, e.g.
// Server/DownloadCases.EndsAsExpected/chunked_wrong_digest.
INSTANTIATE_TEST_SUITE_P(Server, DownloadCases, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server sends only the first 100000 of 300000 bytes; no digest, so only the announced length
// can reveal the cut.
TEST_F(DownloadTest, BodyCutShortFailsAndRemovesThePartFile) {
  server_.set_fault("/blob.bin", ServerFault::cut_at(100000));
  const fs::path dest = root_ / "models" / "model-s.gguf";
  const fs::path part = root_ / "models" / "model-s.gguf.part";
  const fs::path kept = root_ / "kept";
  const auto got = fetch(dest, std::nullopt, keeping_part_as(chat_model_download_variant(nullptr), part, kept));
  ASSERT_FALSE(got.ok());
  // Either the client reports the broken transfer, or the length check catches it.
  const bool read_body = got.error().starts_with("read body: ");
  const bool short_body =
      got.error() == "загрузка оборвалась: получено 100000 из 300000 байт (VPN/прокси?)";
  EXPECT_TRUE(read_body || short_body) << got.error();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part));
  // The hard link holds what the part file held at removal: exactly the first 100000 bytes.
  EXPECT_EQ(read_file(kept), blob_.substr(0, 100000));  // every byte received had reached it
}

TEST_F(DownloadTest, StallInTheBodyEndsAtTheOperationTimeOut) {
  // The body stops after 70000 bytes; the test expects it to end within the short time-outs below,
  // well before the server would resume.
  server_.set_fault("/blob.bin", ServerFault::stall_at(70000, 30));
  const fs::path dest = root_ / "Piper.onnx";
  const auto start = std::chrono::steady_clock::now();
  // Both durations of ClientSettings are one second.
  const ClientSettings quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  const auto got = fetch(dest, std::nullopt,
                         keeping_part_as(file_download_variant(), root_ / "Piper.onnx.part", root_ / "kept"), quick);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("read body: ")) << got.error();
  // At least the one-second time-out and under six seconds: the stall, not the server's
  // resumption, ended the read.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(root_ / "Piper.onnx.part"));
  // Every byte sent before the stall reached the part file.
  EXPECT_EQ(read_file(root_ / "kept"), blob_.substr(0, 70000));
}

TEST_F(DownloadTest, SlowSteadyBodyHasNoOverallTimeLimit) {
  // 300000 bytes in pieces of 40000 is 8 pieces; 8 pauses of 0.25 s is about 2 s, longer than both
  // one-second settings.
  server_.set_fault("/blob.bin", ServerFault::slow(40000, 0.25));  // 8 pieces, about 2 s
  const ClientSettings quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  const auto got = fetch(root_ / "Piper.onnx", digest_, file_download_variant(), quick);
  // Succeeding shows the settings limit the gaps between pieces, not the whole transfer.
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(root_ / "Piper.onnx"), blob_);
}

// A server fault, whether the length is announced, and the body size.
struct ProgressCase {
  const char* name;
  std::optional<ServerFault> fault;
  bool announced;           // whether the server announces the length
  // Rows that change it make the test serve a blob of that size instead.
  std::size_t size = kBlobSize;
};

class ProgressCases : public DownloadTest, public ::testing::WithParamInterface<ProgressCase> {};

// The progress follows the pieces as they arrive, not the blocks in which they reach the disk.
TEST_P(ProgressCases, ReportsEveryPieceUpToTheTotal) {
  const ProgressCase& c = GetParam();
  // Only a different size serves a new blob; the default rows reuse the fixture's.
  const std::string blob = c.size != kBlobSize ? serve("blob.bin", c.size) : blob_;
  if (c.fault) server_.set_fault("/blob.bin", *c.fault);
  // Every (downloaded, total) pair the callback received, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const auto variant = chat_model_download_variant(
      [&](std::uint64_t downloaded, std::uint64_t total) { calls.emplace_back(downloaded, total); });
  // A body without an announced length is taken only with a digest.
  const auto got = fetch(root_ / "model-m.gguf", digest_of(blob), variant);
  ASSERT_TRUE(got.ok()) << got.error();
  // Each call covers at most one read, so 300000 bytes needs at least 300000 / 65536 + 1 = 5
  // calls.
  ASSERT_GE(calls.size(), c.size / kDownloadReadSize + 1);
  std::uint64_t last = 0;
  for (const auto& [downloaded, total] : calls) {
    // Counts strictly grow and never jump by more than one read, so progress follows the network
    // pieces, not disk blocks.
    EXPECT_GT(downloaded, last);
    EXPECT_LE(downloaded - last, kDownloadReadSize);
    // An unknown length is reported as a total of 0.
    EXPECT_EQ(total, c.announced ? c.size : 0);
    last = downloaded;
  }
  // The last call reports the whole body.
  EXPECT_EQ(last, c.size);
}

constexpr std::size_t kBlock = PartFileWriter::kBlockSize;
// Two writeback steps, three more blocks and 7 bytes, so the body ends 7 bytes into a partly
// filled block.
constexpr std::size_t kManyBlocks = 2 * PartFileWriter::kWritebackStep + 3 * kBlock + 7;

// Many-block rows check progress keeps pace while the writer is flushing many blocks.
const ProgressCase kProgressCases[] = {
    {"announced_length", std::nullopt, true},
    {"chunked_total_unknown", ServerFault::chunked(), false},
    {"close_delimited_total_unknown", ServerFault::close_delimited(), false},
    {"many_blocks_announced", std::nullopt, true, kManyBlocks},
    {"many_blocks_chunked", ServerFault::chunked(), false, kManyBlocks},
};

INSTANTIATE_TEST_SUITE_P(Server, ProgressCases, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A throw from the progress callback must not be swallowed into an error Result.
TEST_F(DownloadTest, ExceptionFromProgressEndsTheDownloadAndReachesTheCaller) {
  int calls = 0;
  const auto variant = chat_model_download_variant([&](std::uint64_t, std::uint64_t) {
    // Throws on the second call, after part of the body is in the part file.
    if (++calls == 2) throw std::runtime_error("status store failed");
  });
  EXPECT_THROW(fetch(root_ / "model-s.gguf", std::nullopt, variant), std::runtime_error);
  // No further progress call after the throw: the download stopped.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf"));
  // The part file made before the throw is removed while the exception passes.
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf.part"));
}

// Only a 200 answer with a body is a file; a body with neither a length nor a digest cannot be
// told from a proxy's page or a cut-off file.
TEST_F(DownloadTest, AnswersThatAreNoFileAreRefusedAndLeaveNothing) {
  // One refused answer: file served, fault, whether a digest is given, and the expected text.
  struct Case {
    const char* name;
    const char* file;
    std::optional<ServerFault> fault;
    bool digest;
    std::string detail;  // after "GET {url}: "
  };
  const std::string unverifiable = "сервер не сообщил размер файла, а контрольной суммы нет: такой файл не проверить";
  // Statuses 204, 206, 304 and 999 are refused even with a correct digest; an empty 200 body is
  // refused with a digest and unverifiable without one.
  const std::vector<Case> cases = {
      {"empty_close_delimited_no_digest", "empty.bin", ServerFault::close_delimited(), false, unverifiable},
      {"empty_with_length_no_digest", "empty.bin", std::nullopt, false, unverifiable},
      {"empty_with_length_and_digest", "empty.bin", std::nullopt, true, "пустой ответ вместо файла"},
      {"empty_chunked_and_digest", "empty.bin", ServerFault::chunked(), true, "пустой ответ вместо файла"},
      {"status_204", "blob.bin", ServerFault::file_status(204), true, "ответ 204 вместо файла"},
      {"status_206", "blob.bin", ServerFault::file_status(206), false, "ответ 206 вместо файла"},
      {"status_304", "blob.bin", ServerFault::file_status(304), false, "ответ 304 вместо файла"},
      {"status_999", "blob.bin", ServerFault::file_status(999), true, "ответ 999 вместо файла"},
      {"redirect_without_location", "blob.bin", ServerFault::status(302), false, "ответ 302 вместо файла"},
      {"page_without_length", "blob.bin", ServerFault::page("<html>login</html>", false), false, unverifiable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    url_ = server_.url(c.file);
    // The same server serves every case in turn, so each starts with no faults.
    server_.clear_faults();
    if (c.fault) server_.set_fault(std::string("/") + c.file, *c.fault);
    // A folder per case keeps one case's leftovers from affecting the next.
    const fs::path dest = root_ / c.name / "Piper.onnx";
    const std::optional<std::string> expected =
        c.digest ? std::optional(digest_of(c.file == std::string("empty.bin") ? "" : blob_)) : std::nullopt;
    const auto got = fetch(dest, expected, file_download_variant());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "GET " + url_ + ": " + c.detail);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  }
}

// Without a digest the caller's check decides what the body is; with one the digest does.
TEST_F(DownloadTest, WithoutADigestTheFileMustPassTheCallersCheck) {
  // Every path the check was called with.
  std::vector<fs::path> checked;
  DownloadVariant variant = file_download_variant();
  // A check that always fails, so a download passing without a digest would prove the check was
  // skipped.
  variant.check = [&](const fs::path& file) -> Status {
    checked.push_back(file);
    EXPECT_EQ(read_file(file), blob_);  // the whole body, before it takes its name
    return err("no voice model");
  };
  const fs::path dest = root_ / "out" / "Piper.onnx";
  auto got = fetch(dest, std::nullopt, variant);
  ASSERT_FALSE(got.ok());
  // The check's text follows the URL and the wrong-file prefix.
  EXPECT_EQ(got.error(), url_ + ": не тот файл: no voice model");
  // Called once, on the part file, before it is renamed to the destination.
  EXPECT_EQ(checked, std::vector<fs::path>{dest.string() + ".part"});
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  // With a digest the check is not consulted: the count stays at one and the file is kept.
  got = fetch(dest, digest_, variant);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(read_file(dest), blob_);
}

// A body without an announced length is bounded; one with a length ends at it.
TEST_F(DownloadTest, ABodyPastItsBoundEndsTheDownload) {
  // Chunked, so no length is announced and the bound applies.
  server_.set_fault("/blob.bin", ServerFault::chunked());
  DownloadVariant variant = file_download_variant();
  // Below the 300000-byte body, so the bound is crossed partway.
  variant.max_unannounced_bytes = 100000;
  const fs::path dest = root_ / "Piper.onnx";
  // A digest is given, so the unannounced body is accepted at all and ends only at the bound.
  const auto got = fetch(dest, digest_, variant);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "read body: the body is longer than 100000 bytes");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(root_ / "Piper.onnx.part"));
}

// A trickle that never stalls long enough for the read time-out ends at the low-speed limit.
TEST_F(DownloadTest, ATrickleEndsAtTheLowSpeedLimit) {
  // 100 bytes every 0.2 s never leaves a gap long enough for a read time-out.
  server_.set_fault("/blob.bin", ServerFault::slow(100, 0.2));  // 500 bytes a second
  ClientSettings settings = kDownloadClientSettings;
  // Below 1024 bytes a second for 2 seconds ends the transfer; 500 bytes a second stays under it.
  settings.low_speed = LowSpeedLimit{1024, std::chrono::seconds(2)};
  const auto start = std::chrono::steady_clock::now();
  const auto got = fetch(root_ / "model-s.gguf", digest_, chat_model_download_variant(nullptr), settings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("read body: Operation too slow")) << got.error();
  // At least the 2-second window and well under the whole 600-second trickle.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf.part"));
}

TEST_F(DownloadTest, StalePartFileIsEmptiedFirst) {
  // Longer than the blob, so a part file that was appended to or only overwritten would keep
  // trailing x bytes and miss the digest.
  write_file(root_ / "embed.gguf.part", std::string(kBlobSize + 12345, 'x'));
  const auto got = fetch(root_ / "embed.gguf", digest_, embed_model_download_variant());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(root_ / "embed.gguf"), blob_);
}

TEST_F(DownloadTest, FileSystemFailuresNameTheOperationAndPath) {
  const fs::path dir = root_ / "fs";
  fs::create_directories(dir);

  // The part file's name is taken by a folder.
  fs::create_directories(dir / "a.onnx.part");
  // Opening the part file for writing fails because a folder has its name.
  auto got = fetch(dir / "a.onnx", std::nullopt, file_download_variant());
  EXPECT_EQ(got.error(), "create(" + (dir / "a.onnx.part").string() + "): " + system_text(EISDIR));

  // Every write fails.
  fs::create_symlink("/dev/full", dir / "b.onnx.part");
  // Writes through the link to /dev/full fail with ENOSPC.
  got = fetch(dir / "b.onnx", std::nullopt, file_download_variant());
  EXPECT_EQ(got.error(), "write(" + (dir / "b.onnx.part").string() + "): " + system_text(ENOSPC));

  // symlink_status looks at the link itself, so this shows the link was removed, not just its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "b.onnx.part")));

  // The destination is a folder that a rename cannot replace.
  fs::create_directories(dir / "c.onnx" / "inside");
  // A digest is given so the download reaches the rename.
  got = fetch(dir / "c.onnx", digest_, file_download_variant());
  EXPECT_EQ(got.error(), "rename(" + (dir / "c.onnx.part").string() + " -> " +
                             (dir / "c.onnx").string() + "): " + system_text(EISDIR));
  // After the failed rename the part file is removed.
  EXPECT_FALSE(fs::exists(dir / "c.onnx.part"));
  // Unlike a part file it made, a folder already in that place is left alone.
  EXPECT_TRUE(fs::is_directory(dir / "a.onnx.part")) << "a folder in the part file's place is not ours";

  // A folder cannot be made below a file.
  write_file(dir / "file", "x");
  // The error names the folder it could not make; only the prefix is checked since the system's
  // text after it may vary.
  const Status made = create_destination_folder(dir / "file" / "sub" / "d.onnx");
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().starts_with("create_dir_all(" + (dir / "file" / "sub").string() +
                                       "): "))
      << made.error();
}

TEST_F(DownloadTest, UnreachableServerIsAGetError) {
  // Kept before stop, since the expected text is built from it.
  const std::string url = url_;
  server_.stop();
  const auto got = fetch(root_ / "x.onnx", std::nullopt, file_download_variant());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("GET " + url + ": ")) << got.error();
  // Some detail follows the prefix rather than an empty reason.
  EXPECT_GT(got.error().size(), ("GET " + url + ": ").size());
  // The failure comes before the part file is made.
  EXPECT_FALSE(fs::exists(root_ / "x.onnx.part"));
}

// ---- Bodies of many blocks: every byte reaches the part file and the digest, in order ----

struct BlockCase {
  // Becomes the instance name.
  const char* name;
  std::size_t size;
  bool chunked;  // no announced length, and the server's own chunk boundaries
  bool digest;   // with an expected digest (hashed), or the file download without one (not hashed)
};

class BlockCases : public DownloadTest, public ::testing::WithParamInterface<BlockCase> {};

// Every byte must reach the file whether the body ends before, at or after a block boundary.
TEST_P(BlockCases, BodyArrivesWholeWhereverItEnds) {
  const BlockCase& c = GetParam();
  // A blob of the case's size is served as sized.bin and the URL is pointed at it.
  const std::string blob = serve("sized.bin", c.size);
  url_ = server_.url("sized.bin");
  if (c.chunked) server_.set_fault("/sized.bin", ServerFault::chunked());
  const fs::path dest = root_ / "out" / "Piper.onnx";
  // An upper-case digest is given; the returned one is lowercase (checked below).
  const std::optional<std::string> expected =
      c.digest ? std::optional(upper(digest_of(blob))) : std::nullopt;

  const auto got = fetch(dest, expected, file_download_variant());

  ASSERT_TRUE(got.ok()) << got.error();
  // Without a digest the file variant returns "" and does not hash.
  EXPECT_EQ(*got, c.digest ? digest_of(blob) : "");
  // Compared with == so a failure does not print two large blobs.
  EXPECT_TRUE(read_file(dest) == blob) << "the file differs from the body";
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

// Sizes around one block, one byte past kBlockCount full blocks, and the many-block size, hashed
// and not.
const BlockCase kBlockCases[] = {
    {"one_byte", 1, false, true},
    {"block_minus_one", kBlock - 1, false, true},
    {"one_block", kBlock, false, true},
    {"block_plus_one", kBlock + 1, true, true},
    {"ring_plus_one", PartFileWriter::kBlockCount * kBlock + 1, false, true},
    {"many_blocks", kManyBlocks, false, true},
    {"many_blocks_chunked", kManyBlocks, true, true},
    {"many_blocks_not_hashed", kManyBlocks, false, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, BlockCases, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, BodyCutInsideALaterBlockKeepsEveryByteReceived) {
  const std::string blob = serve("long.bin", 5 * kBlock + 777);
  url_ = server_.url("long.bin");
  // Three full blocks and 1000 bytes, so the cut falls inside the fourth block.
  const std::size_t cut = 3 * kBlock + 1000;
  server_.set_fault("/long.bin", ServerFault::cut_at(cut));
  const fs::path dest = root_ / "models" / "embed.gguf";
  const fs::path part = root_ / "models" / "embed.gguf.part";
  const auto got = fetch(dest, std::nullopt, keeping_part_as(embed_model_download_variant(), part, root_ / "kept"));
  ASSERT_FALSE(got.ok());
  const bool read_body = got.error().starts_with("read body: ");
  // The length check reports the bytes received against the announced size.
  const bool short_body = got.error() == "загрузка embed-модели оборвалась: " +
                                             std::to_string(cut) + " из " +
                                             std::to_string(blob.size()) + " байт";
  EXPECT_TRUE(read_body || short_body) << got.error();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part));
  // The hard link holds exactly the bytes before the cut, including the partly filled fourth
  // block.
  EXPECT_TRUE(read_file(root_ / "kept") == blob.substr(0, cut));
}

TEST_F(DownloadTest, StallInsideALaterBlockEndsAtTheTimeOutWithEveryByteReceived) {
  const std::string blob = serve("long.bin", 4 * kBlock);
  url_ = server_.url("long.bin");
  // Inside the third block.
  const std::size_t stall = 2 * kBlock + 4321;
  server_.set_fault("/long.bin", ServerFault::stall_at(stall, 30));
  const ClientSettings quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  const auto start = std::chrono::steady_clock::now();
  const auto got = fetch(root_ / "model-s.gguf", std::nullopt,
                         keeping_part_as(chat_model_download_variant(nullptr), root_ / "model-s.gguf.part",
                                         root_ / "kept"),
                         quick);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("read body: ")) << got.error();
  // Only an upper bound: the stall must not last until the server resumes.
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf"));
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf.part"));
  EXPECT_TRUE(read_file(root_ / "kept") == blob.substr(0, stall));
}

// Files above the limit cannot grow: a write fails in the middle of the body, while the digest
// of the blocks before it is still being computed on its own thread.
class FileSizeLimit {
 public:
  // Lowers the soft file-size limit for the object's life; ok() tells whether both the read and
  // the lowering worked.
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of the signal ending
    // the test process.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  // Restores the old limit and handler even when lowering failed.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  // The limit before lowering, restored by the destructor.
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(DownloadTest, WriteFailureInTheMiddleStopsTheTransferAndNamesThePartFile) {
  // Two writeback steps, longer than the limit, so a write fails partway.
  const std::string blob = serve("long.bin", 2 * PartFileWriter::kWritebackStep);
  url_ = server_.url("long.bin");
  const fs::path dest = root_ / "model-s.gguf";
  const fs::path part = root_ / "model-s.gguf.part";
  std::uint64_t last = 0;
  // last records the latest progress count to show the transfer stopped.
  const auto variant = keeping_part_as(
      chat_model_download_variant([&](std::uint64_t downloaded, std::uint64_t) { last = downloaded; }), part,
      root_ / "kept");
  // The folder is made before the limit is lowered, so only the download meets it.
  ASSERT_TRUE(create_destination_folder(dest).ok());
  // Two blocks and 100 bytes: the failing write is partway into the third block.
  const rlim_t limit = 2 * kBlock + 100;
  // Replaced by the download's result; the preset error stays only if the test is skipped.
  Result<std::string> got = err("not run");
  {
    FileSizeLimit small(limit);
    if (!small.ok()) GTEST_SKIP() << "cannot lower the file size limit";
    // Called directly rather than through fetch, since the folder already exists.
    got = run_verified_download(url_, dest, digest_of(blob), variant);
  }
  EXPECT_EQ(got.error(), "write(" + part.string() + "): " + system_text(EFBIG));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part));
  // The part file grew exactly to the limit before the write failed.
  EXPECT_TRUE(read_file(root_ / "kept") == blob.substr(0, limit));
  EXPECT_LT(last, blob.size()) << "the transfer went on after the failed write";
}

TEST_F(DownloadTest, ExceptionInTheMiddleOfABlockKeepsEveryByteReceived) {
  const std::string blob = serve("long.bin", 3 * kBlock + 5);
  url_ = server_.url("long.bin");
  std::uint64_t thrown_at = 0;
  const auto variant = keeping_part_as(chat_model_download_variant([&](std::uint64_t downloaded, std::uint64_t) {
    // Throws at the first piece past one and a half blocks, inside the second block.
    if (downloaded > kBlock + kBlock / 2) {
      thrown_at = downloaded;
      throw std::runtime_error("status store failed");
    }
  }), root_ / "model-s.gguf.part", root_ / "kept");
  EXPECT_THROW(fetch(root_ / "model-s.gguf", std::nullopt, variant), std::runtime_error);
  ASSERT_GT(thrown_at, 0u);
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf"));
  EXPECT_FALSE(fs::exists(root_ / "model-s.gguf.part"));
  // The part file held every byte up to the piece whose progress call threw, so that piece was
  // written before the callback ran.
  EXPECT_TRUE(read_file(root_ / "kept") == blob.substr(0, thrown_at));
}

// ---- download_file ----

TEST_F(DownloadTest, DownloadFileCountsAnythingAtTheDestinationAsDone) {
  // An empty file, a corrupt file and a folder all stand at destinations.
  fs::create_directories(root_ / "dest");
  write_file(root_ / "dest" / "empty", "");
  write_file(root_ / "dest" / "corrupt", "xyz");
  fs::create_directories(root_ / "dest" / "folder");
  // Each counts as done, with the correct digest passed as well.
  for (const char* name : {"empty", "corrupt", "folder"}) {
    EXPECT_TRUE(download_file(url_, root_ / "dest" / name, digest_).ok()) << name;
  }
  // The corrupt file is not replaced.
  EXPECT_EQ(read_file(root_ / "dest" / "corrupt"), "xyz");
  // No request reached the server for any of them.
  EXPECT_EQ(server_.request_count("/blob.bin"), 0);
}

TEST_F(DownloadTest, DownloadFileCreatesFoldersAndVerifies) {
  const fs::path dest = root_ / "a" / "b" / "models" / "Piper.onnx";
  // Missing folders on the way are created, and an upper-case digest is accepted.
  ASSERT_TRUE(download_file(url_, dest, upper(digest_)).ok());
  EXPECT_EQ(read_file(dest), blob_);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  const fs::path other = root_ / "a" / "other.onnx";
  // A mismatch through download_file uses the file variant's text and leaves neither file.
  const Status bad = download_file(url_, other, digest_of("x"));
  EXPECT_EQ(bad.error(), "контрольная сумма " + url_ + " не сошлась (ожидался " + digest_of("x") +
                             ", получен " + digest_ + ")");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(root_ / "a" / "other.onnx.part"));
}

TEST_F(DownloadTest, DownloadFileReportsStatus) {
  server_.set_fault("/blob.bin", ServerFault::status(404));
  const Status got = download_file(url_, root_ / "Piper.onnx", std::nullopt);
  // A 404 is reported with the "GET url: " prefix and leaves no part file.
  EXPECT_EQ(got.error(), "GET " + url_ + ": The requested URL returned error: 404");
  EXPECT_FALSE(fs::exists(root_ / "Piper.onnx.part"));
}

}  // namespace
}  // namespace vestrion
