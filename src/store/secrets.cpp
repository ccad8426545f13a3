/*
 * Turns secrets into the form stored in the settings and back, choosing by prefix. One
 * process-wide box, created on first use under a mutex, does the sealing and opening. Empty and
 * base64 values are answered before the box is asked for, so they need no master key.
 */
#include "store/secrets.h"

#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/paths.h"

namespace zf::secrets {
namespace {

std::mutex g_mu;
std::shared_ptr<platform::SecretBox> g_box;

}  // namespace

// A null box makes the next box() call build the platform's own again; callers already holding the
// old one keep it alive.
void set_box(std::shared_ptr<platform::SecretBox> b) {
  std::lock_guard lk(g_mu);
  g_box = std::move(b);
}

std::shared_ptr<platform::SecretBox> box() {
  std::lock_guard lk(g_mu);
  if (!g_box) {
    g_box = platform::make_secret_box();
    // Installed before the box is handed out; the callback reads the file when invoked and takes
    // no g_mu.
    g_box->guard_new_key([] { return sealed_values_in(paths::config_file()); });
  }
  return g_box;
}

std::string protect(std::string_view secret) {
  if (secret.empty()) return {};
  return box()->seal(secret);
}

std::string unprotect(std::string_view stored) {
  if (stored.empty()) return {};
  if (stored.starts_with("b64:")) return ids::unbase64(stored.substr(4)).value_or("");
  auto b = box();
  if (b->owns(stored)) return b->open(stored);
  // A DPAPI value off Windows (or ours on Windows) cannot be opened here.
  if (is_sealed(stored)) return {};
  return std::string(stored);
}

std::optional<std::string> key_store_error() {
  try {
    box()->check();
    return std::nullopt;
  } catch (const KeyStoreUnavailable& e) {
    return e.what();
  }
}

namespace {
// Walks nested arrays and objects, stopping at the first match.
bool _holds_sealed(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().starts_with(platform::AESGCM_PREFIX);
  if (v.is_structured())
    for (auto& item : v)
      if (_holds_sealed(item)) return true;
  return false;
}
}  // namespace

bool sealed_values_in(const std::filesystem::path& settings_file) {
  auto text = files::read(settings_file);
  if (!text) return false;
  // A file that does not parse is not proof of no sealed values: its text still tells.
  auto j = json::parse(*text);
  return j ? _holds_sealed(*j) : text->find(platform::AESGCM_PREFIX) != std::string::npos;
}

bool is_sealed(std::string_view stored) {
  return stored.starts_with(platform::DPAPI_PREFIX) || stored.starts_with(platform::AESGCM_PREFIX);
}

}  // namespace zf::secrets
