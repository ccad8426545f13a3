// Per-user sealing of secrets. Windows seals with DPAPI ("dpapi:"); Linux with AES-256-GCM under a per-user master
// key ("zfk1:"), kept in the Secret Service when one answers, else in a key file readable by the user only.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zf::platform {

class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // Sealed form with this platform's prefix. Throws std::runtime_error when sealing is impossible.
  virtual std::string seal(std::string_view plain) = 0;
  // Opens a value in this platform's sealed form; empty text when it cannot be opened.
  virtual std::string open(std::string_view sealed) = 0;
  // True when the text is in this platform's sealed form.
  virtual bool owns(std::string_view stored) const = 0;
};

inline constexpr std::string_view DPAPI_PREFIX = "dpapi:";
inline constexpr std::string_view AESGCM_PREFIX = "zfk1:";

// Where the master key lives when no Secret Service answers (outside the data directory):
// $XDG_CONFIG_HOME/ZelvarFunPay/master.key, default ~/.config/ZelvarFunPay/master.key.
std::filesystem::path default_key_file();

// The platform's box: DPAPI on Windows; on Linux AES-256-GCM with the key from the Secret Service or key_file.
std::shared_ptr<SecretBox> make_secret_box(const std::filesystem::path& key_file = default_key_file(),
                                           bool use_secret_service = true);

}  // namespace zf::platform
