/*
 * Holds the settings as one JSON object, data_, and writes the whole of it back after a change.
 * The constructor starts from the defaults and load() lays the file over them; after that, methods
 * touching data_ hold mu_, which is recursive so that they can call save() or get() meanwhile.
 * Local products pass through normalize_product and protect_cfg before they are stored. A change
 * reaches memory first and disk second, so a failed save leaves memory ahead of the file, except
 * for stock removals, which are rolled back.
 */
#include "store/store.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/files.h"
#include "base/ids.h"
#include "base/numbers.h"
#include "base/text.h"
#include "store/paths.h"
#include "store/secrets.h"
#include "store/settings_schema.h"

namespace zf {
namespace {

Json _rule(std::initializer_list<const char*> keywords, const char* reply, bool on) {
  Json r = Json::object();
  r["keywords"] = Json::array();
  for (auto* k : keywords) r["keywords"].push_back(k);
  r["reply"] = reply;
  r["enabled"] = on;
  return r;
}

// Text of any JSON value as the seller would read it.
std::string _text(const Json& v) {
  // Null gives empty text, so a null field and an absent one look alike to the callers.
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return numbers::py_bool(v.get<bool>());
  if (v.is_number_float()) return numbers::fmt_g(v.get<double>());
  return json::dump(v);
}

// Gives a reference into obj, or to one shared null when obj is no record or lacks the key, so
// callers can chain without checks. The reference lasts only as long as obj stays unchanged.
const Json& _field(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Null, false, 0, empty text, [] and {} count as not given; the text "0" does not.
bool _falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>().empty();
  return v.empty();
}

// Integer of a number field; absent/falsy gives nullopt. Anything that is no integer is the caller's error.
std::optional<long long> _int(const Json& v, const char* name) {
  // A numeric 0 therefore means not given: code_hours 0 ends up as the default 24, while the text
  // "0" is read as 0 and clamped to 1.
  if (_falsy(v)) return std::nullopt;
  // Only true gets this far, since false has already left as falsy.
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The cast below is undefined for NaN, infinity and values outside long long, whose limit is
    // about 9.22e18. Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::invalid_argument(std::string("bad number: ") + name);
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = utf8::trim(v.get<std::string>());
    size_t i = (s.starts_with('-') || s.starts_with('+')) ? 1 : 0;
    // At least one and at most 18 digits after the sign, so stoll can neither fail nor overflow. A
    // lone "+" is refused, and so is the text "1.5", although the number 1.5 is accepted.
    bool ok = i < s.size() && s.size() - i <= 18;
    for (size_t j = i; ok && j < s.size(); ++j) ok = s[j] >= '0' && s[j] <= '9';
    if (ok) return std::stoll(s);
  }
  throw std::invalid_argument(std::string("bad number: ") + name);
}

std::string _cut(const Json& v, size_t n) { return utf8::cut(_text(v), n); }

}  // namespace

// The first three rules start enabled and the other five disabled. The array is built once and
// shared, so seed_autoreplies copies it into the settings.
const Json& Store::starter_autoreplies() {
  static const Json rules = Json::array({
      _rule({"привет", "здравствуйте", "добрый", "доброго"},
            "Здравствуйте! Я на связи — спрашивайте, отвечу быстро. Если уже оплатили, выдача идёт автоматически.", true),
      _rule({"сколько ждать", "когда выдача", "долго", "как быстро"},
            "Обычно выдача занимает считаные минуты после оплаты. Если прошло больше — напишите здесь, проверю сразу.",
            true),
      _rule({"наличие", "в наличии", "есть в наличии", "актуально"},
            "Да, товар в наличии — можно оформлять заказ. Если что-то закончится, лот выключится сам.", true),
      _rule({"гарантия", "а если не подойдёт", "если не работает"},
            "Гарантия есть: если товар не подошёл или не работает — заменю или верну деньги. Опишите, что именно не так.",
            false),
      _rule({"скидка", "дешевле", "торг"},
            "Цена в лоте уже минимальная — держу её ниже рынка. Зато выдача моментальная и с гарантией.", false),
      _rule({"безопасно", "бан", "заблокируют", "не забанят"},
            "Всё официально, через легальные способы — за такие покупки блокировок не бывает.", false),
      _rule({"оплатил", "оплата прошла", "перевёл"},
            "Вижу оплату, спасибо! Заказ уже в работе — напишу сюда, как будет готово.", false),
      _rule({"как оплатить", "как купить", "как заказать"},
            "Нажмите «Купить» в лоте на FunPay и оплатите любым удобным способом — площадка держит деньги до "
            "подтверждения заказа.",
            false),
  });
  return rules;
}

const Json& Store::defaults() {
  static const Json d = settings::defaults(settings::Applies::written);
  return d;
}

const Json& Store::quiet_defaults() {
  static const Json d = settings::defaults(settings::Applies::absent);
  return d;
}

Store::Store(std::filesystem::path file) : file_(file.empty() ? paths::config_file() : std::move(file)) {
  // Needed before load(), which leaves data_ as it is when the file holds valid JSON that is no
  // object.
  data_ = defaults();
  load();
}

void Store::load() {
  std::lock_guard lk(mu_);
  auto text = files::read(file_);
  auto parsed = text ? json::parse(*text) : std::nullopt;
  unreadable_.check(file_, parsed && parsed->is_object(),
                    "до первого изменения настроек действуют значения по умолчанию, и только в памяти");
  if (!parsed) {
    data_ = defaults();
    return;
  }
  if (!parsed->is_object()) return;
  // The merge is by top-level key: a stored object replaces the default object whole, and keys
  // unknown to the table are kept.
  Json merged = defaults();
  for (auto& [k, v] : parsed->items()) merged[k] = v;
  data_ = std::move(merged);
}

// If before_write throws, neither rev_ nor the file changes. If the write itself fails, rev_ has
// already grown, so readers that compare it look again at what memory now holds.
void Store::save() {
  std::lock_guard lk(mu_);
  unreadable_.before_write();
  ++rev_;
  files::atomic_write(file_, json::dump_pretty(data_) + "\n", /*private_mode=*/true);
}

std::optional<std::string> Store::load_problem() const {
  std::lock_guard lk(mu_);
  return unreadable_.note();
}

// Looks in the stored settings, then the written defaults, then the quiet ones, and last at def. A
// stored null counts as present and comes back as null, not as the default.
Json Store::get(std::string_view key, const Json& def) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it != data_.end()) {
    if (settings::sealed(key) && it->is_string()) return secrets::unprotect(it->get<std::string>());
    return *it;
  }
  if (auto d = defaults().find(key); d != defaults().end()) return *d;
  if (auto d = quiet_defaults().find(key); d != quiet_defaults().end()) return *d;
  return def;
}

namespace {
// A secret (the hub token) is sealed on the way in; a value that is already sealed (a restored backup) stays as it is.
Json _seal_token(Json v) {
  if (v.is_string()) {
    auto s = v.get<std::string>();
    // Empty text stays unsealed, so a cleared secret still shows as not set in public_view.
    if (!s.empty() && !secrets::is_sealed(s)) return secrets::protect(s);
  }
  return v;
}
}  // namespace

void Store::set(std::string_view key, Json value) {
  if (settings::sealed(key)) value = _seal_token(std::move(value));
  std::lock_guard lk(mu_);
  data_[std::string(key)] = std::move(value);
  save();
}

// Each value in the patch replaces the stored one whole, and a null is stored as null rather than
// removing the key. All keys share one save.
void Store::update(const Json& patch) {
  if (!patch.is_object()) return;
  Json sealed = patch;
  for (auto& [k, v] : sealed.items())
    if (settings::sealed(k)) v = _seal_token(std::move(v));
  std::lock_guard lk(mu_);
  for (auto& [k, v] : sealed.items()) data_[k] = v;
  save();
}

bool Store::change(std::string_view key, const std::function<bool(Json&)>& fn) {
  std::lock_guard lk(mu_);
  // fn works on a copy, so returning false or throwing leaves data_ untouched. It runs with the
  // lock held, which makes other threads wait for it.
  Json value = get(key);
  if (!fn(value)) return false;
  data_[std::string(key)] = std::move(value);
  save();
  return true;
}

// Runs its course once: the flag it sets keeps the starter rules from coming back after the seller
// deletes them. Rules already there are kept, and the count returned includes them; a later call
// returns 0.
int Store::seed_autoreplies() {
  std::lock_guard lk(mu_);
  if (json::flag(data_, "autoreplies_seeded", false)) return 0;
  auto& rules = data_["autoreplies"];
  if (!rules.is_array() || rules.empty()) rules = starter_autoreplies();
  data_["autoreplies_seeded"] = true;
  // Over a file that did not read, the start-up writes nothing: the seller may still mend it by hand.
  if (!unreadable_.untouched()) save();
  return static_cast<int>(data_["autoreplies"].size());
}

// Tries the part after the last '@' first, then a plain scheme and host. Text with an '@' whose
// tail is empty or holds a '/' gets empty text from both steps, so no part of a login is shown.
std::string Store::proxy_host(std::string_view url_in) {
  std::string url = utf8::trim(url_in);
  // The last '@' is the one that counts, because a password may contain one: from "u:p@w@host:80"
  // only "host:80" is left.
  auto at = url.rfind('@');
  if (at != std::string::npos) {
    std::string rest = url.substr(at + 1);
    if (!rest.empty() && rest.find('/') == std::string::npos) return rest;
  }
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return {};
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  std::string rest = url.substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/@") != std::string::npos) return {};
  return rest;
}

Json Store::public_view() const {
  std::lock_guard lk(mu_);
  // The changes below go to this copy; data_ keeps its secrets.
  Json view = data_;
  if (view["accounts"].is_array()) {
    for (auto& a : view["accounts"]) {
      if (!a.is_object()) continue;
      std::string key = json::str(a, "golden_key"), proxy = json::str(a, "proxy");
      // These first answers come from the stored text and stand if opening throws. If the key
      // opens and the proxy does not, has_key is already the opened answer and has_proxy stays the
      // stored one.
      bool has_key = !key.empty(), has_proxy = !proxy.empty();
      std::string host;
      try {
        has_key = !secrets::unprotect(key).empty();
        proxy = secrets::unprotect(proxy);
        has_proxy = !proxy.empty();
        host = proxy_host(proxy);
      } catch (const secrets::KeyStoreUnavailable&) {
        // Out of reach is not empty: what is stored stands until the key store answers again.
      }
      // Runs after a failed opening too, so the sealed texts leave the view in either case.
      a.erase("golden_key");
      a.erase("proxy");
      a["has_key"] = has_key;
      a["has_proxy"] = has_proxy;
      a["proxy_host"] = host;
    }
  }
  if (view["products_local"].is_array())
    for (auto& p : view["products_local"]) p = public_product(std::move(p));
  // Tests only whether the stored text is empty, without opening it, so this works while the key
  // store is out of reach.
  for (auto& s : settings::all())
    if (s.shown == settings::Shown::whether_set) view[s.key] = !json::str(data_, s.key).empty();
  return view;
}

Json Store::public_product(Json p) {
  if (!p.is_object()) return p;
  // Every kind: an earlier build kept the secrets of other kinds in the clear.
  p["totp_secret"] = !json::str(p, "totp_secret").empty();
  // The checks keep [] from adding an imap or password member that the product does not have.
  if (p.contains("imap") && p["imap"].is_object() && p["imap"].contains("password"))
    p["imap"]["password"] = !json::str(p["imap"], "password").empty();
  // The editor sends this back with its list, and save_local_product compares it with the stored
  // stock.
  p["stock_rev"] = stock_rev(_field(p, "stock"));
  return p;
}

// A missing or malformed stock hashes as an empty list. The order of lines counts, and the result
// is the first 16 hex digits of the hash, 64 bits.
std::string Store::stock_rev(const Json& stock) {
  return ids::sha256_hex(json::dump(stock.is_array() ? stock : Json::array())).substr(0, 16);
}

// A copy the caller can walk without the lock; keys and proxies in it are as stored, not opened.
Json Store::accounts() const {
  std::lock_guard lk(mu_);
  auto it = data_.find("accounts");
  return (it != data_.end() && it->is_array()) ? *it : Json::array();
}

namespace {
// The pointer leads into the list itself: use it only under the lock and before the list is
// changed or moved from.
const Json* _find_by_id(const Json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (auto& r : list)
    if (r.is_object() && json::str(r, "id") == id) return &r;
  return nullptr;
}
}  // namespace

std::string Store::account_key(std::string_view aid) const {
  std::lock_guard lk(mu_);
  auto* a = _find_by_id(_field(data_, "accounts"), aid);
  return a ? secrets::unprotect(json::str(*a, "golden_key")) : std::string();
}

std::string Store::account_proxy(std::string_view aid) const {
  std::lock_guard lk(mu_);
  auto* a = _find_by_id(_field(data_, "accounts"), aid);
  return a ? secrets::unprotect(json::str(*a, "proxy")) : std::string();
}

Json Store::add_account(std::string_view name_in, std::string_view golden_key) {
  std::string name = utf8::cut(utf8::trim(name_in.empty() ? std::string_view("Аккаунт") : name_in), 60);
  // Sealed before the lock is taken and before anything is stored, so a failure here adds no
  // account.
  std::string sealed = secrets::protect(utf8::trim(golden_key));
  Json rec = Json::object();
  rec["id"] = ids::random_hex(8);
  rec["name"] = name;
  rec["golden_key"] = sealed;
  rec["enabled"] = true;
  rec["raise_on"] = true;
  rec["reply_on"] = true;
  rec["orders_on"] = true;
  {
    std::lock_guard lk(mu_);
    if (!data_["accounts"].is_array()) data_["accounts"] = Json::array();
    data_["accounts"].push_back(rec);
    save();
  }
  // The stored list has its own copy, so this strips the key only from the record returned.
  rec.erase("golden_key");
  rec["has_key"] = true;
  return rec;
}

void Store::update_account(std::string_view aid, const Json& patch) {
  // Sealing happens before the lock: it may ask the Secret Service.
  std::optional<std::string> key, proxy;
  if (patch.is_object()) {
    if (auto k = utf8::trim(json::str(patch, "golden_key")); !k.empty()) key = secrets::protect(k);
    if (patch.contains("proxy")) {
      auto p = utf8::trim(json::str(patch, "proxy"));
      proxy = p.empty() ? std::string() : secrets::protect(p);
    }
  }
  std::lock_guard lk(mu_);
  auto& list = data_["accounts"];
  if (list.is_array() && patch.is_object()) {
    for (auto& a : list) {
      if (!a.is_object() || json::str(a, "id") != aid) continue;
      if (key) a["golden_key"] = *key;
      // Only these fields are copied from the patch, so a new id or any other member in it is
      // ignored.
      for (const char* f : {"name", "enabled", "raise_on", "reply_on", "orders_on"})
        if (patch.contains(f)) a[f] = patch[f];
      if (proxy) {
        if (proxy->empty()) a.erase("proxy");
        else a["proxy"] = *proxy;
      }
    }
  }
  // Saves even when no account matched, so rev_ grows anyway.
  save();
}

void Store::remove_account(std::string_view aid) {
  std::lock_guard lk(mu_);
  auto& list = data_["accounts"];
  if (list.is_array()) {
    Json kept = Json::array();
    // Entries that are not records are carried over, and an unknown id just rewrites the same
    // list.
    for (auto& a : list)
      if (!(a.is_object() && json::str(a, "id") == aid)) kept.push_back(a);
    list = std::move(kept);
  }
  save();
}

Json Store::local_products() const {
  std::lock_guard lk(mu_);
  auto it = data_.find("products_local");
  return (it != data_.end() && it->is_array()) ? *it : Json::array();
}

std::optional<Json> Store::local_product(std::string_view pid) const {
  std::lock_guard lk(mu_);
  if (auto* p = _find_by_id(_field(data_, "products_local"), pid)) return *p;
  return std::nullopt;
}

// Builds a new record from the fields named here, so others, such as the editor's stock_rev, are
// dropped. Bad texts and kinds fall back to defaults; only a bad number field throws.
Json Store::normalize_product(const Json& p) {
  static const char* KINDS[] = {"text", "stock", "file", "manual", "code"};
  static const char* CODE_KINDS[] = {"totp", "steam", "mail"};
  static const char* IMAP_KEYS[] = {"host", "port", "ssl", "user", "password", "folder", "from_filter", "subject_filter"};

  // Number fields first, so a bad one fails before anything is built.
  auto asset_id = _int(_field(p, "asset_id"), "asset_id");
  auto pack_version = _int(_field(p, "pack_version"), "pack_version");
  auto code_hours = _int(_field(p, "code_hours"), "code_hours");

  Json r = Json::object();
  std::string id = _text(_field(p, "id"));
  // A given id is kept uncut, because save_local_product finds the stored product by it.
  r["id"] = id.empty() ? ids::random_hex(8) : id;
  std::string title = _text(_field(p, "title"));
  r["title"] = utf8::cut(utf8::trim(title.empty() ? "Товар" : title), 120);
  std::string kind = _text(_field(p, "kind"));
  r["kind"] = std::find(std::begin(KINDS), std::end(KINDS), kind) != std::end(KINDS) ? kind : "text";
  r["text"] = _cut(_field(p, "text"), 4000);

  Json stock = Json::array();
  const Json& raw_stock = _field(p, "stock");
  auto take_line = [&](const std::string& line) {
    // Lines past the limit are dropped silently. Blank lines are not stored and do not use up the
    // limit.
    if (stock.size() >= STOCK_MAX) return;
    std::string t = utf8::trim(line);
    if (!t.empty()) stock.push_back(std::move(t));
  };
  if (raw_stock.is_array()) {
    for (auto& line : raw_stock) take_line(_text(line));
  } else if (raw_stock.is_string()) {
    // A pasted block of lines.
    std::string s = raw_stock.get<std::string>();
    size_t start = 0;
    // With <= a final newline is handled as well: for "a\n" the second round starts at 2, the
    // size, where substr gives an empty line that take_line drops.
    while (start <= s.size()) {
      size_t nl = s.find('\n', start);
      take_line(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  r["stock"] = std::move(stock);
  // Not given is stored as null here, while pack_version below falls back to 0.
  r["asset_id"] = asset_id ? Json(*asset_id) : Json(nullptr);
  r["asset_name"] = _cut(_field(p, "asset_name"), 120);
  r["ack"] = _cut(_field(p, "ack"), 2000);
  r["done"] = _cut(_field(p, "done"), 2000);
  r["eta"] = _cut(_field(p, "eta"), 60);

  Json form = Json::array();
  const Json& raw_form = _field(p, "form");
  if (raw_form.is_array()) {
    for (auto& f : raw_form) {
      // At most 12 fields are kept. Those without a key are skipped without counting, and the kept
      // ones are copied whole.
      if (form.size() >= 12) break;
      if (f.is_object() && !_text(_field(f, "key")).empty()) form.push_back(f);
    }
  }
  r["form"] = std::move(form);
  r["pack"] = _cut(_field(p, "pack"), 60);
  r["pack_version"] = pack_version.value_or(0);
  const Json& cost = _field(p, "cost");
  if (cost.is_number()) {
    double c = numbers::round2(cost.get<double>());
    // Negative, infinite and NaN prices become 0, and so does one that rounds to nothing, such as
    // 0.004.
    r["cost"] = std::isfinite(c) && c > 0 ? c : 0.0;
  } else {
    r["cost"] = numbers::money(_text(cost));
  }
  std::string code_kind = _text(_field(p, "code_kind"));
  r["code_kind"] =
      std::find(std::begin(CODE_KINDS), std::end(CODE_KINDS), code_kind) != std::end(CODE_KINDS) ? code_kind : "totp";
  std::string command = _text(_field(p, "code_command"));
  command = utf8::cut(utf8::trim(command.empty() ? "!код" : command), 40);
  // The second check catches a command of spaces only, which is not empty above but is after
  // trimming.
  r["code_command"] = command.empty() ? "!код" : command;
  long long hours = code_hours.value_or(24);
  // 1000 becomes 720 and -5 becomes 1.
  r["code_hours"] = std::clamp<long long>(hours, 1, 720);
  // Only text is a secret: the flag the interface shows in its place (true) must never overwrite the stored one.
  const Json& secret = _field(p, "totp_secret");
  r["totp_secret"] = secret.is_string() ? utf8::cut(secret.get<std::string>(), 400) : std::string();
  Json imap = Json::object();
  const Json& raw_imap = _field(p, "imap");
  // An empty record names no mailbox: it stays empty, so a product without one reads back as it was written.
  if (raw_imap.is_object() && !raw_imap.empty())
    for (auto* k : IMAP_KEYS) {
      const Json& v = _field(raw_imap, k);
      // Other fields may be any plain value, so port 993 stays a number. A missing or unfit one
      // becomes empty text, so a non-empty record comes out with all eight keys.
      bool kept = std::string_view(k) == "password" ? v.is_string() : v.is_primitive() && !v.is_null();
      imap[k] = kept ? v : Json("");
    }
  r["imap"] = std::move(imap);
  return r;
}

Json Store::protect_cfg(Json p, const Json* previous) {
  // The TOTP secret is trimmed before sealing but the mailbox password is not, since spaces can be
  // part of a password.
  auto seal = [](const std::string& value, const Json* prev_holder, const char* key, bool trim) -> std::string {
    if (value.empty()) return prev_holder ? json::str(*prev_holder, key) : std::string();
    if (secrets::is_sealed(value)) return value;
    return secrets::protect(trim ? utf8::trim(value) : value);
  };
  p["totp_secret"] = seal(json::str(p, "totp_secret"), previous, "totp_secret", true);
  // An empty imap record is left empty, so removing the mailbox also drops its stored password
  // instead of carrying it over.
  if (p["imap"].is_object() && !p["imap"].empty()) {
    const Json* prev_imap = (previous && previous->contains("imap") && (*previous)["imap"].is_object())
                                ? &(*previous)["imap"]
                                : nullptr;
    p["imap"]["password"] = seal(json::str(p["imap"], "password"), prev_imap, "password", false);
  }
  return p;
}

Json Store::save_local_product(const Json& product, bool edit) {
  // Done before the lock and before any change, so a bad number field leaves the list as it was.
  Json rec = normalize_product(product);
  std::lock_guard lk(mu_);
  auto& list = data_["products_local"];
  if (!list.is_array()) list = Json::array();
  std::string id = rec["id"].get<std::string>();
  auto* prev = _find_by_id(list, id);
  // A copy is needed because the loop below moves the records out of the list while the old values
  // are still in use.
  std::optional<Json> prev_copy = prev ? std::optional<Json>(*prev) : std::nullopt;
  // If the editor opened on three lines and one was sold since, the revisions differ and
  // StockMoved is thrown. A stock sent without stock_rev fails the same way, as empty text matches
  // no revision. Without edit, the given stock replaces the stored one unchecked.
  if (edit && prev_copy) {
    // Under the lock, as every take: a line sold while the editor was open never comes back through its list.
    const Json& stored = _field(*prev_copy, "stock");
    if (!_field(product, "stock").is_array() && !_field(product, "stock").is_string())
      rec["stock"] = stored.is_array() ? stored : Json::array();
    else if (_text(_field(product, "stock_rev")) != stock_rev(stored))
      throw StockMoved();
  }
  // Stays under the lock because empty secrets are filled from the previous record. It comes
  // before the list is rebuilt, so a failed sealing loses no product.
  rec = protect_cfg(std::move(rec), prev_copy ? &*prev_copy : nullptr);
  Json kept = Json::array();
  for (auto& r : list)
    if (!(r.is_object() && json::str(r, "id") == id)) kept.push_back(std::move(r));
  kept.push_back(rec);
  list = std::move(kept);
  save();
  // The record still carries its sealed secrets; public_product turns them into flags for the
  // interface.
  return rec;
}

// The line is handed out only after the save has succeeded. With stock [a, b], the file holds [b]
// before a is returned; if the save fails, memory goes back to [a, b].
std::optional<std::string> Store::pop_stock(std::string_view pid) {
  std::lock_guard lk(mu_);
  auto& list = data_["products_local"];
  if (!list.is_array()) return std::nullopt;
  for (auto& p : list) {
    if (!p.is_object() || json::str(p, "id") != pid) continue;
    auto it = p.find("stock");
    if (it == p.end() || !it->is_array() || it->empty()) return std::nullopt;
    Json taken = it->front();
    it->erase(it->begin());
    try {
      save();
    } catch (...) {
      // The line was not taken on disk: put it back so it is neither lost nor sold twice.
      it->insert(it->begin(), std::move(taken));
      // Passing the error on keeps the caller from receiving a line that is still in stock.
      throw;
    }
    return _text(taken);
  }
  return std::nullopt;
}

std::optional<size_t> Store::take_stock(std::string_view pid, const std::vector<std::string>& lines,
                                        std::optional<size_t> only_if_size) {
  std::lock_guard lk(mu_);
  // The cast is allowed because data_ is not const in this method. The shared null from _field
  // yields no match, so it is never written to.
  auto* p = const_cast<Json*>(_find_by_id(_field(data_, "products_local"), pid));
  if (!p) return std::nullopt;
  auto it = p->find("stock");
  // Zero tells a product without a stock list from a missing product, which gives nullopt.
  if (it == p->end() || !it->is_array()) return 0;
  // If 10 lines were expected and 8 are there, nothing is removed and 8 is returned.
  if (only_if_size && it->size() != *only_if_size) return it->size();
  // Lines may go from several places, so the rollback restores the whole list instead of putting
  // lines back one by one.
  Json before = *it;
  bool changed = false;
  // Each requested line removes one match: from [x, x, y], asking for x leaves [x, y], and asking
  // for x twice leaves [y].
  for (auto& line : lines) {
    for (auto e = it->begin(); e != it->end(); ++e)
      if (_text(*e) == line) {
        it->erase(e);
        changed = true;
        // The loop must end here, because erase has invalidated e.
        break;
      }
  }
  // When no line matched, there is nothing to write and rev_ stays as it is.
  if (!changed) return it->size();
  try {
    save();
  } catch (...) {
    *it = std::move(before);  // not taken on disk: neither lost nor sold twice
    throw;
  }
  return it->size();
}

void Store::remove_local_product(std::string_view pid) {
  std::lock_guard lk(mu_);
  auto& list = data_["products_local"];
  if (list.is_array()) {
    Json kept = Json::array();
    for (auto& r : list)
      if (!(r.is_object() && json::str(r, "id") == pid)) kept.push_back(std::move(r));
    list = std::move(kept);
  }
  // Mappings name a local product with this prefix, so id ab12 is looked up as "local:ab12". They
  // are dropped in the same save as the product, so the file never keeps a mapping to the one just
  // removed.
  std::string slug = "local:" + std::string(pid);
  auto& maps = data_["mappings"];
  if (maps.is_array()) {
    Json kept = Json::array();
    for (auto& m : maps)
      if (!(m.is_object() && json::str(m, "product_slug") == slug)) kept.push_back(std::move(m));
    maps = std::move(kept);
  }
  save();
}

}  // namespace zf
