/*
 * Asks a buyer for a product's fields one by one in the order's chat and passes the collected
 * answers on to delivery; an order that cannot go on by itself lands in the seller's queue.
 * start() registers the questionnaire and sends the first question, then answer() takes each later
 * message of that chat and moves on, asks again or gives up. Running questionnaires sit in a map
 * keyed by chat and guarded by mu_, which is released before the chat, the queue or delivery is
 * called. Question texts and answer parsing share one reading of the options, so the number a
 * buyer sees is the number that is accepted.
 */
#include "engine/questionnaire.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/numbers.h"
#include "base/text.h"
#include "engine/outbox.h"
#include "engine/textvars.h"

namespace zf {

namespace {

// Compared with the whole trimmed, lower-cased reply: "Да" passes, "да, конечно" does not. New
// entries must be lower case.
const char* const YES[] = {"да", "ага", "угу", "+", "yes", "y", "нужно", "хочу", "давай"};
const char* const NO[] = {"нет", "неа", "-", "no", "n", "не нужно", "не надо"};

template <size_t N>
bool _one_of(const std::string& s, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* w) { return s == w; });
}

// A bound may be a number or a numeric string. Absent or unreadable means no limit on that side.
std::optional<double> _bound(const Json& field, const char* key) {
  auto it = field.find(key);
  if (it == field.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return numbers::parse_plain(utf8::trim(it->get<std::string>()));
  return std::nullopt;
}

// The first number: digits with an optional fraction after "." or ","; the sign is not read.
std::optional<double> _first_number(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
  if (i == s.size()) return std::nullopt;
  std::string digits;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
  // A separator counts only with a digit right after it: "5,5 шт" gives 5.5, while "5." gives 5.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && s[i + 1] >= '0' && s[i + 1] <= '9') {
    digits += '.';
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
  }
  return numbers::parse_plain(digits);  // nullopt when too long to be a number
}

struct Option {
  Json value;
  std::string label;
};

// Accepts three shapes: a [value, label] pair, an object with value and label, or a bare value
// that serves as its own label. The list order is kept because buyers answer by position.
std::vector<Option> _options(const Json& field) {
  std::vector<Option> out;
  auto it = field.find("options");
  if (it == field.end() || !it->is_array()) return out;
  for (auto& o : *it) {
    if (o.is_array() && o.size() >= 2) {
      out.push_back({o[0], textvars::value_text(o[1])});
    } else if (o.is_object()) {
      Json v = o.value("value", Json(nullptr));
      std::string label = json::str(o, "label");
      out.push_back({v, label.empty() ? textvars::value_text(v) : label});
    } else {
      out.push_back({o, textvars::value_text(o)});
    }
  }
  return out;
}

// Runs of Latin a–z, Cyrillic а–я and ё, and digits, lower-cased.
std::set<std::u32string> _words(const std::string& lowered) {
  std::set<std::u32string> out;
  std::u32string cur;
  for (char32_t c : utf8::decode(lowered)) {
    // Anything else ends a word, capitals included, hence the lower-cased input: "steam-ключ 2"
    // gives "steam", "ключ" and "2". The letter ё is listed apart because it lies outside the а–я
    // range in Unicode.
    bool w = (c >= U'a' && c <= U'z') || (c >= U'а' && c <= U'я') || c == U'ё' || (c >= U'0' && c <= U'9');
    if (w) {
      cur += c;
    } else if (!cur.empty()) {
      out.insert(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.insert(cur);
  return out;
}

// Runs from the strictest match to the loosest, and each step tries all options before the next
// begins. The result is the option's value as text, not its label.
std::optional<Json> _select(const Json& field, const std::string& text, const std::string& low) {
  auto opts = _options(field);
  if (opts.empty()) return std::nullopt;
  // 1. A number of one or two digits, optionally followed by ")" or ".".
  {
    size_t i = 0;
    std::string digits;
    while (i < text.size() && (text[i] >= '0' && text[i] <= '9')) digits += text[i++];
    if (!digits.empty() && digits.size() <= 2) {
      if (i < text.size() && (text[i] == ')' || text[i] == '.')) ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      // The whole reply must be used up: "2)" picks the second option, "2 шт" goes on to the steps
      // below. Position beats value: with options 3 and 1, the reply "1" returns 3. A number out
      // of range is not refused here, as it may still match a value.
      if (i == text.size()) {
        int n = std::stoi(digits);
        if (n >= 1 && n <= static_cast<int>(opts.size())) return Json(textvars::value_text(opts[n - 1].value));
      }
    }
  }
  std::vector<std::string> labels, values;
  for (auto& o : opts) {
    labels.push_back(utf8::lower(o.label));
    values.push_back(utf8::lower(textvars::value_text(o.value)));
  }
  // 2. The whole value or label.
  for (size_t i = 0; i < opts.size(); ++i)
    if (low == values[i] || low == labels[i]) return Json(textvars::value_text(opts[i].value));
  // 3. One inside the other.
  for (size_t i = 0; i < opts.size(); ++i) {
    // An empty string is found inside any other, so this relies on parse_answer() having refused
    // empty replies, and empty labels are skipped below for the same reason. The first option that
    // fits wins: "дней" picks "30 дней" ahead of "90 дней".
    bool in_label = labels[i].find(low) != std::string::npos;
    bool label_in = !labels[i].empty() && low.find(labels[i]) != std::string::npos;
    bool in_value = values[i].find(low) != std::string::npos;
    if (in_label || label_in || in_value) return Json(textvars::value_text(opts[i].value));
  }
  // 4. The most shared words.
  auto said = _words(low);
  size_t best = 0, best_i = 0;
  for (size_t i = 0; i < opts.size(); ++i) {
    size_t shared = 0;
    for (auto& w : _words(labels[i])) shared += said.count(w);
    // The strict comparison leaves a tie with the earlier option. For labels "аккаунт steam" and
    // "ключ steam", the reply "нужен ключ для steam" shares one word with the first and two with
    // the second, so the second wins.
    if (shared > best) best = shared, best_i = i;
  }
  if (best == 0) return std::nullopt;
  return Json(textvars::value_text(opts[best_i].value));
}

std::string _label(const Json& field) {
  std::string l = json::str(field, "label");
  return l.empty() ? json::str(field, "key") : l;
}

}  // namespace

// An empty result means the reply is refused and the caller decides whether to ask again. Accepted
// values are a boolean for a checkbox, a number for a number field and text for the rest.
std::optional<Json> parse_answer(const Json& field, std::string_view raw) {
  std::string text = utf8::trim(raw);
  if (text.empty()) return std::nullopt;
  std::string low = utf8::lower(text);
  std::string type = json::str(field, "type");
  if (type == "checkbox") {
    if (_one_of(low, YES)) return Json(true);
    if (_one_of(low, NO)) return Json(false);
    return std::nullopt;
  }
  if (type == "number") {
    auto v = _first_number(text);
    if (!v) return std::nullopt;
    // Both bounds are inclusive, and a number outside them is refused rather than clamped.
    if (auto lo = _bound(field, "min"); lo && *v < *lo) return std::nullopt;
    if (auto hi = _bound(field, "max"); hi && *v > *hi) return std::nullopt;
    // Whole numbers are stored as integers, so 5 does not turn into 5.0. Below 9e15 a double still
    // holds every integer exactly and the cast cannot overflow.
    if (*v == std::floor(*v) && std::fabs(*v) < 9e15) return Json(static_cast<int64_t>(*v));
    return Json(*v);
  }
  if (type == "select") return _select(field, text, low);
  double max_len = json::num(field, "max_len", 0);
  // Testing for at least 1 before the cast keeps negative lengths out of size_t. Longer text is
  // shortened, not refused.
  size_t n = max_len >= 1 ? static_cast<size_t>(max_len) : 300;
  return Json(utf8::cut(text, n));
}

std::string question_text(const Json& field, bool retry) {
  std::vector<std::string> lines;
  lines.push_back(std::string(retry ? "Не понял ответ. " : "") + _label(field) + "?");
  std::string type = json::str(field, "type");
  if (type == "select") {
    std::string list;
    int i = 0;
    // Numbering starts at 1, as _select() expects: "1) 30 дней; 2) 90 дней".
    for (auto& o : _options(field)) list += (list.empty() ? "" : "; ") + std::to_string(++i) + ") " + o.label;
    lines.push_back("Ответьте номером или словом: " + list);
  } else if (type == "checkbox") {
    lines.push_back("Ответьте «да» или «нет».");
  } else if (type == "number") {
    // The range is shown only when both bounds can be read; a single bound is still enforced by
    // parse_answer(). A bound that was read also proves its key exists, which indexing a const
    // object requires.
    auto lo = _bound(field, "min"), hi = _bound(field, "max");
    // Bounds as the seller wrote them: 1000000 stays 1000000, not 1e+06.
    lines.push_back(std::string("Одним числом") +
                    (lo && hi ? ", от " + textvars::value_text(field["min"]) + " до " + textvars::value_text(field["max"])
                              : "") +
                    ".");
  } else if (std::string ph = json::str(field, "placeholder"); !ph.empty()) {
    lines.push_back("Например: " + ph);
  }
  std::string out;
  for (auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Picks the Russian noun form: 1 and 21 take the first, 3 and 24 the second, 0, 5 and 112 the
// third. 112 leaves 12, which the 11–19 test catches before its last digit could choose the second
// form.
std::string _plural(long long n, std::string_view one, std::string_view few, std::string_view many) {
  long long m = n % 100;
  if (m < 0) m = -m;
  if (m >= 11 && m <= 19) return std::string(many);
  long long d = m % 10;
  if (d == 1) return std::string(one);
  if (d >= 2 && d <= 4) return std::string(few);
  return std::string(many);
}

// ---------------------------------------------------------------- the running questionnaires

Questionnaires::Questionnaires(AccountContext& context) : x_(context) {}

std::vector<std::string> Questionnaires::nodes() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<uint64_t, std::string>> by_start;
  for (auto& [node, q] : running_) by_start.emplace_back(q.seq, node);
  // Sequence numbers are handed out under the same mutex and do not repeat, so this gives the
  // order in which the questionnaires started.
  std::sort(by_start.begin(), by_start.end());
  std::vector<std::string> out;
  for (auto& [seq, node] : by_start) out.push_back(node);
  return out;
}

size_t Questionnaires::count() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

void Questionnaires::start(const Json& order, const Json& product) {
  std::string oid = json::str(order, "id");
  std::string node = x_.market.order_chat(oid);
  if (node.empty()) {
    x_.pending.add_pending(x_.aid, order, product, "не нашли чат покупателя");
    return;
  }
  Running q;
  q.order = order;
  q.product = product;
  if (auto f = product.find("fields"); f != product.end() && f->is_array())
    for (auto& field : *f)
      if (field.is_object() && !json::str(field, "key").empty()) q.fields.push_back(field);
  // Fields without a key were left out above, since answers are stored by key. With nothing to
  // ask, the order goes straight to delivery with empty answers.
  if (q.fields.empty()) {
    if (deliver) deliver(order, product, Json::object(), node);
    return;
  }
  std::optional<Running> earlier;
  {
    std::lock_guard lk(mu_);
    q.seq = ++seq_;
    // Taking the old entry out and putting the new one in happen under one lock, so no reply can
    // fall between them. Starting the same order again simply begins from the first question, with
    // no item for the seller.
    if (auto it = running_.find(node); it != running_.end() && json::str(it->second.order, "id") != oid)
      earlier = std::move(it->second);
    // Stored before the question is sent, so even a very quick reply finds its questionnaire. The
    // map gets a copy because q is still read below, outside the lock.
    running_[node] = q;
  }
  if (earlier) {
    // One questionnaire per chat: the earlier order waits for the seller with what its buyer answered so far.
    x_.pending.add_pending(x_.aid, earlier->order, earlier->product,
                        "анкета прервана новым заказом " + oid + " в этом чате — уточните у покупателя", false,
                        {{"form", earlier->answers}, {"node", node}});
  }
  size_t n = q.fields.size();
  std::string text;
  if (x_.settings.flag("service_msgs"))
    text = "Спасибо за заказ! Чтобы выполнить его, уточню " + std::to_string(n) + " " +
           _plural(static_cast<long long>(n), "деталь", "детали", "деталей") + ".\n\n";
  text += question_text(q.fields.front());
  x_.outbox.say(node, text);
  x_.log.log("ask", "Опрос по заказу " + oid + " начат (" + std::to_string(n) + " вопросов)", {{"order", order}});
}

// False means this chat has no questionnaire and the message was not used; true means it was
// taken, even if refused as an answer.
bool Questionnaires::answer(const std::string& node, const std::string& text) {
  std::unique_lock lk(mu_);
  auto it = running_.find(node);
  if (it == running_.end()) return false;
  Running& q = it->second;
  // Copied because it is read again after the unlock, when start() may have replaced the entry.
  // The index is in range: a questionnaire starts with at least one field and leaves the map after
  // its last.
  const Json field = q.fields[q.i];
  std::string low = utf8::lower(utf8::trim(text));
  std::optional<Json> value;
  if (!json::flag(field, "required", false) && _one_of(low, SKIP_WORDS))
    value = json::str(field, "type") == "checkbox" ? Json(false) : Json("");
  else
    value = parse_answer(field, text);
  // The second test catches a select option whose value is empty: it parses, but does not satisfy
  // a required field.
  bool rejected = !value || (json::flag(field, "required", false) && value->is_string() && value->get<std::string>().empty());
  if (rejected) {
    ++q.retries;
    // A question mark in a refused reply hands the chat over at once, as the buyer is probably
    // asking something. The retry count applies to one field, being reset after each accepted
    // answer.
    if (q.retries > QUESTION_RETRIES || text.find('?') != std::string::npos) {
      // Moved out before erase() destroys the entry that q refers to.
      Running copy = std::move(q);
      running_.erase(it);
      lk.unlock();
      _fail(node, copy, "покупатель отвечает не по форме");
    } else {
      lk.unlock();
      x_.outbox.say(node, question_text(field, true));
    }
    return true;
  }
  q.answers[json::str(field, "key")] = *value;
  ++q.i;
  q.retries = 0;
  if (q.i < q.fields.size()) {
    Json next = q.fields[q.i];
    lk.unlock();
    x_.outbox.say(node, question_text(next));
    return true;
  }
  // Removed before delivery begins, so messages the buyer sends meanwhile are not taken as
  // answers.
  Running done = std::move(q);
  running_.erase(it);
  lk.unlock();
  x_.outbox.service(node, "Спасибо! Готовлю заказ — это займёт до минуты.");
  try {
    if (deliver) deliver(done.order, done.product, done.answers, node);
  } catch (const std::exception& e) {
    // The questionnaire is over: without this item the order would be left with nobody.
    x_.pending.add_pending(x_.aid, done.order, done.product,
                        "выдача после анкеты прервалась: " + utf8::cut(e.what(), 120), false,
                        {{"form", done.answers}, {"node", node}});
    // Thrown on after the order is queued, so errors meant for the worker loop, such as an expired
    // session, still reach it.
    throw;
  }
  return true;
}

void Questionnaires::_fail(const std::string& node, const Running& q, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // The chat may already hold a newer questionnaire; comparing sequence numbers keeps that one
    // running.
    if (auto it = running_.find(node); it != running_.end() && it->second.seq == q.seq) running_.erase(it);
  }
  x_.outbox.service(node, "Передал продавцу — он ответит вам лично.");
  std::string oid = json::str(q.order, "id");
  // The answers so far and the chat travel with the item, so the seller can carry on from where
  // the buyer stopped.
  x_.pending.add_pending(x_.aid, q.order, q.product, reason, false, {{"form", q.answers}, {"node", node}});
  Event e = Event::line("warn", "Опрос по заказу " + oid + " остановлен: " + reason, {{"order", q.order}});
  e.notify("Нужна ваша помощь", "Заказ " + oid + ": " + reason);
  x_.log.publish(std::move(e));
}

}  // namespace zf
