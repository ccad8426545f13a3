/*
 * Describes the settings keys in one table: type, default value, how an incoming value is cleaned
 * and the place in a backup. Small builders fill the common row shapes; rows that need other
 * fields are written out in full. Lookups, default objects and the backup key list are all derived
 * from these rows, so a new setting needs a row here and no second list in these functions.
 */
#include "store/settings_schema.h"

#include <algorithm>

namespace zf::settings {
namespace {

// A backup of 0 keeps the key out of backup_keys(); a positive number is its place there.
Setting _flag(std::string key, bool def, int backup = 0) {
  return {.key = std::move(key), .type = Type::flag, .value = def, .clean = Clean::flag, .backup = backup};
}
// A whole number the route clamps; `empty` is what an empty value stores.
Setting _integer(std::string key, int def, int lo, int hi, int empty, bool lenient, int backup = 0) {
  // The bounds become double because number rows use the same fields. `empty` need not equal
  // `def`: greeting_cooldown_days starts at 30 but has 0 for empty, both within its 0..3650.
  return {.key = std::move(key), .type = Type::integer, .value = def, .clean = Clean::integer, .min = double(lo),
          .max = double(hi), .empty = double(empty), .lenient = lenient, .backup = backup};
}
// Sets a lower bound of 0 and no upper one, and gives no backup place.
Setting _price(std::string key, int def) {
  return {.key = std::move(key), .type = Type::number, .value = def, .clean = Clean::number, .min = 0};
}
Setting _text(std::string key, const char* def, size_t chars, int backup = 0) {
  return {.key = std::move(key), .type = Type::text, .value = def, .clean = Clean::text, .chars = chars,
          .backup = backup};
}
// Kept by the program and its own routes, never by the settings route.
Setting _list(std::string key, int backup = 0) {
  return {.key = std::move(key), .type = Type::list, .value = Json::array(), .backup = backup};
}

// Row order does not decide the order in a backup, the backup number does. Those in use run from 1
// to 29 without a repeat, so the next free one is 30. Designated initializers must follow the
// field order of Setting, or the row does not compile.
std::vector<Setting> _table() {
  return {
      {.key = "session_token", .type = Type::text, .value = "", .sealed = true, .shown = Shown::whether_set},
      {.key = "accounts", .type = Type::list, .value = Json::array(), .shown = Shown::without_secrets},
      // Kept for the interface and backups; the raise schedule does not read it.
      _integer("raise_interval_min", 5, 1, 1440, 5, false, 2),
      _integer("poll_seconds", 4, 3, 60, 4, false, 1),
      _list("autoreplies", 8),
      {.key = "autoreplies_seeded", .type = Type::flag, .value = false},
      _list("mappings", 9),
      _flag("ai_reply", false, 10),
      _text("ai_notes", "", 4000, 11),
      // Empty stores 0 (no reminder), not the default: the seller cleared the field.
      _integer("confirm_remind_hours", 12, 0, 168, 0, false, 12),
      _text("confirm_remind_text",
            "Привет! Если всё получили и всё в порядке — подтвердите, пожалуйста, заказ на FunPay и оставьте отзыв. "
            "Если что-то не так — напишите здесь, разберёмся.",
            1000, 13),
      {.key = "products_local", .type = Type::list, .value = Json::array(), .shown = Shown::without_secrets,
       .backup = 14},
      _list("packs_installed", 15),
      _flag("greeting_on", false, 16),
      _text("greeting_text", "Здравствуйте, $username! Я на связи — если вопрос по лоту, пишите прямо здесь, отвечу быстро.",
            2000, 17),
      // Empty stores 0: greet a chat only once.
      _integer("greeting_cooldown_days", 30, 0, 3650, 0, false, 18),
      _flag("greeting_only_new", false, 19),
      _flag("confirm_reply_on", false, 20),
      _text("confirm_reply_text", "Спасибо за заказ, $username! Если всё понравилось — буду рад отзыву. Приходите ещё 🙂",
            2000, 21),
      _flag("review_chat_on", false),
      _text("review_chat_text", "Спасибо за отзыв, $username! 💛 Вы делаете магазин лучше. Заглядывайте ещё 🎁", 2000),
      _integer("review_chat_min_stars", 4, 1, 5, 4, false),
      _flag("review_reply_on", false, 22),
      _flag("review_reply_ai", false, 23),
      {.key = "review_reply_texts",
       .type = Type::object,
       .value = {{"5", "Спасибо за отзыв и высокую оценку, $username! Рад, что всё понравилось — заходите ещё."},
                 {"4", "Спасибо за отзыв, $username! Если чего-то не хватило до пяти звёзд — напишите, исправлю."},
                 {"3", "Спасибо за честный отзыв, $username. Напишите в чат, что пошло не так — разберёмся."},
                 {"2", "Спасибо за отзыв, $username. Мне жаль, что так вышло — напишите, что случилось, решим."},
                 {"1", "Спасибо за отзыв, $username. Хочу разобраться: напишите в чат, что произошло — исправлю."}},
       .clean = Clean::star_texts,
       .chars = 999,
       .backup = 24},
      _text("signature", "", 200, 25),
      _flag("pult_on", false),
      {.key = "pult_kinds", .type = Type::object, .value = Json::object(), .clean = Clean::switches},
      _integer("pult_quiet_from", 0, 0, 23, 0, true),
      _integer("pult_quiet_to", 0, 0, 23, 0, true),
      _flag("pult_summary", true),
      {.key = "wake_keyword", .type = Type::text, .value = "!разбудить", .clean = Clean::text, .chars = 40, .trim = true},
      _price("wake_min_price", 0),
      _flag("dumping_on", false),
      _list("dumping_rules"),
      _flag("review_guard_on", false),
      _integer("review_guard_stars", 2, 1, 5, 2, true),
      _price("review_guard_max_price", 500),
      _flag("review_guard_refund", false),
      _flag("review_guard_blacklist", true),
      _flag("review_guard_skip_abusers", true),
      _flag("restore_after_sale", false),
      _flag("stock_amount_sync", false),
      {.key = "withdraw_fee_pct", .type = Type::number, .value = 3},
      {.key = "fx_rates", .type = Type::object, .value = {{"usd", 90}, {"eur", 100}}},
      _text("status_text", "", 1000, 26),
      _list("blacklist", 27),
      _list("templates", 28),
      _flag("questionnaire_in_chat", false, 7),
      _flag("sound", true, 5),
      _flag("notify", true, 4),
      _flag("autostart", false, 6),
      // Not written at first start: a file from before these keys reads the same as a new one.
      {.key = "service_msgs", .type = Type::flag, .value = true, .applies = Applies::absent, .clean = Clean::flag},
      {.key = "deliver_mode",
       .type = Type::text,
       .value = "code",
       .applies = Applies::absent,
       .clean = Clean::word,
       .words = {"code", "link", "both"},
       .backup = 3},
      {.key = "paused_by_pult", .type = Type::flag, .value = false, .applies = Applies::absent},
      // Carried by backups of earlier versions; nothing reads it.
      {.key = "notify_events", .type = Type::object, .applies = Applies::none, .backup = 29},
  };
}

}  // namespace

// The first call builds the table, and concurrent first callers wait until it is done. It never
// changes afterwards, so pointers into it, such as those find() returns, stay valid until static
// objects are destroyed at exit.
const std::vector<Setting>& all() {
  static const std::vector<Setting> rows = _table();
  return rows;
}

// A linear scan for the exact, case-sensitive name; an unknown key gives null, which the caller
// must check.
const Setting* find(std::string_view key) {
  for (auto& s : all())
    if (s.key == key) return &s;
  return nullptr;
}

// An unknown key counts as not sealed.
bool sealed(std::string_view key) {
  auto* s = find(key);
  return s && s->sealed;
}

// Matches `applies` exactly, so the groups do not overlap: Applies::absent gives service_msgs
// true, deliver_mode "code" and paused_by_pult false. The object is built anew per call, so
// changing it leaves the table alone.
Json defaults(Applies applies) {
  Json out = Json::object();
  for (auto& s : all())
    if (s.applies == applies) out[s.key] = s.value;
  return out;
}

// Joins the groups that defaults() keeps apart, the absent rows included. Only notify_events is
// marked none and left out; its row sets no default value.
Json every_default() {
  Json out = Json::object();
  for (auto& s : all())
    if (s.applies != Applies::none) out[s.key] = s.value;
  return out;
}

// Sorts pointers to avoid copying rows with their Json values. std::sort does not keep equal
// elements in order, so two rows sharing a number would have no fixed order. The result opens with
// poll_seconds (1), raise_interval_min (2) and deliver_mode (3), though the last stands near the
// table's end.
std::vector<std::string> backup_keys() {
  std::vector<const Setting*> rows;
  for (auto& s : all())
    if (s.backup > 0) rows.push_back(&s);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->backup < b->backup; });
  std::vector<std::string> keys;
  for (auto* s : rows) keys.push_back(s->key);
  return keys;
}

}  // namespace zf::settings
