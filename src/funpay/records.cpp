// JSON forms of the parsed records: field names and order as the engine and the interface read them.
#include "funpay/parse.h"

namespace zf::funpay::parse {
namespace {

// Starting from Json::object() makes an empty map come out as {} rather than null, so readers can
// look up members without a null check.
template <typename V>
Json _map(const OrderedMap<V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

Json AppData::to_json() const { return {{"userId", userId}, {"csrf", csrf}, {"locale", locale}}; }

Json CategoryEntry::to_json() const { return {{"game_id", game_id}, {"game", game}, {"title", title}}; }

// The node becomes the member name, so the entry's own JSON does not repeat it.
Json to_json(const CategoryMap& map) {
  Json j = Json::object();
  for (const auto& [node, entry] : map) j[node] = entry.to_json();
  return j;
}

Json UserCategory::to_json() const { return {{"node_id", node_id}, {"title", title}}; }

Json RaiseButton::to_json() const { return {{"game_id", game_id}, {"node_id", node_id}}; }

Json RaiseResult::to_json() const {
  return {{"ok", ok}, {"msg", msg}, {"wait", wait}, {"node_ids", node_ids}, {"html", html}};
}

Json SalesRow::to_json() const {
  return {{"id", id},         {"title", title},   {"buyer", buyer}, {"price", price},
          {"currency", currency}, {"status", status}, {"date", date}};
}

Json ContactRow::to_json() const {
  return {{"node", node}, {"name", name}, {"unread", unread}, {"last", last}, {"data", _map(data)}};
}

Json MessageRow::to_json() const {
  return {{"id", id}, {"author", author}, {"mine", mine}, {"system", system}, {"text", text}};
}

Json WithdrawInfo::to_json() const {
  Json j = Json::object();
  // A page without the data gives a bare {}, while a found record has at least fee_min and fx,
  // even when both are empty objects. Readers can tell the two cases apart by that.
  if (!found) return j;
  // An unknown percentage is left out instead of being written as null or 0, so a present 0 is a
  // real value.
  if (fee_pct) j["fee_pct"] = *fee_pct;
  j["fee_min"] = _map(fee_min);
  j["fx"] = _map(fx);
  return j;
}

Json ProfileLotRow::to_json() const {
  return {{"offer_id", offer_id}, {"node_id", node_id}, {"category", category}, {"title", title},
          {"price", price},       {"currency", currency}, {"flags", flags}};
}

Json CategoryLotRow::to_json() const {
  return {{"offer_id", offer_id}, {"node_id", node_id}, {"title", title},   {"price", price},
          {"currency", currency}, {"server", server},   {"amount", amount}, {"active", active}};
}

// The member is named auto_ because auto is a C++ keyword; the JSON name stays "auto".
Json PublicLotRow::to_json() const {
  return {{"offer_id", offer_id}, {"seller_id", seller_id}, {"seller", seller}, {"online", online},
          {"stars", stars},       {"reviews", reviews},     {"price", price},   {"title", title},
          {"server", server},     {"amount", amount},       {"auto", auto_},    {"promo", promo},
          {"attrs", _map(attrs)}};
}

Json LotFormField::to_json() const {
  // Built as an array from the start, so a field without options writes [] and not null.
  Json opts = Json::array();
  for (const auto& o : options) opts.push_back({{"value", o.value}, {"label", o.label}});
  Json j = {{"name", name},       {"id", id},         {"label", label},   {"type", type},
            {"value", value},     {"checked", checked}, {"options", opts}, {"locale", locale},
            {"hint", hint},       {"hidden", hidden}};
  // Added after the common members, so it comes last when present. A checkbox has no such member
  // at all, while other types carry it even when the text is empty.
  if (type != "checkbox") j["placeholder"] = placeholder;
  return j;
}

// Fields go into an array, which keeps their order and allows repeated names; the hidden inputs
// become one object keyed by name.
Json LotForm::to_json() const {
  Json f = Json::array();
  for (const auto& field : fields) f.push_back(field.to_json());
  return {{"ok", ok}, {"hidden", _map(hidden)}, {"fields", f}, {"conditions", conditions}};
}

Json OfferSaveResult::to_json() const {
  return {{"ok", ok}, {"url", url}, {"errors", _map(errors)}, {"msg", msg}, {"html", html}};
}

}  // namespace zf::funpay::parse
