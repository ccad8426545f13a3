/*
 * Wraps OpenSSL's RAND, EVP and HMAC calls behind the byte-string functions of the header, and
 * turns a failed library call into an exception. A Sha256 owns one digest context through state_:
 * the constructor readies it, update feeds it and finish uses it up. A null state_ therefore marks
 * an object that is finished or moved from.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace zf::crypto {

namespace {
const unsigned char* _bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes its count as an int, so a larger request is filled in slices of at most
    // INT_MAX bytes. With n == 0 the loop never runs and the result is empty.
    int part = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), part) != 1)
      throw std::runtime_error("CSPRNG failure");
    done += static_cast<size_t>(part);
  }
  return out;
}

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init failed");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!state_) throw std::logic_error("Sha256 used after finish");
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finish() {
  if (!state_) throw std::logic_error("Sha256 used after finish");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool ok = EVP_DigestFinal_ex(state_->ctx.get(), md, &len) == 1;
  // Dropped before the result is checked, so the object is spent even when the final step failed.
  state_.reset();
  if (!ok) throw std::runtime_error("SHA-256 final failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmac_sha1(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // A null key pointer means "no key" to OpenSSL, so an empty key still gets a real address.
  static const unsigned char none = 0;
  // The length is passed as an int, so a longer key is refused before the cast could cut it.
  if (key.size() > INT_MAX ||
      !HMAC(EVP_sha1(), key.empty() ? &none : _bytes(key), static_cast<int>(key.size()), _bytes(message),
            message.size(), mac, &len))
    throw std::runtime_error("HMAC-SHA-1 failed");
  return std::string(reinterpret_cast<char*>(mac), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zf::crypto
