// The parsers against real marketplace pages saved by others, when that folder is beside the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> real_page(const std::string& name) {
  std::vector<fs::path> dirs = {"/work/shared/realdata"};
  if (const char* src = std::getenv("ZF_SOURCE_DIR")) dirs.insert(dirs.begin(), fs::path(src) / ".." / "shared" / "realdata");
  for (const auto& d : dirs)
    if (fs::exists(d / name)) return files::read(d / name);
  return std::nullopt;
}

#define REAL_PAGE(var, name)                                  \
  auto var##_opt = real_page(name);                           \
  if (!var##_opt) GTEST_SKIP() << "no real page " << (name);  \
  const std::string& var = *var##_opt

}  // namespace

TEST(RealPages, ChatPage) {
  REAL_PAGE(page, "chat_page_1.html");
  auto app = app_data(page);
  EXPECT_EQ(app.userId, 4067817);
  EXPECT_EQ(app.csrf, "zrlys43fza2vjpns");
  EXPECT_EQ(app.locale, "ru");
  auto rows = contacts(page);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0].node, "142907396");
  EXPECT_EQ(rows[0].name, "EjikMLBB3");
  EXPECT_EQ(rows[0].last, "wefwef");
  ASSERT_NE(rows[0].data.find("node-msg"), nullptr);
  EXPECT_EQ(*rows[0].data.find("node-msg"), "3495250816");
  for (const auto& r : rows) {
    EXPECT_FALSE(r.node.empty());
    EXPECT_FALSE(r.name.empty()) << r.node;
  }
}

TEST(RealPages, MainPageGameLists) {
  REAL_PAGE(page, "promo_games_1.html");
  auto map = games(page);
  ASSERT_FALSE(map.empty());
  const auto* dota = map.find("81");
  ASSERT_NE(dota, nullptr);
  EXPECT_EQ(dota->game_id, "41");
  EXPECT_EQ(dota->game, "Dota 2");
  EXPECT_EQ(dota->title, "Аккаунты");
  for (const auto& [node, e] : map) EXPECT_FALSE(e.title.empty()) << node;
}

TEST(RealPages, ProfileBlocksAndLots) {
  REAL_PAGE(page, "profile_1.html");
  auto cats = user_categories(page);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].node_id, "453");  // the block that holds the lots, not the empty one before it
  auto lots = user_lots(page);
  ASSERT_EQ(lots.size(), 1u);
  EXPECT_EQ(lots[0].offer_id, "19157667");
  EXPECT_EQ(lots[0].node_id, "453");
  EXPECT_EQ(lots[0].title, "Реклама на L2on");
  EXPECT_DOUBLE_EQ(lots[0].price, 91997.96334);
  EXPECT_EQ(lots[0].currency, "₽");
}

TEST(RealPages, PublicCategoryPages) {
  REAL_PAGE(one, "category_public_1.html");
  auto rows = public_lots(one);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].seller_id, 1879149);
  EXPECT_EQ(rows[0].seller, "Dosha59");
  EXPECT_EQ(rows[0].reviews, 400);
  EXPECT_TRUE(rows[0].promo);

  REAL_PAGE(guest, "category_public_2_ru.html");
  auto all = public_lots(guest);
  EXPECT_EQ(all.size(), 155u);
  for (const auto& r : all) {
    EXPECT_FALSE(r.title.empty()) << r.offer_id;
    EXPECT_GT(r.price, 0) << r.offer_id;
    EXPECT_EQ(r.seller_id, 0) << r.offer_id;  // guests see names without the user's link
  }
}

TEST(RealPages, SalesRowAndLotForm) {
  REAL_PAGE(sales, "snippets_funpayparsers/orders_preview_parser_test__refunded_order_html_12.html");
  auto rows = orders(sales);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "ABCDEFGH");
  EXPECT_EQ(rows[0].status, "Возврат");
  EXPECT_DOUBLE_EQ(rows[0].price, 25.12);
  EXPECT_EQ(orders_next(sales), "ABCDEFGI");

  REAL_PAGE(edit, "snippets_funpayparsers/lot_fields_parser_test__lot_fields_html_3.html");
  auto f = lot_form(edit);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.conditions.size(), 3u);  // class="lot-fields live"
  ASSERT_NE(f.hidden.find("offer_id"), nullptr);
  bool active = false;
  for (const auto& field : f.fields)
    if (field.name == "active") active = field.type == "checkbox" && field.checked;
  EXPECT_TRUE(active);  // the checkbox markup is indented on the live page
}
