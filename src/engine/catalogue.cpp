/*
 * Answers lookups about products, mappings, reply rules, the blacklist and text variables from the
 * settings, the state and the store, and holds no copy of them between calls. A lookup that finds
 * nothing returns an empty result. The blacklist is the one thing written here; its reader and
 * writer normalise names the same way, so both must change together.
 */
#include "engine/catalogue.h"

#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "engine/delivery.h"
#include "store/paths.h"
#include "store/store.h"

namespace zf {

StoreCatalogue::StoreCatalogue(Store& store, const Settings& settings, const Memory& memory,
                               std::shared_ptr<const Clock> clock, LotTitleOf lot_title_of)
    : store_(store),
      settings_(settings),
      memory_(memory),
      clock_(std::move(clock)),
      lot_title_of_(std::move(lot_title_of)) {}

std::optional<Json> StoreCatalogue::mapping_for(const std::string& title) const {
  // The first match in list order wins, so a narrow pattern has to stand before a broad one.
  for (auto& m : settings_.list("mappings"))
    if (m.is_object() && match_mapping(title, json::str(m, "pattern"))) return m;
  return std::nullopt;
}

std::optional<Json> StoreCatalogue::product(const std::string& slug) const {
  if (!slug.starts_with("local:")) return std::nullopt;
  // Six is the length of "local:", so the slug "local:abc" asks the store for "abc".
  auto p = store_.local_product(slug.substr(6));
  if (!p) return std::nullopt;
  return Json{{"slug", slug},
              {"title", json::str(*p, "title")},
              {"engine", "local_" + json::str(*p, "kind")},
              {"fields", p->contains("form") ? (*p)["form"] : Json::array()},
              {"local", true},
              {"kind", json::str(*p, "kind")},
              {"eta", json::str(*p, "eta")}};
}

std::optional<Json> StoreCatalogue::local_product(const std::string& pid) const { return store_.local_product(pid); }

Json StoreCatalogue::local_products() const { return store_.local_products(); }

bool StoreCatalogue::blacklisted(const std::string& name) const {
  std::string n = utf8::lower(utf8::trim(name));
  // An empty name never counts as blacklisted.
  if (n.empty()) return false;
  for (auto& e : settings_.list("blacklist"))
    if (utf8::lower(utf8::trim(json::str(e, "name"))) == n) return true;
  return false;
}

bool StoreCatalogue::blacklist_add(const std::string& name, const std::string& reason) {
  std::string n = utf8::lower(utf8::trim(name));
  if (n.empty()) return false;
  double now = clock_->now();
  return store_.change("blacklist", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    // The checks run inside the change callback, on the same list that gets the entry. A full list
    // or a name already there in another case or padding returns false with nothing added.
    if (list.size() >= BLACKLIST_GUARD_CAP) return false;
    for (auto& e : list)
      if (utf8::lower(utf8::trim(json::str(e, "name"))) == n) return false;
    list.push_back({{"name", name}, {"reason", reason}, {"at", now}});
    return true;
  });
}

Json StoreCatalogue::seller_vars(const Json& values) const {
  std::string last_seen;
  Json seen = memory_.get("seller_seen_at");
  if (seen.is_number()) {
    // Whole minutes, rounded down: 119 seconds give 1 and read as just now, 150 minutes read as 2
    // hours.
    auto m = static_cast<long long>(std::floor((clock_->now() - seen.get<double>()) / 60));
    if (m < 2) last_seen = "только что";
    else if (m < 120) last_seen = std::to_string(m) + " мин назад";
    else last_seen = std::to_string(m / 60) + " ч назад";
  }
  Json out = {{"status", settings_.text("status_text")},
              {"last_seen", last_seen},
              {"signature", settings_.text("signature")}};
  // Copied last, so a caller's value replaces a seller variable of the same key.
  if (values.is_object())
    for (auto& [k, v] : values.items()) out[k] = v;
  return out;
}

Json StoreCatalogue::rules() const {
  Json out = Json::array();
  for (auto& r : settings_.list("autoreplies"))
    if (r.is_object() && !(r.contains("enabled") && r["enabled"] == false)) out.push_back(r);
  return out;
}

std::string StoreCatalogue::lot_title(const std::string& aid, const std::string& link) const {
  auto p = link.find("offer?id=");
  if (p == std::string::npos || !lot_title_of_) return {};
  // Nine is the length of the mark: "offer?id=12&x=1" gives "12", and a link without digits there
  // is not looked up.
  size_t b = p + 9, e = b;
  while (e < link.size() && link[e] >= '0' && link[e] <= '9') ++e;
  if (e == b) return {};
  return lot_title_of_(aid, link.substr(b, e - b));
}

std::optional<std::filesystem::path> StoreCatalogue::image_path(const std::string& name) const {
  // Only the last component: the path can never leave the images folder.
  std::string leaf = name;
  if (auto p = leaf.find_last_of("/\\"); p != std::string::npos) leaf = leaf.substr(p + 1);
  // A drive ("D:x") or a device name would leave the folder on Windows.
  auto path = files::child(paths::images_dir(), leaf);
  if (!path) return std::nullopt;
  // A link in the folder could point at any file of the user's: only files that really lie in it are pictures.
  std::error_code ec;
  // The link test is needed because is_regular_file follows links. With the error code a missing
  // file means no picture instead of an exception.
  if (std::filesystem::is_symlink(*path, ec) || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

}  // namespace zf
