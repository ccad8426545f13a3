// Lot operations against the sandbox: the seller's lots, the edit form and its refusals, saving by the value
// rules, creating and deleting a lot, and the public offers of a category.
#include <gtest/gtest.h>

#include "funpay/lot_ops.h"
#include "tests/integration/funpay/fixture.h"

namespace zf::funpay {
namespace {

using testing::SandboxTest;
using testing::fast;

// Fixture with an open and a closed category, and two lots of the seller in the open one: on_ is
// active at 150, off_ is inactive at 90. A session based at /t gets edit pages without a form, and
// the requested node picks which.
class LotOpsTest : public SandboxTest {
 protected:
  void mount(http::Router& r) override {
    // Edit pages without a form, with both spellings of the refusal and without one.
    r.get("/t/lots/offerEdit", [](http::Request& q) -> http::Reply {
      std::string node = q.query_value("node");
      if (node == "1") return http::Response::html("<h1>Доступ запрещен</h1>");
      if (node == "2") return http::Response::html("<h1>Доступ запрещён</h1>");
      return http::Response::html("<h1>Что-то пошло не так</h1>");
    });
  }

  void SetUp() override {
    // This has to run first: it starts the server and creates the account that the lots below name
    // as seller.
    SandboxTest::SetUp();
    s_ = login();
    market().add_game({{"id", "41"}, {"name", "Dota 2"}});
    market().add_category({{"node_id", "501"}, {"game_id", "41"}, {"title", "Аккаунты"}});
    market().add_category({{"node_id", "502"}, {"game_id", "41"}, {"title", "Закрытая"}, {"closed", true}});
    on_ = market().add_lot({{"seller", uid_}, {"node_id", "501"}, {"title", "Аккаунт 1"}, {"title_en", "Account 1"},
                            {"price", 150}})["offer_id"];
    off_ = market().add_lot({{"seller", uid_}, {"node_id", "501"}, {"title", "Аккаунт 2"}, {"title_en", "Account 2"},
                             {"price", 90}, {"active", false}})["offer_id"];
  }

  // Reads the lot from the market's own state, not through the client under test. Null means no
  // such lot, which the deletion test relies on.
  Json lot_state(const std::string& offer) {
    Json st = market().state_json();
    for (auto& l : st["lots"])
      if (l["offer_id"] == offer) return l;
    return nullptr;
  }

  std::unique_ptr<FunPaySession> s_;
  std::string on_, off_;
};

TEST_F(LotOpsTest, ListsTheSellersLots) {
  auto mine = my_lots(*s_);
  ASSERT_EQ(mine.size(), 1u) << "the profile shows active lots only";
  EXPECT_EQ(mine[0].offer_id, on_);
  EXPECT_EQ(mine[0].node_id, "501");
  EXPECT_DOUBLE_EQ(mine[0].price, 150);

  auto all = my_category_lots(*s_, "501");
  ASSERT_EQ(all.size(), 2u);
  // Unlike the profile, this list also holds the inactive lot, so only on_ may be marked active.
  for (auto& row : all) EXPECT_EQ(row.active, row.offer_id == on_) << row.offer_id;

  market().add_offer({{"node_id", "501"}, {"seller", "Конкурент"}, {"price", 120}, {"title", "Дешёвый аккаунт"},
                      {"attrs", {{"type", "acc"}}}});
  auto pub = public_lots(*s_, "501");
  // off_ is absent from the public list because it is inactive. The rival at 120 comes before ours
  // at 150.
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].seller, "Конкурент");
  EXPECT_DOUBLE_EQ(pub[0].price, 120);
  EXPECT_EQ(pub[1].offer_id, on_);
  EXPECT_EQ(pub[1].seller_id, uid_);
}

TEST_F(LotOpsTest, FormOfAnExistingOrANewLot) {
  log();
  parse::LotForm f = lot_form(*s_, "501", on_);
  EXPECT_EQ(*f.hidden.find("offer_id"), on_);
  parse::LotForm fresh = lot_form(*s_, "501");
  // A new lot's form carries offer_id 0, and its request has no offer parameter at all.
  EXPECT_EQ(*fresh.hidden.find("offer_id"), "0");
  Json items = log();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["path"], "/lots/offerEdit?node=501&offer=" + on_);
  EXPECT_EQ(items[1]["path"], "/lots/offerEdit?node=501");

  FormValues v = form_values(f);
  // A checkbox becomes a bool while the other inputs stay text, so the price is compared as a
  // string.
  EXPECT_EQ(*v.find("active"), true);
  EXPECT_EQ(*v.find("fields[summary][ru]"), "Аккаунт 1");
  EXPECT_EQ(*v.find("price"), "150");
}

TEST_F(LotOpsTest, FormRefusals) {
  const std::string ACCESS =
      "FunPay не открыл вам этот раздел: такие категории площадка даёт продавцам с историей продаж. Начните с других "
      "разделов и вернитесь сюда позже.";
  const std::string NO_FORM = "страница лота без формы — категория закрыта или лот не ваш";
  FunPaySession t(key_, fast(base() + "/t"));
  // network selects the expected error type: true for NetworkError, false for any other
  // FunPayError.
  struct Case {
    FunPaySession* s;
    std::string node, offer;
    bool network;
    std::string message;
  };
  std::vector<Case> cases = {
      {s_.get(), "502", "", false, ACCESS},  // the sandbox's closed category
      {&t, "1", "5", false, ACCESS},         // "запрещен"
      {&t, "2", "", false, ACCESS},          // "запрещён"
      {&t, "3", "", true, NO_FORM},
      {s_.get(), "501", "999999", false, "лот 999999 не найден на FunPay (удалён или не ваш)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.node + "/" + c.offer);
    // NetworkError is caught first because the FunPayError handler would take it too. ADD_FAILURE,
    // unlike FAIL, lets the remaining cases run.
    try {
      lot_form(*c.s, c.node, c.offer);
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_TRUE(c.network) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const FunPayError& e) {
      EXPECT_FALSE(c.network) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Deletion reads the lot's form first, so a missing lot throws here as it does in lot_form.
  EXPECT_THROW(delete_lot(*s_, "501", "999999"), FunPayError);
}

TEST_F(LotOpsTest, SaveByTheValueRules) {
  parse::LotForm f = lot_form(*s_, "501", on_);
  FormValues v = form_values(f);
  // v starts from the whole form, so values not touched here, such as the title, are posted back
  // unchanged.
  v.set("price", 199.5);
  v.set("active", false);
  v.set("fields[desc][ru]", "Новое описание");
  log();
  parse::OfferSaveResult r = save_lot(*s_, f.hidden, v);
  EXPECT_TRUE(r.ok) << r.msg;
  std::string body = log()[0]["body"];
  EXPECT_EQ(body.find("active="), std::string::npos) << "false leaves the field out";
  EXPECT_NE(body.find("price=199.5"), std::string::npos);
  Json st = lot_state(on_);
  EXPECT_DOUBLE_EQ(st["price"].get<double>(), 199.5);
  EXPECT_FALSE(st["active"].get<bool>());
  EXPECT_EQ(st["values"]["fields[desc][ru]"], "Новое описание");
  EXPECT_EQ(st["values"]["fields[summary][ru]"], "Аккаунт 1") << "values not changed are kept";

  v.set("active", true);
  EXPECT_TRUE(save_lot(*s_, f.hidden, v).ok);
  EXPECT_NE(log()[0]["body"].get<std::string>().find("active=on"), std::string::npos);
  EXPECT_TRUE(lot_state(on_)["active"].get<bool>());

  // A refusal is a result, not an error.
  v.set("price", "");
  // Empty text is posted, unlike null, which would leave the form's value alone. The marketplace
  // then refuses the save with a message under the field's name.
  r = save_lot(*s_, f.hidden, v);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(*r.errors.find("price"), "Укажите цену.");

  // v would still be refused, but an HTML page now takes the place of that answer, so a Challenge
  // is thrown instead of a result being returned.
  fault({{"kind", "html"}, {"path", "/lots/offerSave"}});
  try {
    save_lot(*s_, f.hidden, v);
    FAIL() << "no error";
  } catch (const Challenge& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_EQ(e.hint(), "offerSave вернул не JSON");
  }
}

TEST_F(LotOpsTest, PostedFieldsFollowTheRules) {
  TextMap hidden;
  hidden.set("csrf_token", "form-token");
  hidden.set("offer_id", "5");
  hidden.set("price", "100");
  hidden.set("active", "1");
  FormValues v;
  v.set("price", nullptr);  // absent: the hidden value stays
  v.set("active", false);   // false: left out, hidden one too
  v.set("amount", 3);
  v.set("auto", true);
  v.set("title", "Лот");
  // A session that has not logged in yet has no token: the form's own is posted.
  FunPaySession fresh(key_, fast(base()));
  // Hidden fields come first in their own order, then the new values in theirs. price stays 100
  // because null changes nothing, active disappears although the form had 1, the number 3 becomes
  // text and true becomes on.
  FormFields want = {{"csrf_token", "form-token"}, {"offer_id", "5"}, {"price", "100"},
                     {"amount", "3"},              {"auto", "on"},    {"title", "Лот"}};
  EXPECT_EQ(lot_post_fields(fresh, hidden, v), want);
  // A logged-in session's token replaces the form's, in place.
  want[0].second = s_->csrf();
  EXPECT_EQ(lot_post_fields(*s_, hidden, v), want);
}

TEST_F(LotOpsTest, CreateAndDelete) {
  parse::LotForm f = lot_form(*s_, "501");
  FormValues v = form_values(f);
  v.set("fields[summary][ru]", "Новый лот");
  v.set("fields[summary][en]", "New lot");
  v.set("price", "250");
  v.set("auto_delivery", true);
  parse::OfferSaveResult r = save_lot(*s_, f.hidden, v);
  ASSERT_TRUE(r.ok) << r.msg;
  // The new lot's id is taken from the returned URL. offer= is 6 characters long and the id runs
  // to the end, so offer=12 gives 12.
  size_t at = r.url.find("offer=");
  ASSERT_NE(at, std::string::npos) << r.url;
  std::string id = r.url.substr(at + 6);
  EXPECT_EQ(lot_state(id)["title"], "Новый лот");

  log();
  // Deleting costs two requests: the edit form is read, then posted back with deleted=1 added. The
  // body to check is therefore in items[1].
  r = delete_lot(*s_, "501", id);
  EXPECT_TRUE(r.ok) << r.msg;
  EXPECT_TRUE(lot_state(id).is_null());
  Json items = log();
  ASSERT_EQ(items.size(), 2u);
  std::string body = items[1]["body"];
  EXPECT_NE(body.find("deleted=1"), std::string::npos);
  EXPECT_NE(body.find("auto_delivery=on"), std::string::npos) << "checked boxes stay on";
  EXPECT_NE(body.find("active=on"), std::string::npos);
  EXPECT_NE(body.find("offer_id=" + id), std::string::npos);
}

}  // namespace
}  // namespace zf::funpay
