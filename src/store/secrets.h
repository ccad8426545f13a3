// Sealed secrets in the settings: "dpapi:" (Windows), "zfk1:" (Linux, AES-256-GCM), "b64:" (read only, old files),
// anything else is a secret typed into the file by hand and read as it is.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace zf::secrets {

// The master key is out of reach (keyring error or locked, key file unreadable): thrown by protect and unprotect, so
// an unreachable key store is never mistaken for an empty secret. Its text starts with "Хранилище ключей недоступно".
using platform::KeyStoreUnavailable;

// The box used by protect/unprotect; the platform's own unless a test puts another in.
void set_box(std::shared_ptr<platform::SecretBox> box);
std::shared_ptr<platform::SecretBox> box();

// Empty gives empty. Throws when sealing fails (KeyStoreUnavailable among others): the caller then stores nothing.
std::string protect(std::string_view secret);
// Plain text by the stored form; a sealed value that cannot be opened gives empty text. Throws KeyStoreUnavailable
// when the key cannot be had.
std::string unprotect(std::string_view stored);
// Nullopt when the master key can be had now (read, or made where none exists anywhere); otherwise the seller-facing
// reason ("Хранилище ключей недоступно — …"). Asks the key store again at every call.
std::optional<std::string> key_store_error();
// True when the settings file holds a value sealed under a master key ("zfk1:"): the default box refuses to make a new
// key while it does, as the old one is then lost rather than never made.
bool sealed_values_in(const std::filesystem::path& settings_file);
// True when the value is already in a sealed form (ours or DPAPI's).
bool is_sealed(std::string_view stored);

}  // namespace zf::secrets
