// The demo shop: enough of a marketplace to watch the program raise, answer and deliver.
#include "sandbox/sandbox.h"

namespace zf::sandbox {

// Fills a market with one seller, two games, their categories, the seller's lots, rival offers,
// and then a buyer's message and a paid order. The account comes first because the user_id it
// returns ties each lot, the message and the order to that seller. Categories point to games by
// game_id, while lots and offers point to categories by node_id, so an id changed in one place
// must be changed in the others. The seller's account record is returned as add_account gave it,
// taken before any lot or order existed.
Json seed_demo(Market& m) {
  Json seller = m.add_account({{"name", "DemoSeller"}, {"rub", 1520.5}, {"usd", 3}, {"eur", 0}});
  int64_t uid = seller["user_id"].get<int64_t>();
  m.add_game({{"id", "41"}, {"name", "Genshin Impact"}});
  m.add_game({{"id", "9"}, {"name", "Steam"}});
  m.add_category({{"node_id", "500"}, {"game_id", "41"}, {"title", "Аккаунты"}});
  // The field name "fields[server]" and the option value "europe" are used again by the crystals
  // lot below, so they must stay in step.
  m.add_category({{"node_id", "501"}, {"game_id", "41"}, {"title", "Кристаллы Сотворения"},
                  {"fields", Json::array({{{"name", "fields[server]"}, {"id", "server"}, {"label", "Сервер"},
                                           {"type", "select"},
                                           {"options", Json::array({Json::array({"", "Выберите сервер"}),
                                                                    Json::array({"europe", "Europe"}),
                                                                    Json::array({"asia", "Asia"})})}}})}});
  m.add_category({{"node_id", "1086"}, {"game_id", "9"}, {"title", "Ключи"}, {"sub_nodes", Json::array({"1087"})}});
  m.add_category({{"node_id", "1087"}, {"game_id", "9"}, {"title", "Ключи (гифты)"}});
  m.add_category({{"node_id", "1200"}, {"game_id", "9"}, {"title", "Аккаунты Steam"}, {"closed", true}});
  m.add_lot({{"seller", uid}, {"node_id", "500"}, {"title", "Аккаунт AR 55, 4 легендарки"}, {"price", 1490},
             {"title_en", "Account AR 55, 4 legendaries"}, {"amount", "1"}});
  m.add_lot({{"seller", uid}, {"node_id", "501"}, {"title", "6480 кристаллов, быстро"}, {"price", 3999},
             {"values", {{"fields[server]", "europe"}}}});
  m.add_lot({{"seller", uid}, {"node_id", "1086"}, {"title", "Ключ Hades II"}, {"price", 899.9}, {"amount", "12"}});
  m.add_lot({{"seller", uid}, {"node_id", "1086"}, {"title", "Ключ Terraria (снят)"}, {"price", 199}, {"active", false}});
  // The two rival offers here, at 3950 and 3890, undercut the seller's 3999, while the rival key
  // at 920 is dearer than the seller's 899.9.
  m.add_offer({{"node_id", "501"}, {"seller", "CrystalKing"}, {"title", "6480 кристаллов, Europe"}, {"price", 3950},
               {"server", "Europe"}, {"stars", 5}, {"reviews", 1234}, {"auto", true}, {"promo", true}});
  m.add_offer({{"node_id", "501"}, {"seller", "LowPrice"}, {"title", "6480 кристаллов дёшево"}, {"price", 3890},
               {"server", "Asia"}, {"stars", 4}, {"reviews", 17}, {"online", false}});
  m.add_offer({{"node_id", "1086"}, {"seller", "KeyShop"}, {"title", "Hades II Steam ключ"}, {"price", 920},
               {"stars", 5}, {"reviews", 88}, {"auto", true}, {"attrs", {{"platform", "steam"}}}});
  m.buyer_message({{"seller", uid}, {"buyer", "Покупатель_1"}, {"text", "Здравствуйте! Ключ Hades II в наличии?"}});
  // Title, price and node_id repeat those of the Hades II lot, so the order matches something on
  // sale.
  m.pay_order({{"seller", uid}, {"buyer", "Buyer42"}, {"title", "Ключ Hades II"}, {"price", 899.9}, {"amount", 1},
               {"node_id", "1086"}});
  return seller;
}

}  // namespace zf::sandbox
