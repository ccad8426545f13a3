// The chat fixture plus the seller's products and mappings, orders paid in the sandbox, and look-ups of what the
// buyer got and what waits for the seller.
#pragma once
#include "../chat/chat_fixture.h"
#include "engine/orders.h"
#include "engine/questionnaire.h"

namespace zf::testing {

struct OrdersFixture : ChatFixture {
  // The worker takes no history snapshot: the orders the sandbox holds now count as seen, everything paid later is new.
  void skip_baseline() {
    Json seen = Json::object();
    {
      auto l = sb.market().lock();
      for (auto& o : sb.market().orders) seen[o.id] = 1.0;
    }
    state->update({{"baseline:" + aid, 1.0}, {"seen_orders:" + aid, seen}});
  }
  std::string product(Json p) { return store->save_local_product(p)["id"].get<std::string>(); }
  void map(const std::string& pattern, const std::string& slug, Json extra = Json::object()) {
    Json all = store->get("mappings");
    if (!all.is_array()) all = Json::array();
    Json m = {{"pattern", pattern}, {"product_slug", slug}, {"auto", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    all.push_back(m);
    store->set("mappings", all);
  }
  // A stock product of n lines "<prefix>0"…, mapped by pattern; returns its id.
  std::string mapped_stock(const std::string& title, const std::string& pattern, const std::string& prefix, int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back(prefix + std::to_string(i));
    std::string pid = product({{"title", title}, {"kind", "stock"}, {"text", ""}, {"stock", lines}});
    map(pattern, "local:" + pid);
    return pid;
  }
  // Pays an order; returns the sandbox's answer (id, node, title, price).
  Json pay(const std::string& title, const std::string& buyer, int amount = 1, Json extra = Json::object()) {
    Json d = {{"seller", uid}, {"buyer", buyer}, {"title", title}, {"price", 100}, {"amount", amount}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return sb.market().pay_order(d);
  }
  // The sales row of an order as the sweep reads it.
  Json row(const Json& paid) {
    return {{"id", paid["id"]}, {"title", paid["title"]}, {"buyer", buyer_of(paid)}, {"price", paid["price"]},
            {"currency", "₽"}, {"status", "Оплачен"}, {"date", ""}};
  }
  std::string buyer_of(const Json& paid) {
    auto l = sb.market().lock();
    return sb.market().user_name(paid["buyer_id"].get<int64_t>());
  }
  std::optional<Json> pending_of(const std::string& order_id) {
    for (auto& item : combine->pending())
      if (json::str(item["order"], "id") == order_id) return item;
    return std::nullopt;
  }
  bool wait_pending(const std::string& order_id) {
    return eventually([&] { return pending_of(order_id).has_value(); });
  }
  // Waits until the seller's messages in the chat include one containing `part`.
  bool wait_text(const std::string& node, const std::string& part, double seconds = 10) {
    return eventually([&] { return said(node, part) > 0; }, seconds);
  }
  size_t said(const std::string& node, const std::string& part) {
    size_t n = 0;
    for (auto& t : seller_texts(node))
      if (t.find(part) != std::string::npos) ++n;
    return n;
  }
  Json stock(const std::string& pid) { return store->local_product(pid).value()["stock"]; }
  Json view(const std::string& pid) { return combine->product("local:" + pid).value(); }
};

inline const std::string FOOTER = "\n\nЕсли что-то не так — напишите, я на связи.";

}  // namespace zf::testing
