// CNG (bcrypt.dll). Algorithm providers are opened once and kept: opening one is costly, and a provider handle
// may be shared by threads, each creating its own hash object.
#include <windows.h>
// windows.h must come first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "base/crypto.h"

namespace zf::crypto {

namespace {

bool _ok(NTSTATUS s) { return s >= 0; }

PUCHAR _bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

BCRYPT_ALG_HANDLE _open(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!_ok(BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags)))
    throw std::runtime_error("CNG algorithm provider unavailable");
  return h;
}

BCRYPT_ALG_HANDLE _sha256_provider() {
  static BCRYPT_ALG_HANDLE h = _open(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}

BCRYPT_ALG_HANDLE _hmac_sha1_provider() {
  static BCRYPT_ALG_HANDLE h = _open(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
}

// One hash object (plain or keyed); CNG allocates its state itself when given no buffer.
class Hash {
 public:
  Hash(BCRYPT_ALG_HANDLE alg, std::string_view key, size_t digest_len) : len_(digest_len) {
    if (key.size() > ULONG_MAX ||
        !_ok(BCryptCreateHash(alg, &h_, nullptr, 0, _bytes(key), ULONG(key.size()), 0)))
      throw std::runtime_error("CNG hash creation failed");
  }
  ~Hash() { BCryptDestroyHash(h_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void update(std::string_view bytes) {
    while (!bytes.empty()) {  // CNG takes at most a ULONG per call
      ULONG part = ULONG(std::min<size_t>(bytes.size(), ULONG_MAX));
      if (!_ok(BCryptHashData(h_, _bytes(bytes), part, 0))) throw std::runtime_error("CNG hash update failed");
      bytes.remove_prefix(part);
    }
  }

  std::string finish() {
    std::string out(len_, '\0');
    if (!_ok(BCryptFinishHash(h_, reinterpret_cast<PUCHAR>(out.data()), ULONG(out.size()), 0)))
      throw std::runtime_error("CNG hash final failed");
    return out;
  }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
  size_t len_;
};

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ULONG part = ULONG(std::min<size_t>(n - done, ULONG_MAX));
    if (!_ok(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), part,
                             BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("CSPRNG failure");
    done += part;
  }
  return out;
}

struct Sha256::State {
  Hash hash{_sha256_provider(), {}, 32};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!state_) throw std::logic_error("Sha256 used after finish");
  state_->hash.update(bytes);
}

std::string Sha256::finish() {
  if (!state_) throw std::logic_error("Sha256 used after finish");
  auto state = std::move(state_);
  return state->hash.finish();
}

std::string hmac_sha1(std::string_view key, std::string_view message) {
  // HMAC pads short keys with zeros to the 64-byte block, so an empty key is exactly 64 zero bytes; passing those
  // spares CNG a zero-length secret, which not every provider version accepts.
  static const std::string zero_block(64, '\0');
  Hash mac(_hmac_sha1_provider(), key.empty() ? std::string_view(zero_block) : key, 20);
  mac.update(message);
  return mac.finish();
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zf::crypto
