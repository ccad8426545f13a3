// The dumping rule's arithmetic: which offers count as competitors, the target price, and a rule as it is stored.
#include <gtest/gtest.h>

#include "base/hub_error.h"
#include "engine/dumping.h"

using namespace zf;
using funpay::parse::PublicLotRow;

namespace {

// The defaults describe an offer that passes the star, review and online filters used below, so a
// test spells out just the property it wants to fail.
PublicLotRow row(const std::string& offer, int64_t seller, double price, const std::string& title = "Ключ",
                 int stars = 5, int reviews = 10, bool online = true, const std::string& server = "") {
  PublicLotRow r;
  r.offer_id = offer;
  r.seller_id = seller;
  // The name is derived from the id, which is how "seller9" in exclude_sellers can hit the row of
  // seller 9.
  r.seller = "Seller" + std::to_string(seller);
  r.price = price;
  r.title = title;
  r.stars = stars;
  r.reviews = reviews;
  r.online = online;
  r.server = server;
  return r;
}

// Comparing ids in sequence checks the order of the rows as well as which ones were kept.
std::vector<std::string> ids(const std::vector<PublicLotRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.offer_id);
  return out;
}

}  // namespace

// The target is the competitor's price less the step, held between the bounds: 150 less 1 gives
// 149, a competitor at 90 gives the minimum 100, and one at 1000 gives the maximum 500. With no
// competitors the price goes to the maximum, or to 0 with the note "нет цели" when there is none.
// A max_price of 0 sets no limit beside a zero minimum, yet beside a minimum of 100 the ceiling
// becomes 100.
TEST(Dumping, TargetWithinTheBounds) {
  struct Case {
    Json rule;
    std::vector<double> prices;
    double target;
    // The note is compared letter for letter, so prices must print without padding: 150 and 99.99,
    // not 150.00.
    std::string note;
  } cases[] = {
      {{{"min_price", 100}, {"max_price", 0}, {"step", 1}}, {150}, 100, "конкурент 150, но максимум 100"},
      {{{"min_price", 100}, {"max_price", 200}, {"step", 1}}, {150, 170}, 149, "дешевле 150 на 1"},
      {{{"min_price", 100}, {"max_price", 200}, {"step", 1}}, {90}, 100, "конкурент 90 ниже минимума — держим 100"},
      {{{"min_price", 100}, {"max_price", 200}, {"step", 1}}, {}, 200, "конкурентов нет — максимум"},
      {{{"min_price", 0}, {"max_price", 0}}, {}, 0, "нет цели"},
      {{{"min_price", 0}, {"max_price", 0}, {"step", 0.5}}, {99.99}, 99.49, "дешевле 99.99 на 0.5"},
      {{{"max_price", 500}, {"step", 0}}, {1000}, 500, "конкурент 1000, но максимум 500"},  // step 0 reads as 1
      {Json::object(), {10}, 9, "дешевле 10 на 1"},
  };
  for (auto& c : cases) {
    std::vector<PublicLotRow> comps;
    // Offer and seller are the same in all these rows, since the filtering is a separate step and
    // just the prices matter here.
    for (double p : c.prices) comps.push_back(row("o", 2, p));
    auto [target, note] = target_price(c.rule, comps);
    EXPECT_DOUBLE_EQ(target, c.target) << c.rule.dump();
    EXPECT_EQ(note, c.note) << c.rule.dump();
  }
}

TEST(Dumping, CompetitorsPassEveryFilter) {
  std::vector<PublicLotRow> rows = {
      row("own", 1, 100),                                          // the seller's own lot
      row("free", 2, 0),                                           // price 0
      row("three", 3, 100, "Windows 11 Pro ключ", 3),              // 3 stars
      row("few", 4, 100, "Windows 11 Pro ключ", 5, 1),             // 1 review
      row("away", 5, 100, "Windows 11 Pro ключ", 5, 10, false),    // offline
      row("home", 6, 100, "WINDOWS 11 Pro Home"),                  // excluded word
      row("seven", 7, 100, "Windows 7 Pro"),                       // lacks a piece
      row("ok", 8, 100, "windows 11 PRO, ключ", 5, 10, true, "EU"),
      row("banned", 9, 100, "Windows 11 Pro"),                     // excluded seller
      row("other", 10, 100, "Windows 11 Pro", 5, 10, true, "US"),  // another server
  };
  // Server, seller names and words are matched without case, so "eu" fits "EU". Every piece of
  // include_words must occur in the title: "Windows 7 Pro" has "pro" but not "windows 11". A
  // single hit in exclude_words or exclude_sellers is enough to drop a row.
  Json rule = {{"server", "eu"},
               {"filters",
                {{"online_only", true},
                 {"min_stars", 4},
                 {"min_reviews", 5},
                 {"exclude_sellers", "seller9; Nobody"},
                 {"include_words", "windows 11, pro"},
                 {"exclude_words", "home"}}}};
  // The last argument is the seller's own id, here that of row "own".
  EXPECT_EQ(ids(competitors(rows, rule, 1)), std::vector<std::string>({"ok"}));
  // The line break after the comma must be trimmed off the piece, or " pro" would be searched for
  // with the break in front. Filters left out of the rule filter nothing, so the offline row and
  // those with few stars or reviews come back.
  Json loose = {{"filters", {{"include_words", "windows 11,\n pro"}}}};
  EXPECT_EQ(ids(competitors(rows, loose, 1)),
            std::vector<std::string>({"three", "few", "away", "home", "ok", "banned", "other"}));
  // An empty rule still drops two of the ten rows, the own lot and the one priced 0, which leaves
  // 8.
  EXPECT_EQ(ids(competitors(rows, Json::object(), 1)).size(), 8u);
}

TEST(Dumping, RulesAreCleanedOrRefused) {
  // These three fields are the ones a rule can't do without; each case adds to them or overrides
  // them.
  Json base = {{"account", "a1"}, {"node", "1086"}, {"offer", "5"}};
  auto with = [&](Json extra) {
    Json r = base;
    // The copy is changed and not base, so one case can't leak into the next.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // Values that can be mended are mended rather than refused: an interval of 1 rises to 5, a
  // negative minimum becomes 0, and the text "4" becomes the number 4. The run-time counter
  // "fails" and the unknown filter "color" are dropped.
  Json r = clean_dumping_rule(with({{"interval_min", 1}, {"step", 0}, {"min_price", -5}, {"fails", 2},
                                    {"filters", {{"min_stars", "4"}, {"color", "red"}, {"include_words", 5}}}}));
  EXPECT_EQ(r["interval_min"], 5);
  EXPECT_EQ(r["step"], 1);
  EXPECT_EQ(r["min_price"], 0);
  EXPECT_EQ(r["enabled"], true);
  EXPECT_FALSE(r.contains("fails"));
  // The whole object is compared, so cleaning must not add filters that the rule didn't name.
  EXPECT_EQ(r["filters"], Json({{"min_stars", 4}, {"include_words", ""}}));
  // No id was given, so one of eight characters is made up; a given id is kept, as "keep1234"
  // shows below.
  EXPECT_EQ(r["id"].get<std::string>().size(), 8u);
  // A tiny step is raised to 0.01, while a step of 0 counts as not set and becomes 1.
  EXPECT_EQ(clean_dumping_rule(with({{"step", 0.001}}))["step"], 0.01);
  // Null means not set and gives the default 15, unlike a number that is too small, which gives 5.
  EXPECT_EQ(clean_dumping_rule(with({{"interval_min", nullptr}}))["interval_min"], 15);
  EXPECT_EQ(clean_dumping_rule(with({{"id", "keep1234"}, {"last_note", "было"}, {"last_price", 10}}))["id"], "keep1234");

  // An offer of blanks counts as missing, and a value that is no object at all gets the same
  // message as a rule without its required fields.
  struct Refusal {
    Json rule;
    std::string message;
  } refusals[] = {
      {{{"account", "a1"}, {"node", "1086"}}, "нужны аккаунт, категория и лот"},
      {with({{"offer", "  "}}), "нужны аккаунт, категория и лот"},
      {with({{"min_price", 300}, {"max_price", 200}}), "минимум больше максимума"},
      {with({{"max_price", "дорого"}}), "Поле «max_price» должно быть числом"},
      {with({{"step", Json::array()}}), "Поле «step» должно быть числом"},
      {"not a rule", "нужны аккаунт, категория и лот"},
  };
  for (auto& c : refusals) {
    try {
      clean_dumping_rule(c.rule);
      // Reached when the rule was accepted. It records a failure without leaving the loop, so the
      // remaining refusals are still tried.
      ADD_FAILURE() << c.rule.dump();
    } catch (const HubError& e) {
      EXPECT_EQ(e.message(), c.message) << c.rule.dump();
      // Bad input from the user has to come back as status 400.
      EXPECT_EQ(e.status(), 400);
    }
  }
}
