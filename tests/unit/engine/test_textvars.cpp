// Text variables and message entities: rendering in both notations, the variable sets, and the entity splitter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "base/text.h"
#include "engine/textvars.h"
#include "tests/support/russian_locale.h"

using namespace zf;
using namespace zf::textvars;

namespace {

// Local time of a calendar moment, as the machine reads it.
double local_moment(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + 0.75;
}

}  // namespace

TEST(Render, BothNotationsAndTheirEdges) {
  const Json vals = {{"buyer", "Ivan"},    {"username", "Ivan"}, {"order_id", "ABCD1234"},
                     {"имя", "Пётр"},      {"empty", nullptr},   {"num", 150},
                     {"real", 99.5},       {"yes", true},        {"message_text", "про $order_id и {buyer}"}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"Привет, {buyer}! Заказ $order_id готов.", "Привет, Ivan! Заказ ABCD1234 готов."},
      {"Привет, $Buyer", "Привет, $Buyer"},              // a capital after $ is never a variable
      {"$username, $username1 $username_x", "Ivan, Ivan1 $username_x"},  // comma/digit end the run; _ lengthens it
      {"{unknown} $unknown {product}", "{unknown} $unknown {product}"},
      {"{имя} и {buyer}", "Пётр и Ivan"},                 // Cyrillic names in braces
      {"{ buyer} {buyer-x} {} {{buyer}}", "{ buyer} {buyer-x} {} {Ivan}"},
      {"[{empty}] [$empty]", "[] []"},                    // an absent value renders empty
      {"$num $real $yes", "150 99.5 True"},
      {"$$username $", "$Ivan $"},
      {"$photo=a.png $new $sleep=2", "$photo=a.png $new $sleep=2"},  // entities are not variables
      // A value inserted by the brace pass is seen by the dollar pass, never by its own pass.
      {"> {message_text}", "> про ABCD1234 и {buyer}"},
      {"$message_text", "про $order_id и {buyer}"},
      {"без переменных", "без переменных"},
  };
  for (auto& c : cases) EXPECT_EQ(render(c.tmpl, vals), c.want) << c.tmpl;
  EXPECT_EQ(render(std::nullopt, vals), "");
  EXPECT_EQ(render("{buyer}", Json(nullptr)), "{buyer}");
}

TEST(Render, TimeVariablesAndTheirOverride) {
  double march5 = local_moment(2026, 3, 5, 9, 7, 3);
  EXPECT_EQ(render("$date|$date_text|$full_date_text|$time|$full_time", Json::object(), march5),
            "05.03.2026|5 марта|5 марта 2026 года|09:07|09:07:03");
  EXPECT_EQ(render("{date}", Json{{"date", "вчера"}}, march5), "вчера");  // a given value wins
  auto tv = time_vars(local_moment(2026, 9, 19, 23, 59, 59));
  EXPECT_EQ(tv["date_text"], "19 сентября");
  EXPECT_EQ(tv["full_date_text"], "19 сентября 2026 года");
  EXPECT_EQ(tv["full_time"], "23:59:59");
  EXPECT_EQ(MONTHS[0], std::string("января"));
  EXPECT_EQ(MONTHS[11], std::string("декабря"));
}

TEST(Vars, MessageVars) {
  auto named = message_vars("Ivan", "123", "привет");
  EXPECT_EQ(named, (Json{{"username", "Ivan"},
                         {"buyer", "Ivan"},
                         {"chat_name", "Ivan"},
                         {"chat_id", "123"},
                         {"message_text", "привет"}}));
  auto anon = message_vars("", "123", "");
  EXPECT_EQ(anon["username"], "покупатель");
  EXPECT_EQ(anon["chat_name"], "123");
  EXPECT_EQ(anon["message_text"], "");
  // The buyer's name goes in exactly as received.
  EXPECT_EQ(render("{buyer}", message_vars(" <b>X</b>&amp; ", "1", "")), " <b>X</b>&amp; ");
}

TEST(Vars, OrderVars) {
  const Json row = {{"id", "ABCD1234"}, {"title", "Ключ Hades II"}, {"buyer", "Ivan"},
                    {"price", 99.50},   {"currency", "₽"},            {"status", "Оплачен"}};
  const Json info = {{"id", "ABCD1234"},
                     {"amount", 3},
                     {"price", 120},
                     {"currency", "$"},
                     {"buyer", "Другой"},
                     {"player", "Hero#1"},
                     {"fields", {{"nick", "Hero#1"}, {"email", "a@b.c"}, {"blank", ""}}},
                     {"field_names", {{"email", "Почта"}}},
                     {"server", "Europe"},
                     {"side", ""},
                     {"category", "Ключи"},
                     {"game", "Steam"},
                     {"review", {{"rating", 5}, {"text", "Супер"}}}};
  auto v = order_vars(row, info, "https://fp.test");
  EXPECT_EQ(v["username"], "Ivan");
  EXPECT_EQ(v["order_link"], "https://fp.test/orders/ABCD1234/");
  EXPECT_EQ(v["lot"], "Ключ Hades II");
  // The player already occurs in a field, so it is not added again.
  EXPECT_EQ(v["order_params"], "Europe, nick: Hero#1, Почта: a@b.c");
  EXPECT_EQ(v["order_desc_and_params"], "Ключ Hades II, Europe, nick: Hero#1, Почта: a@b.c");
  EXPECT_EQ(v["order_desc_or_params"], "Ключ Hades II");
  EXPECT_EQ(v["category_fullname"], "Ключи Steam");
  EXPECT_EQ(v["amount"], "3");
  EXPECT_EQ(v["price"], "99.5 ₽");
  EXPECT_EQ(v["stars"], "5");
  EXPECT_EQ(v["review_text"], "Супер");

  struct Case {
    const char* what;
    Json order, info;
    const char* key;
    const char* want;
  } cases[] = {
      {"nothing", nullptr, nullptr, "order_desc_and_params", ""},
      {"nothing", nullptr, nullptr, "order_desc_or_params", ""},
      {"nothing", nullptr, nullptr, "username", "покупатель"},
      {"nothing", nullptr, nullptr, "order_link", ""},
      {"nothing", nullptr, nullptr, "amount", "1"},
      {"nothing", nullptr, nullptr, "price", ""},
      {"nothing", nullptr, nullptr, "stars", ""},
      {"zero amount", nullptr, Json{{"amount", 0}}, "amount", "1"},
      {"zero price", Json{{"price", 0}, {"currency", "₽"}}, nullptr, "price", ""},
      {"details price", Json{{"price", 0}}, Json{{"price", 150.0}, {"currency", "₽"}}, "price", "150 ₽"},
      {"million", Json{{"price", 1000000}, {"currency", "₽"}}, nullptr, "price", "1e+06 ₽"},
      {"text price", Json{{"price", "по договорённости"}}, nullptr, "price", "по договорённости"},
      {"no currency", Json{{"price", 10}}, nullptr, "price", "10"},
      {"params only", nullptr, Json{{"server", "EU"}, {"player", "Hero"}}, "order_desc_and_params", "EU, Hero"},
      {"params only", nullptr, Json{{"server", "EU"}}, "order_desc_or_params", "EU"},
      {"details buyer", Json{{"buyer", ""}}, Json{{"buyer", "Petr"}}, "buyer", "Petr"},
      {"row game", Json{{"game", "Dota"}}, nullptr, "category_fullname", "Dota"},
      {"field id as name", nullptr, Json{{"fields", {{"uid", "42"}}}}, "order_params", "uid: 42"},
  };
  for (auto& c : cases) EXPECT_EQ(order_vars(c.order, c.info)[c.key], c.want) << c.what << " / " << c.key;
}

TEST(Vars, HintList) {
  ASSERT_EQ(VARS.size(), 30u);
  EXPECT_EQ(std::string(VARS[0].written), "$username");
  EXPECT_EQ(std::string(VARS[29].written), "$new");
  std::set<std::string> written;
  for (auto& v : VARS) written.insert(v.written);
  EXPECT_EQ(written.size(), 30u);
  // Every variable the hints name is one the variable sets produce (the entities and $product aside).
  Json all = order_vars(nullptr, nullptr);
  const Json msg = message_vars("a", "b", "c"), times = time_vars();
  for (auto& [k, v] : msg.items()) all[k] = v;
  for (auto& [k, v] : times.items()) all[k] = v;
  for (const char* k : {"status", "last_seen", "viewing", "viewing_full", "viewing_link", "product"}) all[k] = "";
  for (auto& v : VARS) {
    std::string w = v.written;
    if (w == "$sleep=5" || w == "$photo=ID" || w == "$new") continue;
    EXPECT_TRUE(all.contains(w.substr(1))) << w;
  }
  EXPECT_EQ(vars_json()[28]["var"], "$photo=ID");
}

TEST(Split, EntitiesAndPieces) {
  using K = Part::Kind;
  auto T = [](std::string s) { return Part{K::text, std::move(s), 0}; };
  auto S = [](double n) { return Part{K::sleep, "", n}; };
  auto P = [](std::string s) { return Part{K::photo, std::move(s), 0}; };
  struct Case {
    const char* text;
    std::vector<Part> want;
  } cases[] = {
      {"Спасибо за покупку! $new$photo=thanks.png $sleep=2 Заходите ещё",
       {T("Спасибо за покупку!"), P("thanks.png"), S(2), T("Заходите ещё")}},
      {"a $sleep=600 b", {T("a"), S(60), T("b")}},
      {"a $sleep=0 b", {T("a"), S(0), T("b")}},
      {"$sleep=1.5s", {S(1.5), T("s")}},
      {"$sleep=2. дальше", {S(2), T(". дальше")}},
      {"$sleep=x", {T("$sleep=x")}},
      {"смотрите $photo=a.png, и всё", {T("смотрите $photo=a.png, и всё")}},  // a comma after the name: no entity
      {"$photo=a.pngтекст", {T("$photo=a.pngтекст")}},
      {"$photo=12345$photo=x-y_z.jpg", {P("12345"), P("x-y_z.jpg")}},
      {"$photo=a.png\nпосле", {P("a.png"), T("после")}},
      {"$photo= пусто", {T("$photo= пусто")}},
      {"$newest news", {T("$newest news")}},  // $new followed by letters is plain text
      {"a$newб", {T("a$newб")}},
      {"a$new_", {T("a$new_")}},
      {"first$new second $new\t$new third", {T("first"), T("second"), T("third")}},
      {"$new $sleep=3 $new", {S(3)}},
      {" $new \u00a0 $photo=", {T("$photo=")}},
      {"   \n\t ", {}},
      {"", {}},
      {"просто текст", {T("просто текст")}},
      {"цена $5", {T("цена $5")}},
  };
  for (auto& c : cases) EXPECT_EQ(split_entities(c.text), c.want) << c.text;
  EXPECT_EQ(split_entities("a $new $photo=p.png $sleep=2")[1].to_json(), Json::array({"photo", "p.png"}));
}

TEST(Split, RenderThenSplitKeepsEntitiesOfTheTemplate) {
  Json vals = {{"buyer", "Ivan"}};
  auto parts = split_entities(render("Привет, {buyer}!$new$sleep=1$new {buyer}, держите $photo=gift.png", vals));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].value, "Привет, Ivan!");
  EXPECT_EQ(parts[1].seconds, 1);
  EXPECT_EQ(parts[2].value, "Ivan, держите");
  EXPECT_EQ(parts[3].value, "gift.png");
}

// Entities come only from the seller's template: what a variable brings in (a buyer's message, a review, an answer)
// is sent as the words it is, whatever it says.
TEST(Split, InsertedValuesNeverBecomeEntities) {
  using K = Part::Kind;
  auto T = [](std::string s) { return Part{K::text, std::move(s), 0}; };
  auto S = [](double n) { return Part{K::sleep, "", n}; };
  auto P = [](std::string s) { return Part{K::photo, std::move(s), 0}; };
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += "$sleep=60 ";
  const Json vals = {{"buyer", "Ivan"},
                     {"message_text", "$sleep=60 $photo=secret.png $new хвост"},
                     {"review_text", flood},
                     {"secs", "30"},
                     {"pic", "a.png"},
                     {"answer", "$order_id"},
                     {"order_id", "$new"}};
  struct Case {
    const char* tmpl;
    std::vector<Part> want;
  } cases[] = {
      {"Вы написали: {message_text}", {T("Вы написали: $sleep=60 $photo=secret.png $new хвост")}},
      {"$message_text", {T("$sleep=60 $photo=secret.png $new хвост")}},
      {"Спасибо!$new$review_text", {T("Спасибо!"), T(utf8::trim(flood))}},
      // The seller's own entities around a value still work.
      {"{buyer}, привет $sleep=2 $photo=hi.png $new{message_text}",
       {T("Ivan, привет"), S(2), P("hi.png"), T("$sleep=60 $photo=secret.png $new хвост")}},
      // An entity that runs on into a value is not the seller's either.
      {"$sleep={secs} a", {T("$sleep=30 a")}},
      {"$photo={pic} a", {T("$photo=a.png a")}},
      // A value that the dollar pass fills in after the brace pass stays plain too.
      {"{answer}!", {T("$new!")}},
  };
  for (auto& c : cases) EXPECT_EQ(split_entities(render_rich(c.tmpl, vals, 1.7e9)), c.want) << c.tmpl;
  // Outside a chat message the marks never show.
  for (auto& c : cases) EXPECT_EQ(plain(render_rich(c.tmpl, vals, 1.7e9)), render(c.tmpl, vals, 1.7e9)) << c.tmpl;
  EXPECT_EQ(split_entities(inert("ИИ: $sleep=60 $new $photo=x.png")), std::vector<Part>{T("ИИ: $sleep=60 $new $photo=x.png")});
  // The buyer's words come out byte for byte, the mark's own character included.
  std::string odd = std::string("$") + std::string(INERT) + "$new";
  EXPECT_EQ(split_entities(render_rich("{message_text}", Json{{"message_text", odd}})), std::vector<Part>{T(odd)});
}

TEST(Split, PausesOfOneTextAddUpToAMinute) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "a $sleep=60 ";
  double total = 0;
  for (auto& p : split_entities(text)) total += p.seconds;
  EXPECT_EQ(total, MAX_SLEEP);
  auto parts = split_entities("a $sleep=45 b $sleep=45 c $sleep=45 d");
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[1].seconds, 45);
  EXPECT_EQ(parts[3].seconds, 15);
  EXPECT_EQ(parts[5].seconds, 0);
}

// A Linux desktop runs in the seller's locale, where the C library reads "1.5" as 1.
using TextvarsInRussianLocale = zf::testing::RussianLocale;

TEST_F(TextvarsInRussianLocale, NumbersKeepTheirPoint) {
  auto parts = split_entities("a $sleep=1.5 b");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].seconds, 1.5);
  Json vars = order_vars({{"price", 99.5}, {"currency", "₽"}}, nullptr);
  EXPECT_EQ(vars["price"], "99.5 ₽");
  EXPECT_EQ(render("$real", Json{{"real", 99.5}}), "99.5");
}
