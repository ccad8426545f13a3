/*
 * Fills message templates with values and splits the result into the parts to be sent. time_vars,
 * message_vars and order_vars build the values; _render replaces {name} first and $name second.
 * While doing so it tracks which bytes came from a value, and render_rich uses that to put INERT
 * after each "$" that must not act as a command. split_entities then turns the remaining $sleep,
 * $photo and $new into parts and removes the marks, so a template with outside values has to pass
 * through render_rich before it is split.
 */
#include "engine/textvars.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>

#include "base/clock.h"
#include "base/numbers.h"
#include "base/text.h"
#include "funpay/session.h"

namespace zf::textvars {

// Genitive forms, because they follow a day number, as in "19 сентября". The index is tm_mon,
// which starts at 0.
const std::array<const char*, 12> MONTHS = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                            "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

// Hints for display: rendering looks names up in the value map and not here, so a new entry also
// needs a value supplied under its name. The size is fixed by hand; too many entries do not
// compile, too few leave default-filled ones at the end.
const std::array<VarHint, 30> VARS = {{
    {"$username", "ник покупателя (то же — {buyer})"},
    {"$chat_name", "название чата"},
    {"$message_text", "текст сообщения покупателя"},
    {"$order_id", "номер заказа (то же — {order_id})"},
    {"$order_link", "ссылка на заказ"},
    {"$order_title", "название заказа (то же — {lot})"},
    {"$order_params", "параметры заказа (сервер, сторона, поля покупателя)"},
    {"$order_desc_and_params", "название и параметры"},
    {"$order_desc_or_params", "название, если есть, иначе параметры"},
    {"$game", "игра"},
    {"$category", "раздел"},
    {"$category_fullname", "раздел + игра"},
    {"$amount", "количество в заказе"},
    {"$price", "сумма заказа"},
    {"$product", "строка со склада (в товарах-складах)"},
    {"$stars", "оценка отзыва 1–5"},
    {"$review_text", "текст отзыва"},
    {"$date", "дата ДД.ММ.ГГГГ"},
    {"$date_text", "дата «19 сентября»"},
    {"$full_date_text", "дата «19 сентября 2026 года»"},
    {"$time", "время ЧЧ:ММ"},
    {"$full_time", "время ЧЧ:ММ:СС"},
    {"$status", "статус продавца из настроек"},
    {"$last_seen", "когда продавец последний раз писал сам"},
    {"$viewing", "название лота, который покупатель сейчас открыл (пусто — не на лоте)"},
    {"$viewing_full", "то же, как пишет площадка: игра, раздел, сервер, название"},
    {"$viewing_link", "ссылка на этот лот"},
    {"$sleep=5", "пауза 5 секунд перед следующей частью"},
    {"$photo=ID", "картинка: id файла чата FunPay или файл из «Мои товары»"},
    {"$new", "разбить на два сообщения"},
}};

Json vars_json() {
  Json out = Json::array();
  for (auto& v : VARS) out.push_back({{"var", v.written}, {"desc", v.description}});
  return out;
}

Json time_vars(std::optional<double> moment) {
  double t = moment ? *moment : wall_now();
  // floor rounds down for moments before the epoch too: -0.5 becomes -1, where a plain cast would
  // give 0.
  time_t secs = static_cast<time_t>(std::floor(t));
  std::tm tm = local_tm(secs);
  std::string date_text = fmt::format("{} {}", tm.tm_mday, MONTHS[static_cast<size_t>(tm.tm_mon) % 12]);
  // tm_mon counts from 0 and tm_year from 1900, so day 19, month 8, year 126 is written
  // "19.09.2026".
  return {{"date", fmt::format("{:02d}.{:02d}.{:04d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900)},
          {"date_text", date_text},
          {"full_date_text", fmt::format("{} {:04d} года", date_text, tm.tm_year + 1900)},
          {"time", fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min)},
          {"full_time", fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec)}};
}

// Without a contact name the buyer gets a generic word, while the chat name falls back to the node
// id.
Json message_vars(std::string_view name, std::string_view node, std::string_view text) {
  std::string buyer = name.empty() ? "покупатель" : std::string(name);
  return {{"username", buyer},
          {"buyer", buyer},
          {"chat_name", name.empty() ? std::string(node) : std::string(name)},
          {"chat_id", std::string(node)},
          {"message_text", std::string(text)}};
}

// Strings come out without quotes and null as empty text. Arrays and objects take the default
// branch too, as compact JSON; the replace handler keeps dump from throwing on invalid UTF-8.
std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return numbers::py_bool(v.get<bool>());
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    default: return v.dump(-1, ' ', false, Json::error_handler_t::replace);  // floats in their shortest round-trip form
  }
}

namespace {

// A record member counts as missing when absent, null, false, 0 or "".
const Json* _given(const Json& rec, const char* key) {
  // The result points into rec, so it is valid only while rec lives and is unchanged. Empty arrays
  // and objects count as missing as well.
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  if (it == rec.end()) return nullptr;
  const Json& v = *it;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
      (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty()))
    return nullptr;
  return &v;
}

// The first record wins, so the argument order sets the precedence: order_vars takes the buyer and
// id from the order first, but the game and category from the details first.
std::string _first(const Json& a, const Json& b, const char* key) {
  if (auto* v = _given(a, key)) return value_text(*v);
  if (auto* v = _given(b, key)) return value_text(*v);
  return {};
}

// Joins server, side, the buyer's fields and the player with commas. Server "EU", a field "f1"
// named "Nick" with value "Bob", and player "Bob" give "EU, Nick: Bob".
std::string _params(const Json& info) {
  if (!info.is_object()) return {};
  std::vector<std::string> parts;
  for (const char* k : {"server", "side"})
    if (auto s = json::str(info, k); !s.empty()) parts.push_back(s);
  auto fields = info.find("fields");
  if (fields != info.end() && fields->is_object()) {
    const Json names = info.value("field_names", Json::object());
    for (auto& [id, value] : fields->items()) {
      std::string v = value_text(value);
      if (v.empty()) continue;
      std::string name = names.is_object() ? json::str(names, id) : "";
      // A field without a known name is labelled with its id.
      parts.push_back((name.empty() ? id : name) + ": " + v);
    }
  }
  std::string player = json::str(info, "player");
  // The player is added only if no earlier part contains that text, since it often repeats one of
  // the fields.
  if (!player.empty() &&
      std::none_of(parts.begin(), parts.end(), [&](auto& p) { return p.find(player) != std::string::npos; }))
    parts.push_back(player);
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The order's own price goes before the one in the details. A price of 0 counts as missing and
// gives empty text.
std::string _price(const Json& order, const Json& info) {
  const Json* price = _given(order, "price");
  if (!price) price = _given(info, "price");
  if (!price) return {};
  if (price->is_string()) return price->get<std::string>();  // a price given as text is written unchanged
  if (!price->is_number()) return value_text(*price);
  std::string cur = _first(order, info, "currency");
  // The trim removes the space left over when there is no currency.
  return utf8::trim(numbers::fmt_g(price->get<double>()) + " " + cur);
}

// Looks in the details first, the reverse of _price. A number is cut to a whole one, 3.0 becoming
// "3"; when neither record has a usable amount the answer is "1".
std::string _amount(const Json& order, const Json& info) {
  for (const Json* rec : {&info, &order}) {
    const Json* v = _given(*rec, "amount");
    if (!v) continue;
    if (v->is_number()) return std::to_string(static_cast<long long>(v->get<double>()));
    std::string s = value_text(*v);
    if (!s.empty() && s != "0") return s;
  }
  return "1";
}

}  // namespace

// Puts every key into the result even when its value is empty. Rendering leaves unknown names
// standing as written, so a missing key would show the buyer a literal "$game" instead of nothing.
Json order_vars(const Json& order, const Json& info, std::string_view base) {
  // o and d may refer to this object, so it has to live until the function returns.
  const Json none = Json::object();
  const Json& o = order.is_object() ? order : none;
  const Json& d = info.is_object() ? info : none;
  std::string buyer = _first(o, d, "buyer");
  if (buyer.empty()) buyer = "покупатель";
  std::string id = _first(o, d, "id");
  // An empty base means the default site address, so an order link is complete whenever there is
  // an id.
  std::string origin = base.empty() ? funpay::default_base() : std::string(base);
  std::string title = _first(o, none, "title");
  std::string params = _params(d);
  std::string game = _first(d, o, "game");
  std::string category = _first(d, o, "category");
  std::string stars, review_text;
  if (auto* review = _given(d, "review"); review && review->is_object()) {
    if (auto* r = _given(*review, "rating")) stars = value_text(*r);
    review_text = json::str(*review, "text");
  }
  // With title "Gold" and params "EU" the combined variable is "Gold, EU" and the either-or one
  // "Gold"; without a title both are "EU".
  return {{"username", buyer},
          {"buyer", buyer},
          {"order_id", id},
          {"order_link", id.empty() ? "" : origin + "/orders/" + id + "/"},
          {"order_title", title},
          {"lot", title},
          {"order_params", params},
          {"order_desc_and_params",
           !title.empty() && !params.empty() ? title + ", " + params : (title.empty() ? params : title)},
          {"order_desc_or_params", title.empty() ? params : title},
          {"game", game},
          {"category", category},
          {"category_fullname", utf8::trim(category + " " + game)},
          {"amount", _amount(o, d)},
          {"price", _price(o, d)},
          {"stars", stars},
          {"review_text", review_text}};
}

namespace {

using ValueMap = std::map<std::string, std::string, std::less<>>;

// Text under rendering and, per byte, whether it came in with a value rather than from the seller's template.
struct Marked {
  std::string text;
  // Holds exactly one flag per byte of text. Both add functions extend the two together, and
  // render_rich relies on it when it indexes flags by text position.
  std::vector<bool> inserted;
  void add(std::string_view s, bool value) {
    text.append(s);
    inserted.insert(inserted.end(), s.size(), value);
  }
  // Copies the bytes from b up to but not including e along with their flags, so the second pass
  // does not forget what the first one inserted.
  void add_from(const Marked& m, size_t b, size_t e) {
    text.append(m.text, b, e - b);
    inserted.insert(inserted.end(), m.inserted.begin() + static_cast<ptrdiff_t>(b),
                    m.inserted.begin() + static_cast<ptrdiff_t>(e));
  }
};

// The code point starting at byte i, or -1 for an invalid sequence / the end; len receives its byte length.
int32_t _cp_at(std::string_view s, size_t i, size_t* len = nullptr) {
  if (i >= s.size()) {
    if (len) *len = 0;
    return -1;
  }
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // An invalid sequence reports a length of 1, so a caller can always step past it.
  if (len) *len = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? cp : -1;
}

bool _word_at(std::string_view s, size_t i, size_t* len) {
  int32_t cp = _cp_at(s, i, len);
  return cp >= 0 && utf8::is_word_char(static_cast<char32_t>(cp));
}

// {name}: one or more word characters of any alphabet between braces.
Marked _brace_pass(std::string_view s, const ValueMap& values) {
  // Copies the text up to each "{", then either the value or the brace itself. Values go straight
  // to the output and are not searched for braces again.
  Marked out;
  out.text.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('{', i);
    if (open == std::string_view::npos) break;
    out.add(s.substr(i, open - i), false);
    size_t j = open + 1, len = 0;
    while (j < s.size() && _word_at(s, j, &len)) j += len;
    if (j > open + 1 && j < s.size() && s[j] == '}') {
      auto it = values.find(s.substr(open + 1, j - open - 1));
      if (it != values.end()) {
        out.add(it->second, true);
        i = j + 1;
        continue;
      }
    }
    // Only the brace is copied and the search resumes right behind it, so in "{{buyer}" the first
    // brace stays and the inner {buyer} is still replaced.
    out.add("{", false);
    i = open + 1;
  }
  if (i < s.size()) out.add(s.substr(i), false);
  return out;
}

bool _dollar_name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// $name: the whole run of lower-case Latin letters and underscores, never shortened to find a known name.
Marked _dollar_pass(const Marked& in, const ValueMap& values) {
  std::string_view s = in.text;
  Marked out;
  out.text.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t d = s.find('$', i);
    if (d == std::string_view::npos) break;
    // Text between names keeps the flags it got in the brace pass; add with a fixed flag would
    // lose them.
    out.add_from(in, i, d);
    size_t j = d + 1;
    while (j < s.size() && _dollar_name_char(s[j])) ++j;
    // The whole run is looked up at once: "$date_text" is never read as "$date" followed by
    // "_text". A lone "$" has an empty name and is copied.
    auto it = j > d + 1 ? values.find(s.substr(d + 1, j - d - 1)) : values.end();
    if (it != values.end()) out.add(it->second, true);
    else out.add_from(in, d, j);
    i = j;
  }
  if (i < s.size()) out.add_from(in, i, s.size());
  return out;
}

// Time variables go in first, so a caller's value of the same name replaces them.
Marked _render(std::string_view tmpl, const Json& values, std::optional<double> moment) {
  ValueMap map;
  const Json times = time_vars(moment);
  for (auto& [k, v] : times.items()) map[k] = v.get<std::string>();
  if (values.is_object())
    for (auto& [k, v] : values.items()) map[k] = value_text(v);
  return _dollar_pass(_brace_pass(tmpl, map), map);
}

// Declared ahead because render_rich needs it; the definition is further down.
size_t _entity_at(std::string_view s, size_t i, std::optional<Part>& part);

// Removes the marks render_rich put after a `$`; a mark anywhere else is the sender's own character.
void _drop_inert_marks(std::string& s) {
  // Compacts the string in place: w never overtakes r, so no byte is overwritten before it is
  // read.
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    if (s[r] == '$' && std::string_view(s).substr(r + 1, INERT.size()) == INERT) {
      s[w++] = '$';
      r += 1 + INERT.size();
    } else {
      s[w++] = s[r++];
    }
  }
  s.resize(w);
}

}  // namespace

// The result carries no marks, so it cannot tell the template's "$" from one brought in by a
// value. No template gives empty text, and one without "{" or "$" is returned unchanged.
std::string render(std::optional<std::string_view> tmpl, const Json& values, std::optional<double> moment) {
  if (!tmpl) return {};
  bool maybe_vars = tmpl->find('{') != std::string_view::npos || tmpl->find('$') != std::string_view::npos;
  if (!maybe_vars) return std::string(*tmpl);
  return _render(*tmpl, values, moment).text;
}

std::string render_rich(std::optional<std::string_view> tmpl, const Json& values, std::optional<double> moment) {
  if (!tmpl) return {};
  bool maybe_vars = tmpl->find('{') != std::string_view::npos || tmpl->find('$') != std::string_view::npos;
  if (!maybe_vars) return std::string(*tmpl);
  Marked m = _render(*tmpl, values, moment);
  // A view into m.text, so m must stay unchanged while the loop runs.
  std::string_view s = m.text;
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  for (size_t d; (d = s.find('$', i)) != std::string_view::npos; i = d + 1) {
    // Copies up to and including the "$", so that a mark appended below lands directly behind it,
    // where _drop_inert_marks and split_entities look for it.
    out.append(s.substr(i, d + 1 - i));
    // An entity counts only when every byte of it is the seller's: "$sleep={message_text}" is no pause either.
    bool theirs = m.inserted[d];
    if (!theirs) {
      std::optional<Part> part;
      size_t end = _entity_at(s, d, part);
      // For the template "$sleep={message_text}" and the message "9" the text is "$sleep=9". Its
      // "$" is the seller's, but the byte "9" came with a value, so the dollar is marked and no
      // pause results.
      theirs = end && std::any_of(m.inserted.begin() + static_cast<ptrdiff_t>(d),
                                  m.inserted.begin() + static_cast<ptrdiff_t>(end), [](bool b) { return b; });
    }
    if (theirs) out += INERT;
  }
  out.append(s.substr(i));
  return out;
}

// Marks every "$" whether or not an entity follows, so split_entities reads the whole value as
// text.
std::string inert(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '$') out += INERT;
  }
  return out;
}

// Takes out the marks alone; entities such as "$sleep=5" stay in the text as written.
std::string plain(std::string_view rich) {
  std::string out(rich);
  _drop_inert_marks(out);
  return out;
}

// A pair of kind and content: a pause carries its seconds as a number, the other kinds carry text.
Json Part::to_json() const {
  switch (kind) {
    case Kind::sleep: return Json::array({"sleep", seconds});
    case Kind::photo: return Json::array({"photo", value});
    default: return Json::array({"text", value});
  }
}

namespace {

// Slashes are not among these characters, so a picture name never contains a path separator.
bool _photo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}
bool _digit(char c) { return c >= '0' && c <= '9'; }

// The end of the entity starting at the '$' at i, or 0 when there is none there; fills the part it yields.
size_t _entity_at(std::string_view s, size_t i, std::optional<Part>& part) {
  std::string_view rest = s.substr(i);
  if (rest.starts_with("$photo=")) {
    size_t j = i + 7;
    while (j < s.size() && _photo_char(s[j])) ++j;
    if (j == i + 7) return 0;
    // Read as a whole code point so that blanks outside ASCII also end the name.
    int32_t next = _cp_at(s, j);
    // A name followed by anything but a blank, another entity or the end is no entity: "$photo=a.png," stays text.
    if (j < s.size() && s[j] != '$' && !(next >= 0 && utf8::is_space(static_cast<char32_t>(next)))) return 0;
    part = Part{Part::Kind::photo, std::string(s.substr(i + 7, j - i - 7)), 0};
    return j;
  }
  if (rest.starts_with("$new")) {
    size_t len = 0;
    if (_word_at(s, i + 4, &len)) return 0;  // "$newest" is a word, not a split
    // A nonzero end with no part means a split: the text is cut here and nothing is put in
    // between.
    part.reset();
    return i + 4;
  }
  if (rest.starts_with("$sleep=")) {
    size_t j = i + 7;
    while (j < s.size() && _digit(s[j])) ++j;
    if (j == i + 7) return 0;
    // The dot belongs to the number only if a digit follows. "$sleep=1.5" is one and a half
    // seconds, while in "$sleep=5." the dot remains text.
    if (j + 1 < s.size() && s[j] == '.' && _digit(s[j + 1])) {
      j += 1;
      while (j < s.size() && _digit(s[j])) ++j;
    }
    // Digits that parse_plain cannot turn into a number count as the longest pause, and so does
    // anything above it.
    double secs = numbers::parse_plain(s.substr(i + 7, j - i - 7)).value_or(MAX_SLEEP);
    part = Part{Part::Kind::sleep, {}, std::min(secs, MAX_SLEEP)};
    return j;
  }
  // Zero is free to mean "none", because a real entity ends at least four bytes after its start.
  return 0;
}

// Trims the piece before dropping the marks, and a piece that ends up empty makes no part, so two
// entities in a row do not produce a blank message between them.
void _push_text(std::vector<Part>& out, std::string_view piece) {
  std::string t = utf8::trim(piece);
  _drop_inert_marks(t);
  if (!t.empty()) out.push_back(Part{Part::Kind::text, std::move(t), 0});
}

}  // namespace

std::vector<Part> split_entities(std::string_view text) {
  std::vector<Part> out;
  // piece is where the text not yet handed out begins, i where the search for the next "$" goes
  // on. They part ways when a "$" turns out to be ordinary text.
  size_t piece = 0, i = 0;
  double slept = 0;  // a text's pauses together hold the account's worker at most MAX_SLEEP
  while ((i = text.find('$', i)) != std::string_view::npos) {
    std::optional<Part> part;
    // A marked "$" is not even tried as an entity and stays in the current piece, where _push_text
    // removes its mark.
    size_t end = text.substr(i + 1, INERT.size()) == INERT ? 0 : _entity_at(text, i, part);
    if (!end) {
      ++i;
      continue;
    }
    _push_text(out, text.substr(piece, i - piece));
    if (part && part->kind == Part::Kind::sleep) {
      // Each pause gets at most what the earlier ones left over: after one of MAX_SLEEP, the next
      // is cut to 0 but still listed as a part.
      part->seconds = std::min(part->seconds, MAX_SLEEP - slept);
      slept += part->seconds;
    }
    if (part) out.push_back(std::move(*part));
    piece = i = end;
  }
  // The text after the last entity, or the whole text if there was none. "Hi $new there" gives
  // "Hi" from the loop and "there" from this call.
  _push_text(out, text.substr(piece));
  return out;
}

}  // namespace zf::textvars
