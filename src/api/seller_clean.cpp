// The cleaning of the product, rule, mapping, picture and tool bodies: what is kept, its limits, and the paths that
// may be shown.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "api/clean.h"
#include "base/text.h"

namespace zf::api {
namespace {

namespace fs = std::filesystem;

// Non-blank lines, trimmed, in order.
Json _lines(std::string_view text) {
  Json out = Json::array();
  while (true) {
    // Without a newline left, substr takes the whole rest, so the last line is kept before the
    // loop ends: "a\n\n b" gives "a" and "b".
    size_t nl = text.find('\n');
    std::string line = utf8::trim(text.substr(0, nl));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A value that is not a string counts as missing, so clean_mappings drops a mapping whose slug is
// a number.
std::string _text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A member with a default for absent or null: the interface may leave a flag out.
bool _flag(const Json& body, std::string_view key, bool def) {
  const Json& v = member(body, key);
  return v.is_null() ? def : truthy(v);
}

}  // namespace

// The first match wins. The pointer refers into parts and is valid while that vector lives
// unchanged.
const http::Part* file_part(const std::vector<http::Part>& parts) {
  for (auto& p : parts)
    if (p.name == "file" && p.has_filename) return &p;
  return nullptr;
}

Json product_body(const Json& body) {
  Json p = body.is_object() ? body : Json::object();
  const Json& stock_text = member(p, "stock_text");
  // For a stock product the text replaces any "stock" list in the body, and a blank text empties
  // it.
  if (text_of(member(p, "kind")) == "stock" && stock_text.is_string()) p["stock"] = _lines(stock_text.get<std::string>());
  // Dropped for other kinds too, so the raw text is not stored. stock_text may refer into p and
  // must not be read after this.
  p.erase("stock_text");
  return p;
}

// Gives the number of stock entries, not the entries themselves: a list of three becomes
// stock_left 3, and a missing list 0.
Json product_entry(const Json& p) {
  const Json& stock = member(p, "stock");
  const Json& form = member(p, "form");
  const Json& asset = member(p, "asset_id");
  std::string id = text_of(member(p, "id"));
  return {{"slug", "local:" + id},
          {"id", id},
          {"title", text_of(member(p, "title"))},
          {"kind", text_of(member(p, "kind"))},
          {"stock_left", stock.is_array() ? stock.size() : 0},
          {"asset_id", asset.is_number() ? asset : Json(nullptr)},
          {"asset_name", text_of(member(p, "asset_name"))},
          {"text", text_of(member(p, "text"))},
          {"local", true},
          {"fields", form.is_array() ? form : Json::array()},
          {"ack", text_of(member(p, "ack"))},
          {"done", text_of(member(p, "done"))},
          {"eta", text_of(member(p, "eta"))},
          {"pack", text_of(member(p, "pack"))}};
}

// Input that is no list gives an empty one. A rule left without keywords or without a reply is
// dropped.
Json clean_autoreplies(const Json& rules) {
  Json out = Json::array();
  if (!rules.is_array()) return out;
  for (auto& r : rules) {
    Json keywords = Json::array();
    const Json& raw = member(r, "keywords");
    if (raw.is_array())
      for (auto& k : raw) {
        std::string t = k.is_null() ? std::string() : utf8::trim(text_of(k));
        if (!t.empty()) keywords.push_back(std::move(t));
      }
    std::string reply = utf8::cut(utf8::trim(text_of(member(r, "reply"))), 2000);
    if (keywords.empty() || reply.empty()) continue;
    // The limit is applied after blank keywords are gone, so they do not use up places.
    if (keywords.size() > RULE_KEYWORDS) keywords.erase(keywords.begin() + RULE_KEYWORDS, keywords.end());
    out.push_back({{"keywords", std::move(keywords)}, {"reply", std::move(reply)}, {"enabled", _flag(r, "enabled", true)}});
  }
  return out;
}

// A mapping needs both a pattern and a slug. Left out, "auto" is on but "stock_lots" is off, so
// lots follow stock only on request.
Json clean_mappings(const Json& mappings) {
  Json out = Json::array();
  if (!mappings.is_array()) return out;
  for (auto& m : mappings) {
    std::string pattern = utf8::cut(utf8::trim(text_of(member(m, "pattern"))), 200);
    std::string slug = utf8::trim(_text_or_empty(member(m, "product_slug")));
    if (pattern.empty() || slug.empty()) continue;
    out.push_back({{"pattern", std::move(pattern)},
                   {"product_slug", std::move(slug)},
                   {"auto", _flag(m, "auto", true)},
                   {"stock_lots", _flag(m, "stock_lots", false)}});
  }
  return out;
}

std::optional<int64_t> fulfillment_id(const Json& v) {
  if (is_empty_value(v)) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();  // unsigned values past int64 read as no number below
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound stays below the int64 maximum of about 9.22e18, since casting a double outside the
    // range is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = utf8::trim(v.get<std::string>());
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be read: from_chars stops quietly at the first character that is no
  // digit, and reports overflow through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

// 0 means the default of 30; otherwise 3 gives 7 and 1000 gives 365. Clamping before the cast
// keeps a huge value from wrapping.
int stats_days(long long days) {
  if (days == 0) days = 30;
  return static_cast<int>(std::clamp<long long>(days, 7, 365));
}

// Can return an empty name, for example for "a/"; picture_type_ok then refuses it.
std::string picture_name(std::string_view upload_name) {
  std::string name(upload_name.empty() ? std::string_view("image.png") : upload_name);
  if (auto p = name.find_last_of("/\\"); p != std::string::npos) name = name.substr(p + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ') out += '_';
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;  // a NUL would cut the name on disk
  }
  return utf8::cut(out, PICTURE_NAME_CHARS);
}

// Goes by the ending alone, in either case: "CAT.JPG" passes.
bool picture_type_ok(std::string_view name) {
  std::string lower = utf8::lower(name);
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// Unlike picture_name it leaves spaces as they are, since the result has to match a stored file.
// Empty means no usable name, and callers must check for it.
std::string picture_leaf(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return {};
  std::string leaf(name);
  if (auto p = leaf.find_last_of("/\\"); p != std::string::npos) leaf = leaf.substr(p + 1);
  if (leaf == "." || leaf == "..") return {};
  return leaf;
}

bool openable_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Compares whole components, so "/data/img2" is not inside "/data/img" as a string prefix would
// suggest. The root counts as inside itself. Links and ".." are not resolved here, so pass
// canonical paths.
bool inside(const fs::path& p, const fs::path& root) {
  if (root.empty()) return false;
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) break;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::optional<fs::path> revealable(std::string_view path, const std::vector<fs::path>& roots) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // canonical resolves links and ".." and fails when the file does not exist, so the comparison
  // below sees the real location.
  fs::path target = fs::canonical(utf8::to_path(path), ec);
  if (ec || !fs::is_regular_file(target, ec)) return std::nullopt;
  for (auto& root : roots) {
    // A root that cannot be resolved is skipped and the others are still tried; the next call sets
    // ec anew.
    fs::path r = fs::canonical(root, ec);
    if (!ec && inside(target, r)) return target;
  }
  return std::nullopt;
}

}  // namespace zf::api
