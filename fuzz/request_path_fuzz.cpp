// libFuzzer target: the path of a request the page's web view makes, resolved against the files
// built into the program (and a small fixture store with awkward names). Whatever the path, the
// answer is a file of the store, served whole with its own type: nothing outside the store, no
// crash; and a path that names a stored file exactly gets that file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/embedded_assets.h"

namespace vestrion::generated {
extern const EmbeddedTable test_assets;
}  // namespace vestrion::generated

namespace {

using vestrion::fuzz::check;

void resolve(const vestrion::EmbeddedAssets& store, std::string_view path) {
  const auto served = vestrion::serve_request(store, path);
  if (!served) {
    check(!store.get("/index.html"), "every path is answered when the store has its page");
    return;
  }
  const auto stored = store.get(served->path);
  check(stored.has_value(), "the answer is a file of the store");
  check(*stored == served->bytes, "the answer is the stored file whole");
  check(served->content_type == vestrion::content_type_for(served->path), "the answer has the stored file's type");
  if (path.size() > 1 && path.starts_with('/') && !path.ends_with('/') && path.find('%') == std::string_view::npos &&
      store.get(path)) {
    check(served->path == path, "a stored file's own path gets that file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vestrion::EmbeddedAssets fixtures(vestrion::generated::test_assets);
  const std::string_view path = vestrion::fuzz::as_text(data, size);
  resolve(vestrion::EmbeddedAssets::instance(), path);
  resolve(fixtures, path);
  return 0;
}
