#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "platform/secret.h"

#ifdef ZF_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace zf::platform {
namespace {

constexpr size_t KEY_LEN = 32, NONCE_LEN = 12, TAG_LEN = 16;

#ifdef ZF_HAVE_LIBSECRET
const SecretSchema* _schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "Zelvar.FunPay.MasterKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Only asks the Secret Service when a session bus is there: without one, libsecret would try to start a bus.
bool _bus_present() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

std::string _service_lookup() {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(_schema(), nullptr, &err, "purpose", "master-key", nullptr);
  if (err) g_error_free(err);
  if (!pw) return {};
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

bool _service_store(const std::string& encoded) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(_schema(), SECRET_COLLECTION_DEFAULT, "Zelvar FunPay master key",
                                           encoded.c_str(), nullptr, &err, "purpose", "master-key", nullptr);
  if (err) g_error_free(err);
  return ok;
}
#endif

class AesGcmBox final : public SecretBox {
 public:
  AesGcmBox(std::filesystem::path key_file, bool use_service) : key_file_(std::move(key_file)), use_service_(use_service) {}

  std::string seal(std::string_view plain) override {
    const std::string& key = _key();
    std::string nonce = ids::random_bytes(NONCE_LEN);
    std::string out(plain.size(), '\0');
    unsigned char tag[TAG_LEN];
    auto* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, _u(key), _u(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx, _u(out), &len, _u(plain), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, _u(out) + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("sealing failed");
    return std::string(AESGCM_PREFIX) + ids::base64(nonce + out + std::string(reinterpret_cast<char*>(tag), TAG_LEN));
  }

  std::string open(std::string_view sealed) override {
    if (!owns(sealed)) return {};
    auto raw = ids::unbase64(sealed.substr(AESGCM_PREFIX.size()));
    if (!raw || raw->size() < NONCE_LEN + TAG_LEN) return {};
    std::string key;
    try {
      key = _key();
    } catch (const std::exception&) {
      return {};
    }
    std::string nonce = raw->substr(0, NONCE_LEN);
    std::string tag = raw->substr(raw->size() - TAG_LEN);
    std::string body = raw->substr(NONCE_LEN, raw->size() - NONCE_LEN - TAG_LEN);
    std::string out(body.size(), '\0');
    auto* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, _u(key), _u(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx, _u(out), &len, _u(body), static_cast<int>(body.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, _u(out) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : std::string();
  }

  bool owns(std::string_view stored) const override { return stored.starts_with(AESGCM_PREFIX); }

 private:
  static unsigned char* _u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
  static const unsigned char* _u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  static const unsigned char* _u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  // The key file wins when it exists, so a Secret Service that answers only sometimes never splits the key.
  const std::string& _key() {
    std::lock_guard lk(mu_);
    if (!key_.empty()) return key_;
    if (auto text = files::read(key_file_)) {
      auto k = ids::unbase64(*text);
      if (!k || k->size() != KEY_LEN) throw std::runtime_error("master key file is damaged: " + key_file_.string());
      return key_ = *k;
    }
#ifdef ZF_HAVE_LIBSECRET
    if (use_service_ && _bus_present()) {
      std::string stored = _service_lookup();
      if (auto k = ids::unbase64(stored); k && k->size() == KEY_LEN) return key_ = *k;
    }
#endif
    std::string fresh = ids::random_bytes(KEY_LEN);
#ifdef ZF_HAVE_LIBSECRET
    if (use_service_ && _bus_present() && _service_store(ids::base64(fresh))) return key_ = fresh;
#endif
    files::atomic_write(key_file_, ids::base64(fresh) + "\n", /*private_mode=*/true);
    log::get("zf.app")->info("Ключ шифрования создан: {}", key_file_.string());
    return key_ = fresh;
  }

  std::filesystem::path key_file_;
  bool use_service_;
  std::mutex mu_;
  std::string key_;
};

}  // namespace

std::filesystem::path default_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return base / "ZelvarFunPay" / "master.key";
}

std::shared_ptr<SecretBox> make_secret_box(const std::filesystem::path& key_file, bool use_secret_service) {
  return std::make_shared<AesGcmBox>(key_file, use_secret_service);
}

}  // namespace zf::platform
