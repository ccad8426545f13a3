// Per-user sealing of secrets. Windows seals with DPAPI ("dpapi:"); Linux with AES-256-GCM under a per-user master
// key ("zfk1:"), kept in the Secret Service when one answers, else in a key file readable by the user only.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zf::platform {

// The first words of every KeyStoreUnavailable message, as the seller reads it.
inline constexpr std::string_view KEY_STORE_UNAVAILABLE = "Хранилище ключей недоступно";

// The master key cannot be had right now: the keyring answered with an error or is locked, or the key file exists but
// does not read. Nothing is sealed or opened and no new key is made (that would orphan every sealed value); the next
// use asks again.
class KeyStoreUnavailable : public std::runtime_error {
 public:
  explicit KeyStoreUnavailable(const std::string& reason)
      : std::runtime_error(std::string(KEY_STORE_UNAVAILABLE) + " — " + reason) {}
};

class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // Sealed form with this platform's prefix. Throws KeyStoreUnavailable when the key cannot be had, and
  // std::runtime_error when sealing fails otherwise.
  virtual std::string seal(std::string_view plain) = 0;
  // Opens a value in this platform's sealed form; empty text when it cannot be opened (damaged, sealed under another
  // key). Throws KeyStoreUnavailable when the key cannot be had, so that is never mistaken for an empty secret.
  virtual std::string open(std::string_view sealed) = 0;
  // True when the text is in this platform's sealed form.
  virtual bool owns(std::string_view stored) const = 0;
  // Gets the key now (reading it, or making it where none exists anywhere). Throws KeyStoreUnavailable.
  virtual void check() {}
  // Asked before a new key is made: true when values sealed under a key already exist somewhere (the settings). A
  // missing key then means a lost one, and the box refuses to make another (KeyStoreUnavailable, with how to bring
  // the key back) instead of leaving those values unopenable for good. Boxes that make no keys ignore it.
  virtual void guard_new_key(std::function<bool()> sealed_values_exist) { (void)sealed_values_exist; }
};

inline constexpr std::string_view DPAPI_PREFIX = "dpapi:";
inline constexpr std::string_view AESGCM_PREFIX = "zfk1:";

// Where the master key lives when no Secret Service answers (outside the data directory):
// $XDG_CONFIG_HOME/ZelvarFunPay/master.key, default ~/.config/ZelvarFunPay/master.key.
std::filesystem::path default_key_file();

// The platform's box: DPAPI on Windows; on Linux AES-256-GCM with the key from the Secret Service or key_file.
// A key kept in the Secret Service leaves a note beside key_file ("<key_file>.in-keyring", no secret in it), so that a
// start without a session bus stops instead of making a second key.
std::shared_ptr<SecretBox> make_secret_box(const std::filesystem::path& key_file = default_key_file(),
                                           bool use_secret_service = true);

}  // namespace zf::platform
