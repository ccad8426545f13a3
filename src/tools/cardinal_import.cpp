#include "tools/cardinal_import.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/events.h"
#include "store/paths.h"
#include "store/store.h"
#include "tools/common.h"
#include "tools/ini.h"

namespace zf::tools {
namespace {

constexpr size_t RULES_CAP = 200, MAPPINGS_CAP = 300, BLACKLIST_CAP = 2000, BLACKLIST_READ = 1000;
constexpr const char* WATERMARK_NOTE = "водяной знак другой программы не переносим — подпись задайте свою";

// The path parts of an archive member as it would land in the folder; nullopt when it would land outside (an
// absolute name, a drive, a "..") or names no file. "\" separates too: archives made on Windows use it.
std::optional<std::vector<std::string>> _member_parts(std::string name) {
  for (auto& ch : name)
    if (ch == '\\') ch = '/';
  if (name.empty() || name.back() == '/' || name.front() == '/') return std::nullopt;
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (part.find(':') != std::string::npos) return std::nullopt;  // "C:" and alternate data streams
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Only what the import reads is unpacked: configs/*, storage/products/** and storage/cache/blacklist.json, at the top
// of the archive or one folder down.
bool _wanted(const std::vector<std::string>& parts) {
  for (size_t off = 0; off <= 1 && off < parts.size(); ++off) {
    size_t n = parts.size() - off;
    const std::string& top = parts[off];
    if (top == "configs" && n == 2) return true;
    if (top == "storage" && n >= 3 && parts[off + 1] == "products") return true;
    if (top == "storage" && n == 3 && parts[off + 1] == "cache" && parts[off + 2] == "blacklist.json") return true;
  }
  return false;
}

std::string _zip_error(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

void _unzip(const fs::path& archive, const fs::path& into, const UnzipLimits& limits) {
  int code = 0;
  zip_t* z = zip_open(utf8::of_path(archive).c_str(), ZIP_RDONLY, &code);
  if (!z) throw CardinalError("Архив не открылся: " + _zip_error(code));
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{z};
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.members_max)
    throw CardinalError("Архив не открылся: слишком много файлов");
  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    auto parts = _member_parts(st.name);
    if (!parts || !_wanted(*parts)) continue;
    std::string shown = utf8::sanitize(st.name);
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.member_max)
      throw CardinalError("Архив распаковывается в слишком большой файл: " + shown);
    fs::path dest = into;
    for (auto& p : *parts) dest /= utf8::to_path(p);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec || fs::is_directory(dest)) continue;  // a name that clashes with a folder of an earlier member
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (!f) throw CardinalError("Архив повреждён: " + shown + ": " + zip_strerror(z));
    struct FileCloser {
      zip_file_t* f;
      ~FileCloser() { zip_fclose(f); }
    } fcloser{f};
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw CardinalError("Архив не распаковался: " + shown);
    uint64_t written = 0;
    // Counted as it inflates: the size an archive declares may lie.
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) != 0;) {
      if (n < 0) throw CardinalError("Архив повреждён: " + shown + ": " + zip_file_strerror(f));
      written += static_cast<uint64_t>(n);
      total += static_cast<uint64_t>(n);
      if (written > limits.member_max) throw CardinalError("Архив распаковывается в слишком большой файл: " + shown);
      if (total > limits.total_max) throw CardinalError("Архив распаковывается в слишком много данных");
      out.write(buf.data(), n);
    }
    if (!out.flush()) throw CardinalError("Архив не распаковался: " + shown);
  }
}

fs::path _new_temp_dir() {
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = base / ("zf-fpc-" + ids::random_hex(12));
    if (fs::create_directory(p)) {
      fs::permissions(p, fs::perms::owner_all);
      return p;
    }
  }
  throw CardinalError("Не удалось создать временную папку для архива");
}

std::string _clean_path(std::string_view raw) {
  std::string p = utf8::trim(raw);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  return p;
}

bool _is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool _is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// ---------------------------------------------------------------- the source

CardinalSource::CardinalSource(std::string_view path_in, UnzipLimits limits) {
  fs::path path = utf8::to_path(_clean_path(path_in));
  fs::path base = path;
  if (_is_file(path) && utf8::lower(utf8::of_path(path.filename())).ends_with(".zip")) {
    temp_ = _new_temp_dir();
    try {
      _unzip(path, temp_, limits);
    } catch (...) {
      close();
      throw;
    }
    base = temp_;
  }
  root_ = base;
  if (_is_dir(base / "configs")) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (_is_dir(it->path() / "configs")) {
      root_ = it->path();
      return;
    }
  }
}

CardinalSource::~CardinalSource() { close(); }

bool CardinalSource::ok() const {
  if (!_is_dir(root_ / "configs")) return false;
  for (auto* name : {"_main.cfg", "auto_response.cfg", "auto_delivery.cfg"})
    if (_is_file(root_ / "configs" / name)) return true;
  return false;
}

fs::path CardinalSource::file(std::initializer_list<std::string_view> parts) const {
  fs::path p = root_;
  for (auto part : parts) p /= utf8::to_path(part);
  return p;
}

void CardinalSource::close() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
  temp_.clear();
}

fs::path cardinal_upload_path() { return paths::data_dir() / "import" / "cardinal.zip"; }

fs::path store_cardinal_upload(std::string_view data) {
  fs::path p = cardinal_upload_path();
  fs::create_directories(p.parent_path());
  files::atomic_write(p, data, /*private_mode=*/true);
  return p;
}

// ---------------------------------------------------------------- reading

namespace {

std::optional<IniFile> _ini(const CardinalSource& src, std::string_view name) {
  auto bytes = files::read(src.file({"configs", name}));
  if (!bytes) return std::nullopt;
  return IniFile::parse(*bytes);
}

bool _flag(const IniFile& ini, std::string_view section, std::string_view key, bool def) {
  auto v = ini.get(section, key);
  return v ? utf8::trim(*v) == "1" : def;
}

std::string _text(const IniFile& ini, std::string_view section, std::string_view key) {
  return utf8::trim(ini.get(section, key).value_or(""));
}

// Days of the greeting pause: the value as a number, rounded half to even, never negative; nullopt for no number.
std::optional<int64_t> _cooldown_days(const std::string& raw) {
  std::string t = utf8::trim(raw);
  if (t.empty()) return 2;
  std::string_view s = t;
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  double r = std::nearbyint(d);  // the default rounding mode sends halves to the even neighbour
  return static_cast<int64_t>(std::clamp(r, 0.0, 3650.0));
}

void _read_main(const IniFile& ini, Json& out) {
  Json& settings = out["settings"];
  if (ini.has_section("FunPay")) {
    out["golden_key"] = _text(ini, "FunPay", "golden_key");
    out["flags"] = {{"raise", _flag(ini, "FunPay", "autoRaise", true)},
                    {"reply", _flag(ini, "FunPay", "autoResponse", true)},
                    {"delivery", _flag(ini, "FunPay", "autoDelivery", true)},
                    {"multi", _flag(ini, "FunPay", "multiDelivery", false)}};
  } else {
    out["flags"] = {{"raise", true}, {"reply", true}, {"delivery", true}, {"multi", false}};
  }
  if (ini.has_section("Greetings")) {
    settings["greeting_on"] = _flag(ini, "Greetings", "sendGreetings", false);
    if (auto t = _text(ini, "Greetings", "greetingsText"); !t.empty()) settings["greeting_text"] = utf8::cut(t, 2000);
    if (auto raw = ini.get("Greetings", "greetingsCooldown"))
      if (auto days = _cooldown_days(*raw)) settings["greeting_cooldown_days"] = *days;
    settings["greeting_only_new"] = _flag(ini, "Greetings", "onlyNewChats", false);
  }
  if (ini.has_section("OrderConfirm")) {
    settings["confirm_reply_on"] = _flag(ini, "OrderConfirm", "sendReply", false);
    if (auto t = _text(ini, "OrderConfirm", "replyText"); !t.empty())
      settings["confirm_reply_text"] = utf8::cut(t, 2000);
  }
  if (ini.has_section("ReviewReply")) {
    Json texts = Json::object();
    for (int k = 1; k <= 5; ++k) {
      std::string star = "star" + std::to_string(k);
      std::string text = _text(ini, "ReviewReply", star + "ReplyText");
      if (_flag(ini, "ReviewReply", star + "Reply", false) && !text.empty())
        texts[std::to_string(k)] = utf8::cut(text, 999);
    }
    if (!texts.empty()) {
      settings["review_reply_on"] = true;
      settings["review_reply_texts"] = std::move(texts);
    }
  }
  if (ini.has_section("Other")) {
    std::string mark = _text(ini, "Other", "watermark");
    if (!mark.empty()) {
      if (mark.find("Cardinal") != std::string::npos || mark.find("𝑪𝒂𝒓𝒅𝒊𝒏𝒂𝒍") != std::string::npos)
        out["notes"].push_back(WATERMARK_NOTE);
      else
        settings["signature"] = utf8::cut(mark, 200);
    }
  }
}

void _read_rules(const IniFile& ini, Json& out) {
  for (auto& name : ini.sections()) {
    Json keywords = Json::array();
    size_t start = 0;
    while (true) {
      size_t bar = name.find('|', start);
      std::string cmd =
          utf8::trim(std::string_view(name).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (!cmd.empty() && keywords.size() < 30) keywords.push_back(std::move(cmd));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    std::string reply = _text(ini, name, "response");
    if (keywords.empty() || reply.empty()) continue;
    out["autoreplies"].push_back({{"keywords", std::move(keywords)},
                                  {"reply", utf8::cut(reply, 2000)},
                                  {"enabled", _flag(ini, name, "enabled", true)}});
  }
}

// The stock files of one reading: each read once however many sections name it, only as far as a product can hold,
// and all the lines the preview keeps within one budget of bytes, so a small archive cannot ask for gigabytes.
class StockFiles {
 public:
  StockFiles(const CardinalSource& src, uint64_t budget) : src_(src), budget_(budget) {}

  // The non-blank lines of a stock file for one product (at most Store::STOCK_MAX); nullopt when the name leads
  // outside the products folder or the file does not read as UTF-8 text. cut: the budget ran out on these lines.
  std::optional<Json> lines(const std::string& name, bool& cut) {
    cut = false;
    auto real = _resolve(name);
    if (!real) return std::nullopt;
    auto it = read_.find(*real);
    if (it == read_.end()) it = read_.emplace(*real, _read(*real)).first;
    if (!it->second) return std::nullopt;
    Json out = Json::array();
    for (auto& line : *it->second) {
      size_t size = line.get_ref<const std::string&>().size() + 16;  // what a line costs beyond its text, roughly
      if (size > budget_) {
        cut = true;
        break;
      }
      budget_ -= size;
      out.push_back(line);
    }
    return out;
  }

 private:
  std::optional<fs::path> _resolve(const std::string& name) const {
    fs::path dir = src_.file({"storage", "products"});
    fs::path target = (dir / utf8::to_path(name)).lexically_normal();
    auto inside = [](const fs::path& p, const fs::path& root) {
      auto rel = p.lexically_relative(root);
      return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
    };
    if (!inside(target, dir.lexically_normal())) return std::nullopt;
    std::error_code ec1, ec2;
    fs::path real = fs::weakly_canonical(target, ec1), real_dir = fs::weakly_canonical(dir, ec2);
    if (ec1 || ec2 || !inside(real, real_dir) || !_is_file(real)) return std::nullopt;  // a link out of the folder too
    return real;
  }

  // Reads line by line and stops at the lines a product can hold: the rest of a long file is never read.
  static std::optional<Json> _read(const fs::path& real) {
    std::ifstream in(real, std::ios::binary);
    if (!in) return std::nullopt;
    Json lines = Json::array();
    std::string line;
    for (bool first = true; lines.size() < Store::STOCK_MAX && std::getline(in, line); first = false) {
      if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // Notepad's byte order mark is no part of a line
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!utf8::valid(line)) return std::nullopt;
      if (!utf8::is_blank(line)) lines.push_back(std::move(line));
    }
    if (in.bad()) return std::nullopt;
    return lines;
  }

  const CardinalSource& src_;
  uint64_t budget_;
  std::map<fs::path, std::optional<Json>> read_;
};

void _read_products(const CardinalSource& src, const IniFile& ini, Json& out, uint64_t stock_budget) {
  StockFiles stock(src, stock_budget);
  for (auto& name : ini.sections()) {
    std::string file = _text(ini, name, "productsFileName");
    Json product = {{"title", utf8::cut(utf8::trim(name), 120)},
                    {"kind", file.empty() ? "text" : "stock"},
                    {"text", utf8::cut(_text(ini, name, "response"), 4000)},
                    {"stock", Json::array()},
                    {"file", file},
                    {"missing", false},
                    {"auto", !_flag(ini, name, "disable", false) && !_flag(ini, name, "disableAutoDelivery", false)}};
    if (!file.empty()) {
      bool cut = false;
      if (auto lines = stock.lines(file, cut))
        product["stock"] = std::move(*lines);
      else
        product["missing"] = true;
      if (cut)
        out["notes"].push_back("склад «" + file + "» для «" + utf8::cut(json::str(product, "title"), 40) +
                               "» перенесён не весь — пополните в «Мои товары»");
    }
    out["products"].push_back(std::move(product));
  }
}

void _read_blacklist(const CardinalSource& src, Json& out) {
  fs::path p = src.file({"storage", "cache", "blacklist.json"});
  std::error_code ec;
  if (!fs::exists(p, ec)) return;
  auto bytes = files::read(p);
  auto parsed = bytes && utf8::valid(*bytes) ? json::parse(*bytes) : std::nullopt;
  if (!parsed) {
    out["notes"].push_back("blacklist.json не прочитался");
    return;
  }
  if (!parsed->is_array()) return;
  for (auto& v : *parsed) {
    if (out["blacklist"].size() >= BLACKLIST_READ) break;
    std::string name = utf8::trim(text_of(v));
    if (!name.empty()) out["blacklist"].push_back(std::move(name));
  }
}

Json _read(const CardinalSource& src, uint64_t stock_budget) {
  if (!src.ok()) throw CardinalError(CardinalSource::NOT_FOUND);
  Json out = {{"settings", Json::object()}, {"autoreplies", Json::array()},
              {"products", Json::array()},  {"blacklist", Json::array()},
              {"golden_key", ""},           {"notes", Json::array()}};
  if (auto main = _ini(src, "_main.cfg")) _read_main(*main, out);
  if (auto rules = _ini(src, "auto_response.cfg")) _read_rules(*rules, out);
  if (auto delivery = _ini(src, "auto_delivery.cfg")) _read_products(src, *delivery, out, stock_budget);
  _read_blacklist(src, out);
  return out;
}

}  // namespace

Json cardinal_read(std::string_view path, UnzipLimits limits) {
  try {
    CardinalSource src(path, limits);
    return _read(src, limits.total_max);  // the source's temporary folder goes as it leaves scope, read or not
  } catch (const fs::filesystem_error& e) {
    throw CardinalError(e.what());
  }
}

Json cardinal_public(Json preview) {
  preview["golden_key"] = !json::str(preview, "golden_key").empty();
  // The seller sees what each stock holds by its count and first lines; the lines themselves travel at the import.
  if (preview["products"].is_array())
    for (auto& p : preview["products"]) {
      if (!p["stock"].is_array()) continue;
      p["stock_count"] = p["stock"].size();  // a new member moves the others: no reference is held across it
      Json& stock = p["stock"];
      if (stock.size() > PREVIEW_STOCK_LINES)
        stock.erase(stock.begin() + static_cast<std::ptrdiff_t>(PREVIEW_STOCK_LINES), stock.end());
    }
  return preview;
}

// ---------------------------------------------------------------- applying

namespace {

bool _option(const Json& options, std::string_view key, bool def) {
  const Json& v = member(options, key);
  return v.is_null() ? def : truthy(v);
}

std::string _joined(const Json& keywords) {
  std::string out;
  for (auto& k : keywords) {
    if (!out.empty()) out += " | ";
    out += text_of(k);
  }
  return out;
}

int _apply_rules(Combine& c, const Json& rules, Json& report) {
  int added = 0;
  c.change_setting("autoreplies", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    std::set<std::vector<std::string>> known;
    for (auto& r : list) known.insert(keyword_set(member(r, "keywords")));
    for (auto& r : rules) {
      if (!known.insert(keyword_set(r["keywords"])).second) {
        report["skipped"].push_back("правило «" + utf8::cut(_joined(r["keywords"]), 40) + "» уже есть");
        continue;
      }
      if (list.size() >= RULES_CAP) continue;
      Json rule = r;
      rule["source"] = "cardinal";
      list.push_back(std::move(rule));
      ++added;
    }
    return added > 0;
  });
  return added;
}

void _apply_products(Combine& c, const Json& products, Json& report) {
  int made = 0, mapped = 0;
  Json mappings = Json::array();
  for (auto& p : products) {
    std::string title = json::str(p, "title");
    std::string id;
    for (auto& have : c.local_products())
      if (utf8::iequals(json::str(have, "title"), title)) {
        id = json::str(have, "id");
        break;
      }
    if (!id.empty()) {
      report["skipped"].push_back("товар «" + utf8::cut(title, 40) + "» уже есть");
    } else {
      Json saved = c.save_product({{"title", title}, {"kind", p["kind"]}, {"text", p["text"]}, {"stock", p["stock"]}});
      id = json::str(saved, "id");
      ++made;
      if (json::flag(p, "missing", false))
        report["notes"].push_back("склад «" + json::str(p, "file") + "» для «" + utf8::cut(title, 40) +
                                  "» не найден — пополните в «Мои товары»");
    }
    mappings.push_back({{"pattern", utf8::cut(title, 120)},
                        {"product_slug", "local:" + id},
                        {"auto", json::flag(p, "auto", true)},
                        {"stock_lots", json::str(p, "kind") == "stock"}});
  }
  c.change_setting("mappings", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    std::set<std::string> known;
    for (auto& m : list) known.insert(utf8::lower(json::str(m, "pattern")));
    for (auto& m : mappings) {
      if (list.size() >= MAPPINGS_CAP) break;
      if (!known.insert(utf8::lower(json::str(m, "pattern"))).second) continue;
      list.push_back(m);
      ++mapped;
    }
    return mapped > 0;
  });
  report["products"] = made;
  report["mappings"] = mapped;
}

int _apply_blacklist(Combine& c, const Json& names, double now) {
  int added = 0;
  c.change_setting("blacklist", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    std::set<std::string> known;
    for (auto& e : list) known.insert(utf8::lower(e.is_object() ? json::str(e, "name") : text_of(e)));
    for (auto& n : names) {
      if (list.size() >= BLACKLIST_CAP) break;
      std::string name = n.get<std::string>();
      if (!known.insert(utf8::lower(name)).second) continue;
      list.push_back({{"name", utf8::cut(name, 120)}, {"reason", "перенос"}, {"at", now}});
      ++added;
    }
    return added > 0;
  });
  return added;
}

}  // namespace

Json cardinal_apply(Combine& c, std::string_view path, const Json& options, UnzipLimits limits) {
  Json found = cardinal_read(path, limits);
  Json report = {
      {"settings", 0},      {"autoreplies", 0},         {"products", 0},          {"mappings", 0}, {"blacklist", 0},
      {"account", nullptr}, {"skipped", Json::array()}, {"notes", found["notes"]}};
  if (_option(options, "settings", true) && !found["settings"].empty()) {
    c.update_settings(found["settings"]);
    report["settings"] = found["settings"].size();
  }
  if (_option(options, "autoreplies", true)) report["autoreplies"] = _apply_rules(c, found["autoreplies"], report);
  if (_option(options, "products", true)) _apply_products(c, found["products"], report);
  if (_option(options, "blacklist", true))
    report["blacklist"] = _apply_blacklist(c, found["blacklist"], c.options().clock->now());
  std::string key = json::str(found, "golden_key");
  if (_option(options, "account", false) && !key.empty()) {
    std::string name = utf8::trim(text_of(member(options, "account_name")));
    Json acc = c.add_account(name.empty() ? "Перенесённый" : name, key);
    report["account"] = {{"id", acc["id"]}, {"name", acc["name"]}};
  }
  std::string line = "Перенос настроек: настроек " + text_of(report["settings"]) + ", правил " +
                     text_of(report["autoreplies"]) + ", товаров " + text_of(report["products"]) + ", правил выдачи " +
                     text_of(report["mappings"]) + ", ЧС " + text_of(report["blacklist"]);
  if (!report["account"].is_null()) line += ", аккаунт добавлен";
  c.events().publish(Event::line("info", line));
  return report;
}

}  // namespace zf::tools
