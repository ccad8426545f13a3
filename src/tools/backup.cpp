#include "tools/backup.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "engine/combine.h"
#include "store/paths.h"
#include "store/settings_schema.h"
#include "store/store.h"
#include "tools/common.h"

namespace zf::tools {
namespace {

constexpr size_t RULES_CAP = 200, MAPPINGS_CAP = 300, BLACKLIST_CAP = 2000, TEMPLATES_CAP = 100;

bool _is_list_key(const std::string& key) {
  const auto& lists = backup_list_keys();
  return std::find(lists.begin(), lists.end(), key) != lists.end();
}

// A product as a restore may store it: whatever stands in its secret fields (flags, as a backup writes them, or
// anything else) is emptied, so the seller enters the secrets again.
Json _without_secrets(Json p) {
  if (!p.is_object()) return p;
  if (p.contains("totp_secret")) p["totp_secret"] = "";
  if (p.contains("imap") && p["imap"].is_object() && p["imap"].contains("password")) p["imap"]["password"] = "";
  return p;
}

// The file's products as the product save stores them, their secrets emptied; one that does not save (a number field
// that is no number) is left out, and so is a repeat of an id.
Json _clean_products(const Json& products) {
  Json out = Json::array();
  std::set<std::string> ids;
  for (auto& p : products) {
    if (!p.is_object()) continue;
    try {
      Json rec = Store::normalize_product(_without_secrets(p));
      if (ids.insert(json::str(rec, "id")).second) out.push_back(std::move(rec));
    } catch (const std::invalid_argument&) {
    }
  }
  return out;
}

// Installed packs as the installer writes them: records with a slug, only the installer's members, its lots flat.
Json _clean_packs(const Json& packs) {
  auto flat = [](const Json& v) {
    if (v.is_primitive()) return v;
    Json rec = Json::object();
    if (v.is_object())
      for (auto& [k, x] : v.items())
        if (x.is_primitive()) rec[k] = x;
    return rec;
  };
  Json out = Json::array();
  for (auto& p : packs) {
    if (!p.is_object() || text_of(member(p, "slug")).empty()) continue;
    Json rec = Json::object();
    for (const char* k : {"slug", "version", "connector", "product_slug", "at"})
      if (p.contains(k) && p[k].is_primitive()) rec[k] = p[k];
    if (p.contains("lots")) {
      Json lots = Json::array();
      for (auto& l : list_of(p["lots"])) lots.push_back(flat(l));
      rec["lots"] = std::move(lots);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::string _local_stamp(double now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm = local_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

// Appends items of `from` to the stored list under key while it holds fewer than cap; take(item) returns the
// record to append or nullopt to skip it. Returns how many were appended.
int _merge(Combine& c, const std::string& key, const Json& from, size_t cap,
           const std::function<std::optional<Json>(const Json& item, const Json& stored)>& take) {
  int added = 0;
  c.change_setting(key, [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    for (auto& item : from) {
      if (list.size() >= cap) break;
      if (auto rec = take(item, list)) {
        list.push_back(std::move(*rec));
        ++added;
      }
    }
    return added > 0;
  });
  return added;
}

int _merge_rules(Combine& c, const Json& rules) {
  std::set<std::vector<std::string>> known;
  bool seeded = false;
  return _merge(c, "autoreplies", rules, RULES_CAP, [&](const Json& r, const Json& stored) -> std::optional<Json> {
    if (!seeded) {
      for (auto& s : stored) known.insert(keyword_set(member(s, "keywords")));
      seeded = true;
    }
    auto sig = keyword_set(member(r, "keywords"));
    if (sig.empty() || !r.is_object() || !known.insert(sig).second) return std::nullopt;
    return r;
  });
}

int _merge_products(Combine& c, const Json& products) {
  std::set<std::string> ids, titles;
  for (auto& p : c.local_products()) {
    ids.insert(json::str(p, "id"));
    titles.insert(utf8::lower(json::str(p, "title")));
  }
  int added = 0;
  for (auto& p : products) {
    if (!p.is_object()) continue;
    std::string id = text_of(member(p, "id"));
    if ((!id.empty() && ids.count(id)) || titles.count(utf8::lower(text_of(member(p, "title"))))) continue;
    try {
      Json saved = c.save_product(_without_secrets(p));
      ids.insert(json::str(saved, "id"));  // a repeated id in the file must not overwrite the product just added
      ++added;
    } catch (const std::invalid_argument&) {
      // A number field that is no number: this product is left out, the others restore.
    }
  }
  return added;
}

std::set<std::string> _known_local(Combine& c) {
  std::set<std::string> out;
  for (auto& p : c.local_products()) out.insert("local:" + json::str(p, "id"));
  return out;
}

int _merge_mappings(Combine& c, const Json& mappings, const std::set<std::string>& local) {
  std::set<std::string> known;
  bool seeded = false;
  return _merge(c, "mappings", mappings, MAPPINGS_CAP, [&](const Json& m, const Json& stored) -> std::optional<Json> {
    if (!seeded) {
      for (auto& s : stored) known.insert(utf8::lower(json::str(s, "pattern")));
      seeded = true;
    }
    std::string pattern = utf8::lower(utf8::trim(text_of(member(m, "pattern"))));
    std::string slug = text_of(member(m, "product_slug"));
    if (!m.is_object() || pattern.empty() || (slug.starts_with("local:") && !local.count(slug))) return std::nullopt;
    if (!known.insert(pattern).second) return std::nullopt;
    return m;
  });
}

int _merge_blacklist(Combine& c, const Json& entries) {
  std::set<std::string> known;
  bool seeded = false;
  double now = c.options().clock->now();
  return _merge(c, "blacklist", entries, BLACKLIST_CAP, [&](const Json& e, const Json& stored) -> std::optional<Json> {
    if (!seeded) {
      for (auto& s : stored) known.insert(utf8::lower(s.is_object() ? json::str(s, "name") : text_of(s)));
      seeded = true;
    }
    std::string name = utf8::trim(text_of(e.is_object() ? member(e, "name") : e));
    if (name.empty() || !known.insert(utf8::lower(name)).second) return std::nullopt;
    const Json& at = member(e, "at");
    return Json{{"name", utf8::cut(name, 120)},
                {"reason", utf8::cut(text_of(member(e, "reason")), 200)},
                {"at", at.is_number() && at.get<double>() > 0 ? at : Json(now)}};
  });
}

int _merge_templates(Combine& c, const Json& templates) {
  std::set<std::string> known;
  bool seeded = false;
  return _merge(c, "templates", templates, TEMPLATES_CAP,
                [&](const Json& t, const Json& stored) -> std::optional<Json> {
                  if (!seeded) {
                    for (auto& s : stored) known.insert(text_of(member(s, "text")));
                    seeded = true;
                  }
                  std::string text = text_of(member(t, "text"));
                  if (!t.is_object() || text.empty() || !known.insert(text).second) return std::nullopt;
                  return Json{{"title", utf8::cut(text_of(member(t, "title")), 60)}, {"text", utf8::cut(text, 2000)}};
                });
}

void _merge_packs(Combine& c, const Json& packs, const std::set<std::string>& local) {
  std::set<std::string> known;
  bool seeded = false;
  _merge(c, "packs_installed", packs, SIZE_MAX, [&](const Json& p, const Json& stored) -> std::optional<Json> {
    if (!seeded) {
      for (auto& s : stored) known.insert(json::str(s, "slug"));
      seeded = true;
    }
    std::string slug = text_of(member(p, "slug"));
    std::string product = text_of(member(p, "product_slug"));
    if (!p.is_object() || slug.empty() || (product.starts_with("local:") && !local.count(product))) return std::nullopt;
    if (!known.insert(slug).second) return std::nullopt;
    return p;
  });
}

}  // namespace

const std::vector<std::string>& backup_keys() {
  static const std::vector<std::string> keys = settings::backup_keys();
  return keys;
}

const std::vector<std::string>& backup_list_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> lists;
    for (auto& key : backup_keys())
      if (settings::find(key)->type == settings::Type::list) lists.push_back(key);
    return lists;
  }();
  return keys;
}

std::filesystem::path backup_folder() { return paths::backup_dir(); }

Json backup_make(Combine& c) {
  Json view = c.settings_public();
  Json settings = Json::object();
  for (auto& key : backup_keys())
    if (view.contains(key)) settings[key] = view[key];
  Json accounts = Json::array();
  for (auto& a : list_of(member(view, "accounts"))) {
    Json entry = {{"name", text_of(member(a, "name"))}};
    for (const char* sw : {"raise_on", "reply_on", "orders_on"})
      entry[sw] = member(a, sw).is_boolean() ? member(a, sw) : Json(true);
    accounts.push_back(std::move(entry));
  }
  settings["accounts"] = std::move(accounts);
  return {{"app", BACKUP_APP}, {"version", BACKUP_VERSION}, {"at", c.options().clock->now()}, {"settings", settings}};
}

std::filesystem::path backup_write(Combine& c) {
  Json backup = backup_make(c);
  auto path = backup_folder() / ("zelvar-funpay-" + _local_stamp(backup["at"].get<double>()) + ".json");
  files::atomic_write(path, json::dump_pretty(backup) + "\n", /*private_mode=*/true);
  return path;
}

Json backup_restore(Combine& c, std::string_view bytes, bool merge, const SettingsCleaning& clean) {
  auto parsed = utf8::valid(bytes) ? json::parse(bytes) : std::nullopt;
  if (!parsed || !parsed->is_object() || member(*parsed, "app") != BACKUP_APP ||
      !member(*parsed, "settings").is_object())
    throw BackupError();
  const Json& settings = (*parsed)["settings"];

  // Everything is cleaned before anything is written: a value the endpoints refuse refuses the whole file.
  Json raw = Json::object();
  for (auto& key : backup_keys())
    if (settings.contains(key) && !_is_list_key(key)) raw[key] = settings[key];
  Json plain = clean.settings(raw);
  auto list = [&](const char* key) { return list_of(member(settings, key)); };
  Json lists = {{"autoreplies", clean.autoreplies(list("autoreplies"))},
                {"mappings", clean.mappings(list("mappings"))},
                {"products_local", _clean_products(list("products_local"))},
                {"blacklist", clean.blacklist(list("blacklist"), c.options().clock->now())},
                {"templates", clean.templates(list("templates"))},
                {"packs_installed", _clean_packs(list("packs_installed"))}};
  Json report = {{"keys", plain.size()}, {"autoreplies", 0}, {"products", 0},
                 {"mappings", 0},        {"blacklist", 0},   {"templates", 0}};

  if (!merge) {
    // One write: the plain keys and every list the file holds as a list.
    Json patch = plain;
    for (auto& key : backup_list_keys())
      if (member(settings, key).is_array()) patch[key] = lists[key];
    if (!patch.empty()) c.update_settings(patch);
    report["autoreplies"] = lists["autoreplies"].size();
    report["products"] = lists["products_local"].size();
    report["mappings"] = lists["mappings"].size();
    report["blacklist"] = lists["blacklist"].size();
    report["templates"] = lists["templates"].size();
    return report;
  }

  if (!plain.empty()) c.update_settings(plain);
  report["autoreplies"] = _merge_rules(c, lists["autoreplies"]);
  report["products"] = _merge_products(c, lists["products_local"]);
  auto local = _known_local(c);
  report["mappings"] = _merge_mappings(c, lists["mappings"], local);
  report["blacklist"] = _merge_blacklist(c, lists["blacklist"]);
  report["templates"] = _merge_templates(c, lists["templates"]);
  _merge_packs(c, lists["packs_installed"], local);
  return report;
}

}  // namespace zf::tools
