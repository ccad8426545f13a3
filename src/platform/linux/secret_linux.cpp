#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "platform/env.h"
#include "platform/secret.h"

#ifdef ZF_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace zf::platform {
namespace {

constexpr size_t KEY_LEN = 32, NONCE_LEN = 12, TAG_LEN = 16;

// Only asks the Secret Service when a session bus is there: without one, libsecret would try to start a bus.
bool _bus_present() {
#ifdef ZF_HAVE_LIBSECRET
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
#else
  return false;
#endif
}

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

[[noreturn]] void _service_failed(GError* err) {
  std::string why = err && err->message ? err->message : "нет ответа";
  if (err) g_error_free(err);
  // Drop libsecret's cached connection: a keyring daemon started again has a new session, and the next try must
  // reach it.
  secret_service_disconnect();
  throw KeyStoreUnavailable("связка ключей (Secret Service) не ответила: " + why);
}

// The stored key text, or nullopt when the keyring answered that it holds none. libsecret's password lookup reports
// a locked item as no item at all, which would have a second key made: the search lists locked items too.
std::optional<std::string> _service_lookup() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) _service_failed(err);
  GHashTable* attrs = secret_attributes_build(_schema(), "purpose", "master-key", nullptr);
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(svc, _schema(), attrs, flags, nullptr, &err);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (err) _service_failed(err);
  std::optional<std::string> found;
  bool locked = false, silent = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
    } else if (SecretValue* v = secret_item_get_secret(item)) {
      const gchar* text = secret_value_get_text(v);
      if (text && !found) found = text;
      secret_value_unref(v);
    } else {
      silent = true;
    }
  }
  g_list_free_full(items, g_object_unref);
  if (found) return found;
  if (locked || silent) secret_service_disconnect();  // the next try starts a fresh session with the daemon
  if (locked) throw KeyStoreUnavailable("связка ключей заблокирована — разблокируйте её, программа повторит попытку");
  if (silent) throw KeyStoreUnavailable("связка ключей не отдала ключ");
  return std::nullopt;
}

bool _service_store(const std::string& encoded) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(_schema(), SECRET_COLLECTION_DEFAULT, "Zelvar FunPay master key",
                                           encoded.c_str(), nullptr, &err, "purpose", "master-key", nullptr);
  if (err) {
    log::get("zf.app")->warn("Связка ключей не сохранила ключ: {}", err->message);
    g_error_free(err);
    secret_service_disconnect();
  }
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
    const std::string& key = _key();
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

  void check() override { _key(); }

  void guard_new_key(std::function<bool()> sealed_values_exist) override {
    std::lock_guard lk(mu_);
    sealed_values_exist_ = std::move(sealed_values_exist);
  }

 private:
  static unsigned char* _u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
  static const unsigned char* _u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  static const unsigned char* _u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  // A new key is made only when neither the key file nor the keyring holds one: a key made while the old one is merely
  // out of reach would leave every sealed value unopenable for good. The key file wins when it exists, so a Secret
  // Service that answers only sometimes never splits the key.
  const std::string& _key() {
    std::lock_guard lk(mu_);
    if (!key_.empty()) return key_;
    if (auto k = _read_key_file()) return key_ = *k;
    const bool service = use_service_ && _bus_present();
#ifdef ZF_HAVE_LIBSECRET
    if (service) {
      if (auto stored = _service_lookup()) {
        auto k = ids::unbase64(*stored);
        if (!k || k->size() != KEY_LEN) throw KeyStoreUnavailable("ключ в связке ключей повреждён");
        _note_in_keyring();  // also for keys stored before the note existed
        return key_ = *k;
      }
      if (_in_keyring())
        log::get("zf.app")->warn("Ключ шифрования пропал из связки ключей — создаётся новый; прежние секреты не откроются");
    }
#endif
    if (!service && use_service_ && _in_keyring())
      throw KeyStoreUnavailable("ключ хранится в связке ключей (Secret Service), а её нет в этом сеансе");
    if (sealed_values_exist_ && sealed_values_exist_()) throw KeyStoreUnavailable(_lost_key_reason());
    std::string fresh = ids::random_bytes(KEY_LEN);
#ifdef ZF_HAVE_LIBSECRET
    if (service && _service_store(ids::base64(fresh))) {
      _note_in_keyring();
      return key_ = fresh;
    }
#endif
    try {
      files::atomic_write(key_file_, ids::base64(fresh) + "\n", /*private_mode=*/true);
    } catch (const std::exception& e) {
      throw KeyStoreUnavailable(std::string("новый ключ не сохранён: ") + e.what());
    }
    log::get("zf.app")->info("Ключ шифрования создан: {}", key_file_.string());
    return key_ = fresh;
  }

  // The key from the key file; nullopt when there is no such file. A file that is there but does not read is no
  // reason to make another.
  std::optional<std::string> _read_key_file() const {
    std::error_code ec;
    auto st = std::filesystem::status(key_file_, ec);
    if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
    auto text = ec ? std::nullopt : files::read(key_file_);
    if (!text) throw KeyStoreUnavailable("файл ключа не читается: " + key_file_.string());
    auto k = ids::unbase64(*text);
    if (!k || k->size() != KEY_LEN) throw KeyStoreUnavailable("файл ключа повреждён: " + key_file_.string());
    return k;
  }

  std::string _lost_key_reason() const {
    const std::string where = _in_keyring() ? "ключ шифрования пропал из связки ключей (Secret Service)"
                                            : "файл ключа шифрования " + key_file_.string() + " не найден";
    return where + ", а в настройках (config.json) есть пароли и ключи, зашифрованные им. Новый ключ не создан: "
                   "с ним они бы уже не открылись. Верните файл ключа из резервной копии на место — " +
           key_file_.string() +
           " (права только для вас), программа подхватит его без перезапуска. Если копии нет, удалите из config.json "
           "значения, начинающиеся с «" + std::string(AESGCM_PREFIX) + "», и введите ключи и пароли заново.";
  }

  std::filesystem::path _note_file() const {
    auto p = key_file_;
    p += ".in-keyring";
    return p;
  }
  bool _in_keyring() const {
    std::error_code ec;
    return std::filesystem::exists(_note_file(), ec);
  }
  void _note_in_keyring() const {
    if (_in_keyring()) return;
    try {
      files::atomic_write(_note_file(), "Ключ шифрования хранится в связке ключей (Secret Service)\n", true);
    } catch (const std::exception& e) {
      log::get("zf.app")->warn("Не записана пометка о ключе в связке ключей: {}", e.what());
    }
  }

  std::filesystem::path key_file_;
  bool use_service_;
  std::mutex mu_;
  std::function<bool()> sealed_values_exist_;
  std::string key_;
};

}  // namespace

std::filesystem::path default_key_file() { return env().config_dir() / "ZelvarFunPay" / "master.key"; }

std::shared_ptr<SecretBox> make_secret_box(const std::filesystem::path& key_file, bool use_secret_service) {
  return std::make_shared<AesGcmBox>(key_file, use_secret_service);
}

}  // namespace zf::platform
