// DPAPI sealing for the Windows build: current user, no description, no entropy, no prompt, no flags.
#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>

#include <stdexcept>

#include "base/ids.h"
#include "platform/secret.h"

namespace zf::platform {
namespace {

// Seals text into a storable string: a prefix, then the base64 of the DPAPI output. The prefix is
// how owns tells sealed values from others. Sealing throws on failure, but opening returns an
// empty string, so its caller cannot tell a failure from a sealed empty text.
class DpapiBox final : public SecretBox {
 public:
  std::string seal(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) throw std::runtime_error("DPAPI failed");
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    // DPAPI allocates the output and leaves freeing it to the caller, so the bytes are copied out
    // first.
    LocalFree(out.pbData);
    return std::string(DPAPI_PREFIX) + ids::base64(blob);
  }
  std::string open(std::string_view sealed) override {
    if (!owns(sealed)) return {};
    auto blob = ids::unbase64(sealed.substr(DPAPI_PREFIX.size()));
    if (!blob) return {};
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return {};
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
  }
  bool owns(std::string_view stored) const override { return stored.starts_with(DPAPI_PREFIX); }
};

}  // namespace

// Empty because DPAPI manages its keys itself; for the same reason make_secret_box ignores both
// its arguments.
std::filesystem::path default_key_file() { return {}; }

std::shared_ptr<SecretBox> make_secret_box(const std::filesystem::path&, bool) { return std::make_shared<DpapiBox>(); }

}  // namespace zf::platform
#endif
