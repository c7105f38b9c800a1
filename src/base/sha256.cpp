/*
 * Wraps an OpenSSL EVP context in a heap-held Ctx, so the header needs no OpenSSL types. The
 * constructor allocates and initializes the context, and update feeds bytes into it. sha256_hex
 * finishes the digest, re-initializes the context and writes the digest as lowercase hex. A move
 * hands over the pointer and leaves the source null, which the destructor skips. digest_matches
 * compares texts of equal length, folding only ASCII capitals.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace vestrion {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

namespace {

void init_sha256(EVP_MD_CTX* md) {
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  // The destructor does not run for a constructor that throws, so free both here.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
  }
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

// Swapping hands this object's old context to the source, whose destructor then frees it.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_->md, data, size);
}

std::string sha256_hex(Sha256& running) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(running.ctx_->md, digest, &length);
  // A finished context must not be fed again; start it afresh so a misuse hashes nothing stale.
  init_sha256(running.ctx_->md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so the byte 0xA7 gives 'a' and then '7'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

bool digest_matches(std::string_view expected, std::string_view digest_text) {
  if (expected.size() != digest_text.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower(expected[i]) != lower(digest_text[i])) return false;
  }
  return true;
}

}  // namespace vestrion
