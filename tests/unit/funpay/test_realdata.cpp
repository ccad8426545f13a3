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

// Returns the saved page from the first folder that has it, or nothing when none does, which lets
// a caller skip instead of fail. The name may include a subfolder, as some tests below do.
std::optional<std::string> real_page(const std::string& name) {
  std::vector<fs::path> dirs = {"/work/shared/realdata"};
  // Goes in at the front, so the folder beside the source tree wins over the fixed path when both
  // hold the page.
  if (const char* src = std::getenv("ZF_SOURCE_DIR")) dirs.insert(dirs.begin(), fs::path(src) / ".." / "shared" / "realdata");
  for (const auto& d : dirs)
    if (fs::exists(d / name)) return files::read(d / name);
  return std::nullopt;
}

// Undoes an editor's re-wrapping of a saved page: a line break with its indentation goes where it
// meets a tag, and becomes one blank inside text or inside a tag. The live marketplace writes a
// category heading on one line (profile_1.html); the editor split it over three.
std::string unwrapped(const std::string& page) {
  std::string out;
  for (size_t i = 0; i < page.size();) {
    // Blanks away from a line break are copied as they are; the steps below run at line breaks
    // alone.
    if (page[i] != '\n') {
      out += page[i++];
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (i < page.size() && (page[i] == '\n' || page[i] == ' ' || page[i] == '\t' || page[i] == '\r')) ++i;
    // For example, "in other\n   games" becomes "in other games", while ">\n   <h3>" becomes
    // "><h3>". The two bounds checks come before back() and page[i], so a break at the very start
    // or end of the page reads nothing out of range and leaves no blank.
    if (!out.empty() && out.back() != '>' && i < page.size() && page[i] != '<') out += ' ';
  }
  return out;
}

// Declares the holder and a reference into it, so both live until the end of the enclosing scope.
// GTEST_SKIP returns from the function, so this belongs directly in a test body, and as several
// statements it must not follow an if without braces. When it is used a second time in a test, the
// checks above it have already run.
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
  // A fatal check, because the lines below index the first row.
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0].node, "142907396");
  EXPECT_EQ(rows[0].name, "EjikMLBB3");
  EXPECT_EQ(rows[0].last, "wefwef");
  // find() gives a null pointer for a missing key, so this has to stop the test before the pointer
  // is followed.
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
  // The map is keyed by the category's node id, and the entry carries the game's own id: node 81
  // belongs to game 41.
  const auto* dota = map.find("81");
  ASSERT_NE(dota, nullptr);
  EXPECT_EQ(dota->game_id, "41");
  EXPECT_EQ(dota->game, "Dota 2");
  EXPECT_EQ(dota->title, "Аккаунты");
  for (const auto& [node, e] : map) EXPECT_FALSE(e.title.empty()) << node;
}

TEST(RealPages, ProfileBlocksAndLots) {
  struct Case {
    const char* file;
    size_t categories, lots;
    std::string node, category, offer, title;
    double price;
    std::string currency;
  } cases[] = {
      // The block that holds the lots, not the empty one before it.
      {"profile_1.html", 1, 1, "453", "Услуги в прочих играх", "19157667", "Реклама на L2on", 91997.96334, "₽"},
      // The English interface; its eighth block is a chips section.
      {"profile_2_clone_derived.html", 7, 70, "33", "Black Desert Accounts (EU, US)", "31842176",
       "310/309/410 description, 63 level, Maehwa", 697.942379, "$"},
  };
  for (const auto& c : cases) {
    auto saved = real_page(c.file);
    // A missing file drops its case alone, so with neither page present the test passes without
    // checking anything.
    if (!saved) continue;
    // Without this the headings that the editor split over lines would not match as they do on the
    // live page.
    std::string page = unwrapped(*saved);
    auto cats = user_categories(page);
    ASSERT_EQ(cats.size(), c.categories) << c.file;
    EXPECT_EQ(cats[0].node_id, c.node) << c.file;
    EXPECT_EQ(cats[0].title, c.category) << c.file;
    auto lots = user_lots(page);
    ASSERT_EQ(lots.size(), c.lots) << c.file;
    EXPECT_EQ(lots[0].offer_id, c.offer) << c.file;
    EXPECT_EQ(lots[0].title, c.title) << c.file;
    EXPECT_DOUBLE_EQ(lots[0].price, c.price) << c.file;
    EXPECT_EQ(lots[0].currency, c.currency) << c.file;
    // A lot gets an empty node id when its block has no category heading, so this shows that each
    // lot found its block.
    for (const auto& l : lots) EXPECT_FALSE(l.node_id.empty()) << c.file << " " << l.offer_id;
  }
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
    // A price that cannot be read comes back as 0, so this catches a row whose price block was
    // missed.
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
  // The continue token is read from an input of its own; it differs from the row's id in the last
  // letter, so mixing up the two fails here.
  EXPECT_EQ(orders_next(sales), "ABCDEFGI");

  REAL_PAGE(edit, "snippets_funpayparsers/lot_fields_parser_test__lot_fields_html_3.html");
  auto f = lot_form(edit);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.conditions.size(), 3u);  // class="lot-fields live"
  ASSERT_NE(f.hidden.find("offer_id"), nullptr);
  // Starts as false, so a form without a field named "active" fails the check below just as an
  // unticked one does.
  bool active = false;
  for (const auto& field : f.fields)
    if (field.name == "active") active = field.type == "checkbox" && field.checked;
  EXPECT_TRUE(active);  // the checkbox markup is indented on the live page
}

TEST(RealPages, EnglishCategoryPageReadsAsTheRussianOne) {
  REAL_PAGE(en, "category_public_2_clone_derived.html");
  REAL_PAGE(ru, "category_public_2_ru.html");  // the same page with "/en" taken out of its links
  auto en_rows = public_lots(en);
  auto ru_rows = public_lots(ru);
  ASSERT_EQ(en_rows.size(), 155u);
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(ru_rows.size(), en_rows.size());
  // Comparing whole JSON rows covers every field that is written out, so a link form that one
  // parser step misses shows up with its row number.
  for (size_t i = 0; i < en_rows.size(); ++i) EXPECT_EQ(en_rows[i].to_json(), ru_rows[i].to_json()) << i;
  EXPECT_EQ(en_rows[0].offer_id, "22423798");
  EXPECT_DOUBLE_EQ(en_rows[0].price, 30.961101);
  EXPECT_EQ(en_rows[0].server, "iOS");
  EXPECT_EQ(en_rows[0].reviews, 2033);
  ASSERT_NE(en_rows[0].attrs.find("level"), nullptr);
  EXPECT_EQ(*en_rows[0].attrs.find("level"), "72");
}

TEST(RealPages, EnglishSellerBlockInARow) {
  REAL_PAGE(seller, "snippets_funpayparsers/user_preview_parser_test__fixture_22.html");
  // The saved snippet is a seller block alone, so it is wrapped in a lot link to make a row that
  // public_lots accepts. The link has "/en" in it, as on the English pages.
  auto rows = public_lots(R"(<a href="https://funpay.com/en/lots/offer?id=5" class="tc-item">)" + seller + "</a>");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].offer_id, "5");
  EXPECT_EQ(rows[0].seller_id, 12345);
  EXPECT_EQ(rows[0].seller, "Username");
}
