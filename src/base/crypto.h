// Randomness, hashes and MACs from the system's crypto library: OpenSSL on Linux, CNG (bcrypt) on Windows.
// Everything here works on raw bytes held in std::string; ids.h has the text encodings built on top.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace zf::crypto {

std::string random_bytes(size_t n);  // from the system CSPRNG; throws std::runtime_error if it fails

// Streaming SHA-256, for inputs too large to hold at once. finish() ends it; using it afterwards is a logic_error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  std::string finish();  // the 32-byte digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline std::string sha256(std::string_view bytes) {  // the 32-byte digest
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hmac_sha1(std::string_view key, std::string_view message);  // the 20-byte MAC (RFC 2104)

// Compares in time that depends on the lengths only, never on where the first difference is.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace zf::crypto
