// SHA-256 as the core writes and compares digests: 64 lowercase hexadecimal digits, compared
// ignoring ASCII letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrion {

// A running SHA-256 (OpenSSL EVP). Not thread-safe; move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);

 private:
  friend std::string sha256_hex(Sha256& running);
  struct Ctx;
  Ctx* ctx_;
};

// Finishes the running digest (it is used up and must not be fed again) and returns its 64
// lowercase hexadecimal digits.
std::string sha256_hex(Sha256& running);

// True when expected has the digest text's length and equals it ignoring ASCII letter case.
// An expected digest of any other length, the empty text included, never matches.
bool digest_matches(std::string_view expected, std::string_view digest_text);

}  // namespace vestrion
