// Read-only pages: main page, profiles, public category pages, offer pages, balance, rating restrictions, login.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/clock.h"
#include "base/http/forms.h"
#include "base/numbers.h"
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

// Resolves a request's cookie to an account and renders the market's state as HTML. Handlers take
// the lock, call who(), and then choose how strict to be: public pages turn away only a bad key,
// while the balance and restrictions pages need an account. Private builders produce fragments
// from lots and offers, the text helpers format money, dates and waits, and page() wraps the
// result in the common layout. The account pointer in Who refers into the market, so it must not
// be used after the lock is released.
Who who(Market& m, const Request& r) {
  Who w;
  std::string key = r.cookie("golden_key");
  // No cookie means a guest: me is null and bad_key stays false, so public pages are still served.
  if (key.empty()) return w;
  w.me = m.by_key(key);
  // An expired key is treated just like an unknown one. Clearing me as well lets later code test
  // that pointer alone without looking at expired.
  if (!w.me || w.me->expired) {
    w.me = nullptr;
    w.bad_key = true;
  }
  return w;
}

// True for guests and for bad keys alike, which makes it stricter than testing bad_key.
bool needs_login(const Who& w) { return w.me == nullptr; }

// The target is encoded so that a "?" or "&" inside it stays part of the redirect value instead of
// splitting the login URL's own query.
Response login_redirect(const Market& m, const Request& r) {
  return Response::redirect(m.base + "/account/login?redirect=" + http::url_encode(r.target));
}

// Groups thousands with spaces and prints only the decimals that are needed: 1234567.5 gives "1
// 234 567.5", 12.05 gives "12.05" and 3 gives "3".
std::string money_text(double v) {
  // Rounding comes before the sign test, so a tiny negative such as -0.001 prints as "0" and not
  // "-0".
  v = numbers::round2(v);
  bool neg = v < 0;
  if (neg) v = -v;
  auto whole = static_cast<long long>(v);
  // Adding 0.5 before the cast makes up for binary fractions: 0.29 * 100 comes out just under 29
  // and would be cut to 28.
  int cents = static_cast<int>((v - static_cast<double>(whole)) * 100 + 0.5);
  // Carries a fraction that rounded up to a full unit, so cents stay within 0-99 for the
  // formatting below.
  if (cents == 100) {
    ++whole;
    cents = 0;
  }
  std::string digits = std::to_string(whole), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes before each digit that has a multiple of three digits left, counting itself: in
    // "12345" that is index 2, giving "12 345". Testing i first avoids a leading space when the
    // length is itself a multiple of three.
    if (i && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  // Whole amounts get no decimals, and a trailing zero is dropped: 50 cents become ".5", while 5
  // cents keep their zero as ".05".
  if (cents) out += (cents % 10 ? fmt::format(".{:02d}", cents) : fmt::format(".{}", cents / 10));
  return (neg ? "-" : "") + out;
}

// Picks the shortest form that is still clear, judged by Moscow calendar days: today, yesterday,
// day and month within this year, otherwise with the year.
std::string date_text(double t, double now) {
  static const char* kMonths[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                  "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  // The time is shifted first and then split as UTC, so the result does not depend on the host's
  // time zone.
  auto msk = [](double s) {
    time_t x = static_cast<time_t>(s) + 3 * 3600;  // Moscow: UTC+3 all year
    return utc_tm(x);
  };
  // Yesterday is derived from the moment 24 hours back rather than by subtracting one from the day
  // number, so on 1 January it correctly falls on 31 December of the previous year.
  std::tm d = msk(t), n = msk(now), y = msk(now - 86400);
  // Only minutes are padded: five past nine is "9:05".
  std::string hm = fmt::format("{}:{:02d}", d.tm_hour, d.tm_min);
  // The day of the year repeats annually, so the year has to match too.
  if (d.tm_year == n.tm_year && d.tm_yday == n.tm_yday) return "сегодня, " + hm;
  if (d.tm_year == y.tm_year && d.tm_yday == y.tm_yday) return "вчера, " + hm;
  if (d.tm_year == n.tm_year) return fmt::format("{} {}, {}", d.tm_mday, kMonths[d.tm_mon], hm);
  // tm_year counts from 1900, and tm_mon starts at 0, which lets it index kMonths directly.
  return fmt::format("{} {} {}, {}", d.tm_mday, kMonths[d.tm_mon], d.tm_year + 1900, hm);
}

// Rounds up at each unit so the text does not promise too short a wait: 61 seconds read as 2
// minutes and 3601 seconds as 2 hours. The minute and second words are in the accusative, to
// follow a verb such as "wait".
std::string wait_text(double seconds) {
  // Adding 0.999 before truncation rounds a part of a second up, so 0.2 becomes 1 and 59.5 becomes
  // 60, which then falls into the minutes branch.
  auto s = static_cast<int64_t>(seconds + 0.999);
  if (s >= 3600) {
    int64_t h = (s + 3599) / 3600;
    return std::to_string(h) + " " + ru_plural(h, "час", "часа", "часов");
  }
  if (s >= 60) {
    // Integer ceiling. From 3541 to 3599 seconds it yields 60 minutes, because the hour branch was
    // chosen on the seconds and not on this result.
    int64_t mi = (s + 59) / 60;
    return std::to_string(mi) + " " + ru_plural(mi, "минуту", "минуты", "минут");
  }
  // A zero or negative wait is still worded as one second.
  if (s < 1) s = 1;
  return std::to_string(s) + " " + ru_plural(s, "секунду", "секунды", "секунд");
}

// Wraps content in the shared layout. The title is escaped here but content is inserted as markup,
// so its builder must have escaped any user text. A null me renders the guest version with a login
// link.
std::string page(const Market& m, const Account* me, const std::string& title, const std::string& content) {
  // The page's script data. A guest gets user id 0 and the token "anon"; for an account, the token
  // is the one the order forms must send back. The JSON is full of quotes, so it goes through
  // esc() before it is placed in the attribute.
  Json app{{"locale", me ? me->locale : "ru"},
           {"csrf-token", me ? me->csrf : std::string("anon")},
           {"userId", me ? me->user_id : 0}};
  std::string user = me ? "<div class=\"user-link-dropdown\"><a href=\"" + m.base + "/users/" +
                              std::to_string(me->user_id) + "/\" class=\"user-link-name\">" + esc(me->name) +
                              "</a></div>"
                        : "<a href=\"" + m.base + "/account/login\" class=\"menu-item-login\">Войти</a>";
  return "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + esc(title) +
         "</title>\n</head>\n<body data-app-data=\"" + esc(zf::json::dump(app)) +
         "\">\n<div class=\"wrapper\">\n<header>\n<nav class=\"navbar navbar-default navbar-fixed-top\">\n"
         "<a class=\"navbar-brand\" href=\"" + m.base + "/\">FunPay</a>\n" + user +
         "\n</nav>\n</header>\n<div class=\"content\" id=\"content\">\n" + content +
         "\n</div>\n</div>\n</body>\n</html>\n";
}

namespace {

// Carries the price twice: data-s holds the fmt_price form, and the visible text holds the grouped
// one. The unit is fixed to roubles.
std::string _price_block(double price) {
  return "<div class=\"tc-price\" data-s=\"" + numbers::fmt_price(price) + "\">\n<div>" + money_text(price) +
         " <span class=\"unit\">₽</span></div>\n</div>";
}

// Games with their categories, as the main page lists them.
std::string _games(const Market& m) {
  std::string out = "<div class=\"promo-games\">\n";
  for (const auto& g : m.games) {
    std::string first;
    std::string list;
    for (const auto& c : m.categories) {
      if (c.game_id != g.id) continue;
      // The game's title links to its first category in stored order; the same variable later
      // tells whether the game had any category.
      if (first.empty()) first = c.node_id;
      list += "<li><a href=\"" + m.base + "/lots/" + c.node_id + "/\">" + esc(c.title) + "</a></li>";
    }
    // A game without categories is left out, since its title would have nothing to link to.
    if (first.empty()) continue;
    out += "<div class=\"promo-game-item\">\n<div class=\"game-title\" data-id=\"" + g.id + "\">\n<a href=\"" +
           m.base + "/lots/" + first + "/\">" + esc(g.name) + "</a>\n</div>\n<ul class=\"list-inline\" data-id=\"" +
           g.id + "\">" + list + "</ul>\n</div>\n";
  }
  return out + "</div>";
}

// The offer blocks of a profile: one per category with active lots.
std::string _profile_offers(const Market& m, int64_t uid, bool own) {
  std::string out;
  for (const auto& c : m.categories) {
    std::string rows;
    // Lots are scanned once per category so that rows come out grouped. Within a group they follow
    // the map's order, which compares offer ids as text: "10" comes before "9".
    for (const auto& [id, lot] : m.lots) {
      if (lot.seller_id != uid || lot.node_id != c.node_id || !lot.active()) continue;
      rows += "<a href=\"" + m.base + "/lots/offer?id=" + id + "\" class=\"tc-item\">\n<div class=\"tc-desc\">\n"
              "<div class=\"tc-desc-text\">" + esc(lot.title()) + "</div>\n</div>\n" + _price_block(lot.price()) +
              "\n</a>\n";
    }
    // Skips the heading as well when the user has no active lot in this category.
    if (rows.empty()) continue;
    out += "<div class=\"offer\">\n<div class=\"offer-list-title-container\">\n<div class=\"offer-list-title\">\n"
           "<h3><a href=\"" + m.base + "/lots/" + c.node_id + "/\">" + esc(c.title) + "</a></h3>\n</div>\n";
    // The link to the category's trade page is shown only to the profile's owner.
    if (own)
      out += "<div class=\"offer-list-title-button\">\n<a href=\"" + m.base + "/lots/" + c.node_id +
             "/trade\" class=\"btn btn-default btn-plus\"><i class=\"fa fa-pen\"></i></a>\n</div>\n";
    out += "</div>\n<div class=\"offer-tc-container\">\n<div class=\"tc table-hover table-clickable tc-short "
           "showcase-table tc-sortable\" data-section-type=\"lot\">\n<div class=\"tc-header\">\n"
           "<div class=\"tc-desc\">Описание</div>\n<div class=\"tc-price sort\">Цена</div>\n</div>\n" + rows +
           "</div>\n</div>\n</div>\n";
  }
  return out;
}

// One row of a public category page.
std::string _public_row(const Market& m, const Offer& o) {
  std::string attrs;
  // Filter names and values both come from the offer, so both are escaped before they become
  // attributes.
  for (const auto& [k, v] : o.attrs) attrs += " data-f-" + esc(k) + "=\"" + esc(v) + "\"";
  std::string uid = std::to_string(o.seller_id);
  std::string stars;
  for (int i = 0; i < o.stars; ++i) stars += "<i class=\"fas\"></i>";
  // Either a star or a review count is enough for the rating block. The count goes through
  // money_text only for its grouping: 1234 becomes "1 234".
  std::string reviews = o.stars || o.reviews
      ? "<div class=\"media-user-reviews\">\n<div class=\"rating-stars rating-" + std::to_string(o.stars) + "\">" +
            stars + "</div><span class=\"rating-mini-count\">" + money_text(o.reviews) + "</span>\n</div>\n"
      : "<div class=\"media-user-reviews\">нет отзывов</div>\n";
  // The attributes differ in style: data-online is written as 1 or 0, while data-auto is present
  // only when true. Server and amount cells disappear entirely when empty.
  return "<a href=\"" + m.base + "/lots/offer?id=" + o.offer_id + "\" class=\"tc-item" +
         (o.promo ? " offer-promo offer-promoted" : "") + "\" data-online=\"" + (o.online ? "1" : "0") +
         "\" data-user=\"" + uid + "\"" + (o.autodelivery ? " data-auto=\"1\"" : "") + attrs + ">\n" +
         (o.server.empty() ? "" : "<div class=\"tc-server hidden-xxs\">" + esc(o.server) + "</div>\n") +
         "<div class=\"tc-desc\">\n<div class=\"tc-desc-text\">" + esc(o.title) + "</div>\n</div>\n" +
         (o.amount.empty() ? "" : "<div class=\"tc-amount hidden-xxs\">" + esc(o.amount) + "</div>\n") +
         "<div class=\"tc-user\">\n<div class=\"media media-user " + (o.online ? "online" : "offline") +
         " style-circle\">\n<div class=\"media-left\">\n<div class=\"avatar-photo pseudo-a\" tabindex=\"0\" "
         "data-href=\"" + m.base + "/users/" + uid + "/\"></div>\n</div>\n<div class=\"media-body\">\n"
         "<div class=\"media-user-name\">\n<span class=\"pseudo-a\" tabindex=\"0\" data-href=\"" + m.base + "/users/" +
         uid + "/\">" + esc(o.seller) + "</span>\n</div>\n" + reviews + "</div>\n</div>\n</div>\n" +
         _price_block(o.price) + "\n</a>\n";
}

// The lots of accounts show on public pages like anybody's offers.
Offer _as_offer(const Market& m, const Lot& lot) {
  // Returns an independent copy, so the result can be sorted and rendered together with real
  // offers. Promo, autodelivery and the review count keep their defaults, so an account's lot
  // ranks among the unpromoted ones, with five stars and a count of 0.
  Offer o;
  o.offer_id = lot.offer_id;
  o.node_id = lot.node_id;
  o.seller_id = lot.seller_id;
  o.seller = m.user_name(lot.seller_id);
  o.title = lot.title();
  o.price = lot.price();
  o.amount = lot.get("amount");
  o.server = lot.get("fields[server]");
  o.stars = 5;
  o.online = true;
  return o;
}

}  // namespace

// The handlers keep a reference to the market, which therefore has to outlive the router.
void mount_pages(http::Router& r, Market& m) {
  r.get("/", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    // A guest may read this page, but a key that is unknown or expired is sent to log in rather
    // than quietly shown the guest view.
    if (w.bad_key) return login_redirect(m, q);
    return Response::html(page(m, w.me, "FunPay", "<div class=\"promo-game-list\">\n" + _games(m) + "\n</div>"));
  });

  r.get("/account/login", [&m](Request&) -> http::Reply {
    auto l = m.lock();
    // Always rendered as for a guest and without calling who(): redirecting a bad key from here
    // would lead straight back to this page.
    return Response::html(page(m, nullptr, "Вход",
                               "<form class=\"form-login\" method=\"post\"><input type=\"text\" name=\"login\">"
                               "<input type=\"password\" name=\"password\"></form>"));
  });

  r.get("/users/{uid}", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (w.bad_key) return login_redirect(m, q);
    int64_t uid = 0;
    try {
      // std::stoll throws for text that does not start with a number and for values out of range;
      // both end as a 404.
      uid = std::stoll(q.param("uid"));
    } catch (...) {
      return Response::html(page(m, w.me, "Ошибка", "<h1>Страница не найдена</h1>"), 404);
    }
    if (!m.users.count(uid)) return Response::html(page(m, w.me, "Ошибка", "<h1>Страница не найдена</h1>"), 404);
    // The last argument is true only when the visitor is looking at their own profile, which turns
    // on the edit links.
    std::string content = "<div class=\"profile-header\">\n<div class=\"media-user-name\">" + esc(m.user_name(uid)) +
                          "</div>\n</div>\n<div class=\"mb20\">\n" +
                          _profile_offers(m, uid, w.me && w.me->user_id == uid) + "</div>";
    return Response::html(page(m, w.me, m.user_name(uid), content));
  });

  r.get("/lots/{node}", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (w.bad_key) return login_redirect(m, q);
    const Category* c = m.category(q.param("node"));
    if (!c) return Response::html(page(m, w.me, "Ошибка", "<h1>Страница не найдена</h1>"), 404);
    const Game* g = m.game(c->game_id);
    std::vector<std::string> servers;
    std::string rows;
    std::vector<Offer> all;
    // Competitor offers are collected before the accounts' lots, and the stable sort below keeps
    // that order where promotion and price are equal.
    for (const auto& o : m.offers)
      if (o.node_id == c->node_id) all.push_back(o);
    // Inactive lots stay off the public list.
    for (const auto& [id, lot] : m.lots)
      if (lot.node_id == c->node_id && lot.active()) all.push_back(_as_offer(m, lot));
    // Promoted offers first, then by price, as buyers see them.
    std::stable_sort(all.begin(), all.end(), [](const Offer& a, const Offer& b) {
      // Price is compared only within the same promotion group: a promoted offer at 300 precedes
      // plain ones at 100 and 200.
      return a.promo != b.promo ? a.promo : a.price < b.price;
    });
    for (const auto& o : all) {
      rows += _public_row(m, o);
      // Collects each server name once, in the order of the sorted rows, for the filter list.
      // Offers without a server add no option.
      if (!o.server.empty() && std::find(servers.begin(), servers.end(), o.server) == servers.end())
        servers.push_back(o.server);
    }
    std::string filter = "<form class=\"form-inline showcase-filters\">\n<div class=\"form-group\">\n"
                         "<select name=\"server\" class=\"form-control showcase-filter-input\">"
                         "<option value=\"\">Все серверы</option>";
    for (const auto& s : servers) filter += "<option value=\"" + esc(s) + "\">" + esc(s) + "</option>";
    filter += "</select>\n</div>\n<div class=\"form-group\"><div class=\"checkbox\"><label><input type=\"checkbox\" "
              "class=\"showcase-filter-input\" name=\"online\"><i></i>Только продавцы онлайн</label></div></div>\n"
              "<div class=\"form-group\"><div class=\"checkbox\"><label><input type=\"checkbox\" "
              "class=\"showcase-filter-input\" name=\"auto\"><i></i>Только с автовыдачей</label></div></div>\n</form>";
    std::string content = "<h1>" + esc(c->title) + (g ? " " + esc(g->name) : "") + "</h1>\n" +
                          (w.me ? "<a href=\"" + m.base + "/lots/" + c->node_id +
                                      "/trade\" class=\"btn btn-default\">Мои предложения</a>\n"
                                : "") +
                          filter + "\n<div class=\"tc table-hover table-clickable showcase-table tc-sortable\" "
                          "data-section-type=\"lot\">\n" + rows + "</div>";
    return Response::html(page(m, w.me, c->title, content));
  });

  r.get("/lots/offer", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (w.bad_key) return login_redirect(m, q);
    std::string id = q.query_value("id");
    std::optional<Offer> o;
    // Only the id is looked up here, so a lot that is not active still opens by direct link
    // although the category page omits it.
    if (auto it = m.lots.find(id); it != m.lots.end()) o = _as_offer(m, it->second);
    // The scan runs after the lot lookup and does not stop at a match, so an offer takes
    // precedence over a lot with the same id, and the last of several equal ids is used.
    for (const auto& x : m.offers)
      if (x.offer_id == id) o = x;
    if (!o) return Response::html(page(m, w.me, "Ошибка", "<h1>Предложение не найдено</h1>"), 404);
    std::string desc;
    // Only lots carry a long description; for a competitor's offer it stays empty.
    if (auto it = m.lots.find(id); it != m.lots.end()) desc = it->second.get("fields[desc][ru]");
    std::string content =
        "<div class=\"param-list\">\n" +
        (o->server.empty() ? "" : "<div class=\"param-item\"><h5>Сервер</h5><div>" + esc(o->server) + "</div></div>\n") +
        "<div class=\"param-item\">\n<h5>Краткое описание</h5>\n<div>" + esc(o->title) + "</div>\n</div>\n"
        "<div class=\"param-item\">\n<h5>Подробное описание</h5>\n<div>" + esc(desc) + "</div>\n</div>\n</div>\n"
        "<div class=\"media-user-name\"><a href=\"" + m.base + "/users/" + std::to_string(o->seller_id) + "/\">" +
        esc(o->seller) + "</a></div>\n" + _price_block(o->price);
    return Response::html(page(m, w.me, o->title, content));
  });

  r.get("/account/balance", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    const Account& a = *w.me;
    // Works on a copy, so the default filled in below is never stored in the account.
    Json box = a.withdraw;
    if (box.empty())
      box = {{"currencies",
              {{"rub", {{"channels", Json::array({{{"id", "card_rub"}, {"feeInfo", "Комиссия 3% не менее 30 ₽"}}})}}},
               {"usd", {{"channels", Json::array({{{"id", "card_usd"}, {"feeInfo", "Комиссия 5% не менее 1 $, курс 90.5"}}})}}},
               {"eur", {{"channels", Json::array({{{"id", "card_eur"}, {"feeInfo", "Комиссия 5% не менее 1 €, курс 98.25"}}})}}}}}};
    auto value = [](double v, const char* sign) {
      std::string t = money_text(v);
      // The page shows a decimal comma: "1 234.5" becomes "1 234,5". Replacing every dot is fine
      // because thousands are separated by spaces.
      for (auto& ch : t) if (ch == '.') ch = ',';
      return "<span class=\"balances-value\">" + t + " " + sign + "</span>";
    };
    // The withdrawal data travels as JSON inside an attribute, so it is escaped like the app data
    // in page().
    std::string content = "<div class=\"balances\">\n<div class=\"balances-list\">\n" + value(a.rub, "₽") + "\n" +
                          value(a.usd, "$") + "\n" + value(a.eur, "€") +
                          "\n</div>\n</div>\n<div class=\"withdraw-box\" data-data=\"" + esc(zf::json::dump(box)) +
                          "\"></div>";
    return Response::html(page(m, w.me, "Баланс", content));
  });

  r.get("/sras/info", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    // The restriction text is treated as plain text and escaped, so markup in it would show
    // literally.
    std::string content = "<div class=\"page-content-full\">\n<h1>Ограничения продавца</h1>\n<div class=\"sras\">\n<p>" +
                          esc(w.me->sras) + "</p>\n</div>\n<p>Если вы считаете, что что-то работает неправильно, "
                          "напишите в службу поддержки.</p>\n</div>\n</div>\n</div>";
    return Response::html(page(m, w.me, "Ограничения", content));
  });
}

}  // namespace zf::sandbox
