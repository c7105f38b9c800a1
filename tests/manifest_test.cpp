/*
 * Tests of the model manifest, both reading its text into a ModelManifest and fetching it over
 * HTTP from a test server whose answers can be altered. The reading cases accept either an object
 * keyed by ten known names or an array of exactly ten entries in the same order. The fetch tests
 * change one thing about the server's answer for each case (redirects, status, body framing, size,
 * slowness, no answer) and expect either the one-entry manifest or nothing. The proxy tests clear
 * and later restore every proxy variable around each test, so that only the variables a case sets
 * decide the route.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app_config.h"
#include "net/model_server.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using test::ModelServer;
using test::ServerFault;

const std::optional<std::string> no;

using Field = std::optional<std::string> ModelManifest::*;

// Sets only the listed members through pointers to members and leaves the rest empty; for example
// `with({{&ModelManifest::tts, "t"}})` has only `tts` present.
ModelManifest with(std::initializer_list<std::pair<Field, const char*>> fields) {
  ModelManifest m;
  for (const auto& [field, value] : fields) m.*field = value;
  return m;
}

// The positional order here matches both the object keys of kAllTenObject and the array form:
// small, medium, small-h, medium-h, embed, embed-h, tts, tts-h, tts-json, tts-json-h.
ModelManifest all_ten() {
  return {"s.gguf", "m.gguf", "sh", "mh", "e.gguf", "eh", "t.onnx", "th", "t.json", "tjh"};
}

// An `expected` of nullopt means the whole text is rejected.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<ModelManifest> expected;
};

class ManifestReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReadTest, Reads) {
  EXPECT_EQ(read_model_manifest(GetParam().text), GetParam().expected) << GetParam().text;
}

const std::string kAllTenObject =
    R"({"small":"s.gguf","medium":"m.gguf","small-h":"sh","medium-h":"mh","embed":"e.gguf",)"
    R"("embed-h":"eh","tts":"t.onnx","tts-h":"th","tts-json":"t.json","tts-json-h":"tjh"})";

// In these cases null counts as absent, keys match only in exact case, unknown keys are skipped
// whatever their value, a repeated known key rejects the text, only whitespace may follow the
// value, and an array must hold exactly ten strings or nulls.
const ReadCase kReadCases[] = {
    {"empty_object", "{}", ModelManifest{}},
    {"all_ten", kAllTenObject, all_ten()},
    {"all_ten_trailing_lines", kAllTenObject + "\n\r\n \t", all_ten()},
    {"null_is_absent", R"({"small":null,"medium-h":"x"})",
     with({{&ModelManifest::medium_h, "x"}})},
    {"empty_string_present", R"({"embed":""})", with({{&ModelManifest::embed, ""}})},
    {"other_case_and_unknown_skipped", R"({"Small":"x","extra":{"small":1},"tts":"t"})",
     with({{&ModelManifest::tts, "t"}})},
    {"duplicate_known_key_first_null", R"({"small":null,"small":"a.gguf"})", std::nullopt},
    {"number_value", R"({"small-h":5})", std::nullopt},
    {"object_value", R"({"small":{}})", std::nullopt},
    {"true_value", R"({"tts":true})", std::nullopt},
    {"text_after_brace", "{}x", std::nullopt},
    {"nul_bytes_after_brace", std::string("{}\0\0x", 5), std::nullopt},
    {"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
    {"not_json", "<html>503</html>", std::nullopt},
    {"empty_body", "", std::nullopt},
    {"string_value", R"("small")", std::nullopt},
    {"invalid_utf8_replaced", "{\"small\":\"a\xFF.gguf\"}",
     with({{&ModelManifest::small, "a\xEF\xBF\xBD.gguf"}})},
    {"array_of_ten", R"(["s.gguf","m.gguf","sh","mh","e.gguf","eh","t.onnx","th","t.json","tjh"])",
     all_ten()},
    {"array_with_nulls", R"([null,"m.gguf",null,null,null,null,null,null,null,"tjh"])",
     with({{&ModelManifest::medium, "m.gguf"}, {&ModelManifest::tts_json_h, "tjh"}})},
    {"array_of_nine", R"([null,null,null,null,null,null,null,null,null])", std::nullopt},
    {"array_of_eleven", R"([null,null,null,null,null,null,null,null,null,null,null])",
     std::nullopt},
    {"array_with_number", R"([null,null,null,null,null,null,null,null,null,1])", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Texts, ManifestReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ManifestFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    server_.start(dir_);
  }
  void TearDown() override { server_.stop(); }
  // Written in binary mode so the body's bytes reach the server unchanged.
  void write_manifest(const std::string& body) {
    std::ofstream(dir_ / "model-manifest.json", std::ios::binary) << body;
  }

  vestrion::testing::TempDir tmp_;
  fs::path dir_;
  ModelServer server_;
};

// When `expect_manifest` is set, the fetch must give exactly the manifest with only `small` set to
// "a.gguf", which is what kGood reads as.
struct FetchCase {
  const char* name;
  std::string body;
  std::optional<ServerFault> fault;
  bool expect_manifest;
};

class ManifestFetchCases : public ManifestFetchTest,
                           public ::testing::WithParamInterface<FetchCase> {};

TEST_P(ManifestFetchCases, GivesManifestOrNothing) {
  const FetchCase& c = GetParam();
  write_manifest(c.body);
  if (c.fault) server_.set_fault("/model-manifest.json", *c.fault);
  const auto got = fetch_model_manifest(server_.base_url());
  if (c.expect_manifest) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, with({{&ModelManifest::small, "a.gguf"}}));
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

const std::string kGood = R"({"small":"a.gguf"})";

// Ten redirects are followed and an eleventh fails, and any error status gives nothing.
const FetchCase kFetchCases[] = {
    {"plain", kGood, std::nullopt, true},
    {"chunked", kGood, ServerFault::chunked(), true},
    {"close_delimited", kGood, ServerFault::close_delimited(), true},
    {"redirects_10", kGood, ServerFault::redirects(10), true},
    {"redirects_11", kGood, ServerFault::redirects(11), false},
    {"status_404", kGood, ServerFault::status(404), false},
    {"status_503", kGood, ServerFault::status(503), false},
    {"status_599", kGood, ServerFault::status(599), false},
    {"not_json", "not json", std::nullopt, false},
    {"cut_short", kGood, ServerFault::cut_at(5), false},
    // A body is read up to the bound, whether its length is announced or only seen arriving.
    {"padded_to_the_bound", kGood, ServerFault::padded_to(kMaxManifestBytes), true},
    {"padded_past_the_bound", kGood, ServerFault::padded_to(kMaxManifestBytes + 1), false},
    {"chunked_to_the_bound", kGood, ServerFault::padded_to(kMaxManifestBytes, true), true},
    {"chunked_past_the_bound", kGood, ServerFault::padded_to(kMaxManifestBytes + 1, true), false},
};

INSTANTIATE_TEST_SUITE_P(Server, ManifestFetchCases, ::testing::ValuesIn(kFetchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFetchTest, AsksForTheManifestNameAppendedToTheBase) {
  write_manifest(kGood);
  // The base carries its own separator; nothing is inserted, so a base without "/" names
  // "<base>model-manifest.json".
  EXPECT_FALSE(fetch_model_manifest(server_.base_url() + "x").has_value());
  // The request count shows the exact path that was asked for.
  EXPECT_EQ(server_.request_count("/xmodel-manifest.json"), 1);
  EXPECT_TRUE(fetch_model_manifest(server_.base_url()).has_value());
  EXPECT_EQ(server_.request_count("/model-manifest.json"), 1);
}

// The server never answers; with both client settings at one second, finishing within five seconds
// shows the fetch gave up at its own time limit.
TEST_F(ManifestFetchTest, NoResponseHeadEndsAtTheOperationTimeOut) {
  write_manifest(kGood);
  server_.set_fault("/model-manifest.json", ServerFault::no_response(20));
  const auto start = std::chrono::steady_clock::now();
  const ClientSettings quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  EXPECT_FALSE(fetch_model_manifest(server_.base_url(), quick).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Bytes keep arriving, but the whole body takes longer than the one-second settings allow, so the
// fetch still fails.
TEST_F(ManifestFetchTest, BodyMustArriveWithinTheOperationTimeOut) {
  write_manifest(kGood + std::string(4000, ' '));
  server_.set_fault("/model-manifest.json", ServerFault::slow(100, 0.1));  // about 4 s
  const ClientSettings quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  EXPECT_FALSE(fetch_model_manifest(server_.base_url(), quick).has_value());
}

// The base URL is taken while the server runs; after the stop nothing listens on it.
TEST_F(ManifestFetchTest, UnreachableServerGivesNothing) {
  const std::string base = server_.base_url();
  server_.stop();
  EXPECT_FALSE(fetch_model_manifest(base).has_value());
}

// The system environment's base URL is the one fixed when the program was built.
TEST_F(ManifestFetchTest, TheProgramAsksTheBuildTimeBaseUrl) {
  EXPECT_EQ(make_system_env()->model_base_url(), VESTRION_MODEL_BASE_URL);
}

// The proxy variables, in either case, are the only proxy source. The test server doubles as a
// proxy: it answers a request for an absolute URL from its own folder.
class ProxyEnvironment : public ManifestFetchTest {
 protected:
  // Both spellings of each name are cleared, so a variable in the outer environment cannot route
  // these tests.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy",   "NO_PROXY"};
  void SetUp() override {
    ManifestFetchTest::SetUp();
    for (const char* name : kNames) {
      // Each value is saved before it is unset, so TearDown can put it back.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    write_manifest(kGood);
  }
  void TearDown() override {
    // Everything is unset first so that a variable set by the test itself does not outlive it, and
    // only then are the saved values restored.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    ManifestFetchTest::TearDown();
  }
  // A loopback port on which nothing listens: reachable only through the proxy.
  static constexpr const char* kUnservedBase = "http://127.0.0.1:9/";

  std::vector<std::pair<std::string, std::string>> saved_;
};

// With no variables set, the fetch goes straight to port 9 and fails.
TEST_F(ProxyEnvironment, NoVariableMeansDirect) {
  EXPECT_FALSE(fetch_model_manifest(kUnservedBase).has_value());
}

struct ProxyCase {
  const char* proxy_variable;
  const char* no_proxy_variable;  // may be null
  bool through_proxy;
};

class ProxyCases : public ProxyEnvironment, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyCases, ChoosesTheProxyFromTheEnvironment) {
  const ProxyCase& c = GetParam();
  // The proxy variable points at the test server, which answers the absolute URL from its own
  // folder.
  setenv(c.proxy_variable, server_.base_url().c_str(), 1);
  if (c.no_proxy_variable != nullptr) setenv(c.no_proxy_variable, "127.0.0.1", 1);
  EXPECT_EQ(fetch_model_manifest(kUnservedBase).has_value(), c.through_proxy);
}

// For an http base, HTTP_PROXY and ALL_PROXY work in either case, HTTPS_PROXY is not used, and a
// matching no-proxy entry overrides both.
const ProxyCase kProxyCases[] = {
    {"HTTP_PROXY", nullptr, true},       {"http_proxy", nullptr, true},
    {"ALL_PROXY", nullptr, true},        {"all_proxy", nullptr, true},
    {"HTTPS_PROXY", nullptr, false},     {"HTTP_PROXY", "NO_PROXY", false},
    {"ALL_PROXY", "no_proxy", false},
};

// Names each case after its proxy variable, for example "HTTP_PROXY_with_NO_PROXY".
INSTANTIATE_TEST_SUITE_P(Variables, ProxyCases, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) {
                           std::string name = info.param.proxy_variable;
                           if (info.param.no_proxy_variable != nullptr) {
                             name += std::string("_with_") + info.param.no_proxy_variable;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vestrion
