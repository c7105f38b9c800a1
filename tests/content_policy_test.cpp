// The policy the window serves its pages with, and that it covers the scripts of the program's own
// interface: its page loads scripts only from our origin, and each script's digest is in the policy.
// The interface's browser tests serve the page under the same policy.
#include "shell/content_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/embedded_assets.h"

namespace vestrion {
namespace {

// directive name -> its sources
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(policy);
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name, source;
    words >> name;
    EXPECT_FALSE(out.contains(name)) << "directive given twice: " << name;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
  }
  return out;
}

TEST(ContentPolicyTest, ScriptsOnlyFromOurOriginOrByDigest) {
  const std::vector<std::string> digests = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                            "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
  auto d = directives(content_security_policy(digests));
  EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", digests[0], digests[1]}));
  EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'none'"}));
  // Without digests the scripts of our origin still run.
  EXPECT_EQ(directives(content_security_policy({}))["script-src"], (std::vector<std::string>{"'self'"}));
}

TEST(ContentPolicyTest, DataOnlyForImagesAndAudioAndNothingFromElsewhere) {
  const auto d = directives(content_security_policy({}));
  const std::map<std::string, std::vector<std::string>> expected = {
      {"default-src", {"'none'"}},     {"script-src", {"'self'"}},      {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}}, {"media-src", {"'self'", "data:"}}, {"font-src", {"'self'"}},
      {"connect-src", {"'self'"}},     {"manifest-src", {"'self'"}},    {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},     {"frame-src", {"'none'"}},       {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},      {"worker-src", {"'none'"}},
  };
  EXPECT_EQ(d, expected);
}

TEST(ContentPolicyTest, TheProgramsPageLoadsOnlyScriptsOfItsOwnStore) {
  const EmbeddedAssets& store = EmbeddedAssets::instance();
  const auto page = store.get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  // No script is written into the page: inline scripts would need digests of their own.
  const std::regex script_tag(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag); it != std::sregex_iterator(); ++it) {
    ++scripts;
    const std::string attrs = (*it)[1];
    EXPECT_EQ((*it)[2].length(), 0) << "inline script in index.html";
    std::smatch src;
    ASSERT_TRUE(std::regex_search(attrs, src, std::regex(R"re(src="(/[^"]+\.js)")re"))) << attrs;
    EXPECT_TRUE(store.get(src[1].str()).has_value()) << src[1];
  }
  EXPECT_GE(scripts, 1);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase))) << "inline handler";

  // Every script of the store is named in the policy by its digest.
  size_t js_files = 0;
  for (const EmbeddedFile& file : store.list()) js_files += file.path.ends_with(".js");
  const auto digests = store.digests_for_page("/index.html");
  EXPECT_EQ(digests.size(), js_files);
  const auto d = directives(content_security_policy(digests));
  EXPECT_EQ(d.at("script-src").size(), js_files + 1);
}

// The browser tests (ui/test/support/harness.mjs) serve the built page in Chromium with a policy
// of their own making, from digests of their own reckoning; the page is only proven to work under
// the program's policy if the two agree.
TEST(ContentPolicyTest, TheInterfacesBrowserTestsServeTheSamePolicy) {
  // Every argument in single quotes for the shell.
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command =
      quoted(VESTRION_NODE) + " --input-type=module -e " +
      quoted("const m = await import(process.argv[1]);"
             "process.stdout.write(m.contentSecurityPolicy(await m.scriptDigests(process.argv[2])));") +
      " " + quoted(std::string(VESTRION_SOURCE_DIR) + "/ui/test/support/harness.mjs") + " " +
      quoted(std::string(VESTRION_BUILD_DIR) + "/out") + " 2>&1";
  FILE* node = popen(command.c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string served;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, node)) > 0;) served.append(buffer, n);
  ASSERT_EQ(pclose(node), 0) << served;
  // The store embeds build/out, the folder the browser tests serve.
  EXPECT_EQ(served, content_security_policy(EmbeddedAssets::instance().digests_for_page("/index.html")));
}

}  // namespace
}  // namespace vestrion
