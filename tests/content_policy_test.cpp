// The policy the window serves its pages with, and that it covers the scripts of the program's own
// interface: its page loads scripts only from our origin, and each script's digest is in the policy.
// The interface's browser tests serve the page under the same policy.
#include "shell/content_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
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
  // No script is written into the page: inline scripts would need digests of their own. Read by
  // hand rather than with <regex>: the program's copies of its templates would stand in for the
  // tokenizer's in the llama.cpp library at run time and slow every model test down.
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  int scripts = 0;
  for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    const size_t name_end = at + 7;
    if (name_end < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[name_end])) || lower[name_end] == '_'))
      continue;
    ++scripts;
    const size_t open_end = lower.find('>', name_end);
    ASSERT_NE(open_end, std::string::npos);
    const size_t close = lower.find("</script>", open_end);
    ASSERT_NE(close, std::string::npos);
    const std::string attrs = html.substr(name_end, open_end - name_end);
    EXPECT_EQ(close, open_end + 1) << "inline script in index.html";
    const size_t src_at = attrs.find("src=\"");
    ASSERT_NE(src_at, std::string::npos) << attrs;
    const size_t value_at = src_at + 5;
    const std::string src = attrs.substr(value_at, attrs.find('"', value_at) - value_at);
    ASSERT_TRUE(src.starts_with("/") && src.ends_with(".js") && src.size() > 4) << attrs;
    EXPECT_TRUE(store.get(src).has_value()) << src;
  }
  EXPECT_GE(scripts, 1);
  // No inline event handler: an attribute on...= in any tag.
  for (size_t open = lower.find('<'); open != std::string::npos; open = lower.find('<', open + 1)) {
    const std::string tag = lower.substr(open, lower.find('>', open) - open);
    for (size_t i = 1; i + 2 < tag.size(); ++i) {
      if (!std::isspace(static_cast<unsigned char>(tag[i - 1])) || tag.compare(i, 2, "on") != 0) continue;
      size_t j = i + 2;
      while (j < tag.size() && tag[j] >= 'a' && tag[j] <= 'z') ++j;
      if (j == i + 2) continue;
      while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
      EXPECT_FALSE(j < tag.size() && tag[j] == '=') << "inline handler: " << tag;
    }
  }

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
