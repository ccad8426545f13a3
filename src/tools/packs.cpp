/*
 * Connects a pack from the manifest to the seller's settings and takes it out again. An install
 * saves a product first, since the mappings need its id, then adds mappings and auto-replies,
 * creates the requested lots, and last writes a record to "packs_installed". That record ties the
 * steps together: the catalogue compares its version with the manifest's, and removal learns from
 * it which product the pack used. Installing and removing both hold mu_ from start to end, so the
 * two do not interleave.
 */
#include "tools/packs.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/delivery.h"
#include "engine/lots.h"
#include "funpay/lot_ops.h"
#include "tools/common.h"

namespace zf::tools {
namespace {

// A text that is not blank comes back untrimmed; a blank one becomes "", which is what _first_text
// passes over.
std::string _nonblank(const Json& v) {
  std::string t = text_of(v);
  return utf8::is_blank(t) ? std::string() : t;
}

// The first non-blank of the texts, else def.
std::string _first_text(std::initializer_list<std::string> texts, const std::string& def) {
  for (auto& t : texts)
    if (!t.empty()) return t;
  return def;
}

// Numbers lose their fraction (2.9 gives 2) and strings are read by their leading digits ("3.1"
// gives 3). A missing version, or text with no number at its start, counts as 1.
int64_t _version(const Json& pack) {
  const Json& v = member(pack, "version");
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  return 1;
}

std::string _title(const Json& pack) {
  std::string t = utf8::trim(text_of(member(pack, "title")));
  return utf8::cut(t.empty() ? text_of(member(pack, "slug")) : t, 120);
}

// A pack without a list of connectors can only be delivered manually. An empty list is taken as it
// is and allows nothing.
Json _connectors(const Json& pack) {
  const Json& c = member(pack, "connectors");
  return c.is_array() ? c : Json::array({"manual"});
}

// The mapping pattern of a lot template: the title before " · ", else its start.
std::string _pattern(const Json& tpl) {
  std::string title = text_of(member(tpl, "title_ru"));
  // Without the separator find gives npos, and substr then takes the whole title. "Gold 100 ·
  // fast" gives "Gold 100"; a title that begins with the separator has an empty head and falls
  // back to its own start.
  size_t dot = title.find(" · ");
  std::string head = utf8::cut(utf8::trim(title.substr(0, dot)), 80);
  return head.empty() ? utf8::trim(utf8::cut(title, 80)) : head;
}

std::optional<size_t> _index(const Json& v) {
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<size_t>(v.get<int64_t>());
  if (v.is_string()) {
    std::string s = utf8::trim(v.get<std::string>());
    if (!s.empty() && s.size() < 9 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return static_cast<size_t>(std::stoul(s));
  }
  return std::nullopt;
}

// Form values of a price: whole numbers without a fraction, others as written.
std::string _price_text(const Json& price) {
  if (price.is_number_float()) {
    double d = price.get<double>();
    // 100.0 is written as "100", while 99.5 fails this test and goes to text_of.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
  }
  return text_of(price);
}

}  // namespace

// Each entry is a copy of the manifest's record with the install state added, so the manifest
// itself stays unchanged. Entries that are not records are left out.
Json PackInstaller::catalog() const {
  Json manifest = c_.manifest();
  const Json& packs = member(manifest, "packs");
  Json installed = list_of(c_.settings().list("packs_installed"));
  Json out = Json::array();
  if (!packs.is_array()) return out;
  for (auto& p : packs) {
    if (!p.is_object()) continue;
    Json entry = p;
    Json record = nullptr;
    for (auto& r : installed)
      if (json::str(r, "slug") == json::str(p, "slug")) record = r;
    entry["installed"] = !record.is_null();
    entry["install"] = record;
    // A record without a version counts as 1, the same default _version uses. Installed 1 against
    // 2 in the manifest offers an update; equal or newer does not.
    entry["update_available"] = !record.is_null() && json::num(record, "version", 1) < _version(p);
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns a copy, because the manifest it searches lives only as long as this call.
std::optional<Json> PackInstaller::pack(const std::string& slug) const {
  Json manifest = c_.manifest();
  const Json& packs = member(manifest, "packs");
  if (packs.is_array())
    for (auto& p : packs)
      if (p.is_object() && json::str(p, "slug") == slug) return p;
  return std::nullopt;
}

std::vector<std::string> PackInstaller::installed_slugs() const {
  std::vector<std::string> out;
  for (auto& r : list_of(c_.settings().list("packs_installed")))
    if (!json::str(r, "slug").empty()) out.push_back(json::str(r, "slug"));
  return out;
}

// The refusals come before the first write, so a refused install leaves the settings as they were.
// Installing the same pack again updates its product, mappings and record instead of adding second
// ones. Lots are different: each request for one creates another.
Json PackInstaller::install(const std::string& slug, const std::string& connector_in, const Json& payload) {
  std::lock_guard lk(mu_);
  auto p = pack(slug);
  if (!p) throw PackRefused("пачка не найдена в каталоге");
  const Json& pk = *p;
  std::string connector = connector_in.empty() ? "manual" : connector_in;
  Json allowed = _connectors(pk);
  // Compared as JSON values, so a list entry that is not a string matches no connector.
  if (std::find(allowed.begin(), allowed.end(), Json(connector)) == allowed.end())
    throw PackRefused("этот способ выдачи не подходит для пачки");
  std::string url = utf8::trim(text_of(member(payload, "url")));
  if (connector == "link") {
    std::string scheme = utf8::lower(url.substr(0, 8));
    if (!scheme.starts_with("http://") && !scheme.starts_with("https://"))
      throw PackRefused("нужна ссылка вида https://…");
  }

  std::string eta = _first_text({_nonblank(member(pk, "eta"))}, DEFAULT_ETA);
  std::string need = _first_text({_nonblank(member(pk, "need"))}, DEFAULT_NEED);
  // Fills in only $eta and $need. Other marks, such as {buyer} and $product, stay in the stored
  // text.
  auto subst = [&](const std::string& text) {
    return utf8::replace_all(utf8::replace_all(text, "$eta", eta, false), "$need", need, false);
  };
  // The seller's text wins over the pack's, and the pack's over the built-in one. Substitution
  // runs on whichever was chosen, so the seller may use $eta and $need too.
  auto chosen = [&](const char* payload_key, const char* pack_key, const std::string& def) {
    return subst(_first_text({_nonblank(member(payload, payload_key)), _nonblank(member(pk, pack_key))}, def));
  };

  // The product: the one made for this pack before keeps its id, stock and hosted file.
  Json product = Json::object();
  for (auto& have : c_.local_products())
    if (json::str(have, "pack") == slug) {
      product = have;
      break;
    }
  std::string title = _title(pk);
  product["title"] = title;
  // This is the field the search above goes by, so the next install of the pack finds the same
  // product.
  product["pack"] = slug;
  product["pack_version"] = _version(pk);
  product["form"] = list_of(member(pk, "buyer_form"));
  if (connector == "stock") {
    product["kind"] = "stock";
    product["text"] = chosen("text", "delivery_text", "Спасибо, {buyer}! Ваш товар:\n$product");
    Json lines = Json::array();
    std::string block = text_of(member(payload, "stock_text"));
    // Splits the block into lines, trimmed and without the empty ones: "a\n\n b" gives "a" and
    // "b". An empty block passes through once and adds nothing.
    for (size_t start = 0; start <= block.size();) {
      size_t nl = block.find('\n', start);
      std::string line = utf8::trim(block.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (!line.empty()) lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Lines given now replace the old stock. With none given, a product made earlier keeps the
    // stock it has, and a new one starts with an empty list.
    if (!lines.empty() || !product.contains("stock")) product["stock"] = std::move(lines);
  } else if (connector == "text") {
    product["kind"] = "text";
    product["text"] = chosen("text", "delivery_text", "");
  } else if (connector == "link") {
    product["kind"] = "text";
    product["text"] = chosen("text", "delivery_text", "Спасибо, {buyer}! Ваша ссылка:") + "\n" + url;
  } else if (connector == "file") {
    product["kind"] = "file";
    product["text"] = chosen("text", "delivery_text", "Спасибо, {buyer}! Файл ниже.");
  } else {
    product["kind"] = "manual";
    product["text"] = "";
    product["ack"] = chosen("ack_text", "ack_text", "Принял заказ, {buyer}! Скоро выполню.");
    product["done"] = chosen("done_text", "done_text", "Готово, {buyer}! Подтвердите заказ.");
    product["eta"] = eta;
  }
  // Has to come before the mappings and the record, which refer to the product by the id in the
  // saved copy.
  Json saved = c_.save_product(product);
  std::string product_slug = "local:" + json::str(saved, "id");
  Json templates = list_of(member(pk, "lots"));

  // Mappings: this product's are made anew from the templates; other products' are never touched.
  int rules_added = 0;
  c_.change_setting("mappings", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    // had holds the patterns this product had before and serves only the count. known holds the
    // patterns already taken, at first by other products.
    std::set<std::string> had, known;
    Json kept = Json::array();
    for (auto& m : list) {
      std::string pattern = utf8::lower(json::str(m, "pattern"));
      if (json::str(m, "product_slug") == product_slug) {
        had.insert(pattern);
        continue;
      }
      known.insert(pattern);
      kept.push_back(m);
    }
    for (auto& tpl : templates) {
      std::string pattern = _pattern(tpl);
      // The cap is tested before the insert, so a template turned away by it does not reserve its
      // pattern. Patterns are compared in lower case: "Gold · 100" and "gold · 500" make one
      // mapping, "Gold".
      if (pattern.empty() || kept.size() >= MAPPINGS_CAP || !known.insert(utf8::lower(pattern)).second) continue;
      kept.push_back(
          {{"pattern", pattern}, {"product_slug", product_slug}, {"auto", true}, {"stock_lots", connector == "stock"}});
      // Only patterns the product did not have before are counted, so a repeated install with the
      // same templates reports 0.
      if (!had.count(utf8::lower(pattern))) ++rules_added;
    }
    list = std::move(kept);
    return true;
  });

  int faq_added = 0;
  // Only a literal false turns the replies off; a missing or null "faq" still adds them.
  if (member(payload, "faq") != Json(false)) {
    c_.change_setting("autoreplies", [&](Json& list) {
      if (!list.is_array()) list = Json::array();
      std::set<std::vector<std::string>> known;
      // Rules of every origin count, the seller's own and those from an earlier install, so a
      // repeated install adds no second copy.
      for (auto& r : list) known.insert(keyword_set(member(r, "keywords")));
      for (auto& q : list_of(member(pk, "autoreplies"))) {
        Json keywords = Json::array();
        for (auto& k : list_of(member(q, "keywords"))) {
          std::string t = utf8::trim(text_of(k));
          if (!t.empty() && keywords.size() < 30) keywords.push_back(std::move(t));
        }
        std::string reply = utf8::cut(subst(utf8::trim(text_of(member(q, "reply")))), 2000);
        if (keywords.empty() || reply.empty() || list.size() >= RULES_CAP) continue;
        // Tested last, so that a rule dropped for an empty reply does not reserve its keyword set
        // against a later one.
        if (!known.insert(keyword_set(keywords)).second) continue;
        list.push_back({{"keywords", std::move(keywords)}, {"reply", reply}, {"enabled", true}, {"pack", slug}});
        ++faq_added;
      }
      return faq_added > 0;
    });
  }

  // Lots on the marketplace: a failure is reported and the install goes on.
  Json lot_results = Json::array(), errors = Json::array(), created = Json::array();
  const Json& prices = member(payload, "prices");
  std::optional<size_t> quantity;
  // Counted from the saved product, so stock kept from an earlier install is included and not just
  // the lines sent now.
  if (connector == "stock") quantity = list_of(member(saved, "stock")).size();
  for (auto& want : list_of(member(payload, "lots"))) {
    auto index = _index(member(want, "index"));
    std::string aid = text_of(member(want, "account")), node = text_of(member(want, "node"));
    // The index must point at an existing template before templates is read with it below. An
    // entry without "create", an account or a node is passed over and leaves no result.
    bool wanted = index && *index < templates.size() && truthy(member(want, "create"));
    if (!wanted || aid.empty() || node.empty()) continue;
    const Json& tpl = templates[*index];
    const Json& own_price = member(prices, std::to_string(*index));
    // Prices are keyed by the template's index as text: {"0": "150"} sets the price of the first
    // lot. A missing or blank price falls back to the template's; a 0 is not blank and is used.
    Json price = (own_price.is_null() || utf8::is_blank(text_of(own_price))) ? member(tpl, "price") : own_price;
    Json result = _create_lot(tpl, aid, node, price, quantity, member(payload, "lot_values"));
    result["index"] = *index;
    if (result["ok"] == true) {
      // Only lots that were saved go into the pack's record; lot_results reports the failed ones
      // as well.
      created.push_back({{"node", node}, {"offer", result["offer"]}, {"index", *index}, {"account", aid}});
    } else {
      std::string error = json::str(result, "error");
      errors.push_back("лот «" + text_of(member(tpl, "title_ru")) + "»: " + (error.empty() ? "не сохранился" : error));
    }
    lot_results.push_back(std::move(result));
  }

  double now = c_.options().clock->now();
  c_.change_setting("packs_installed", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    Json lots = Json::array();
    Json record = {{"slug", slug},           {"version", _version(pk)},
                   {"connector", connector}, {"product_slug", product_slug},
                   {"lots", Json::array()},  {"at", now}};
    // Lots from earlier installs are carried over first, since a new install leaves them in place
    // and the new record would otherwise lose them.
    for (auto& r : list)
      if (json::str(r, "slug") == slug)
        for (auto& l : list_of(member(r, "lots"))) lots.push_back(l);
    for (auto& l : created) lots.push_back(l);
    record["lots"] = std::move(lots);
    bool replaced = false;
    // The first record of this pack is replaced where it stands, which keeps its place in the
    // list; a pack not yet listed is appended.
    for (auto& r : list)
      if (json::str(r, "slug") == slug && !replaced) {
        r = record;
        replaced = true;
      }
    if (!replaced) list.push_back(std::move(record));
    return true;
  });

  c_.events().publish(Event::line("info", "Подключена пачка «" + title + "» (" + connector + "): правил " +
                                              std::to_string(rules_added) + ", FAQ " + std::to_string(faq_added) +
                                              ", лотов " + std::to_string(created.size())));
  return {{"slug", slug},     {"product", saved},    {"rules", rules_added},
          {"faq", faq_added}, {"lots", lot_results}, {"errors", errors}};
}

// Starts from the marketplace's empty form for the node and sets values in layers: the form's own
// defaults, the template's texts, price and amount, the template's extra fields, then the seller's
// lot_values. Standard exceptions from loading and saving become {ok: false, error}, so one failed
// lot does not stop the install.
Json PackInstaller::_create_lot(const Json& tpl, const std::string& aid, const std::string& node, const Json& price,
                                std::optional<size_t> quantity, const Json& lot_values) {
  funpay::parse::LotForm form;
  try {
    form = c_.lots().lot_form(aid, node, "");
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("форма лота: ") + e.what()}};
  }
  funpay::FormValues values;
  for (auto& f : form.fields) {
    if (f.type == "checkbox") {
      // An unchecked box is left out altogether, as a browser does when it submits a form.
      if (f.checked) values.set(f.name, "on");
    } else if (f.type == "select") {
      std::string v = f.value;
      // A select with no current value takes its first option that has one, which passes over an
      // empty placeholder.
      for (auto it = f.options.begin(); v.empty() && it != f.options.end(); ++it) v = it->value;
      if (!v.empty()) values.set(f.name, v);
    } else if (!f.value.empty()) {
      values.set(f.name, f.value);
    }
  }
  values.set("fields[summary][ru]", utf8::cut(text_of(member(tpl, "title_ru")), 120));
  values.set("fields[summary][en]", utf8::cut(text_of(member(tpl, "title_en")), 120));
  values.set("fields[desc][ru]", text_of(member(tpl, "desc_ru")));
  values.set("fields[desc][en]", text_of(member(tpl, "desc_en")));
  values.set("price", _price_text(price));
  const Json& amount = member(tpl, "amount");
  // The stock count comes first, even when it is 0, then the template's amount, then 999.
  values.set("amount",
             quantity ? std::to_string(*quantity) : (amount.is_null() ? std::string("999") : text_of(amount)));
  values.set("active", "on");
  const Json& wanted = member(tpl, "fields");
  if (wanted.is_object())
    for (auto& [name, want] : wanted.items()) {
      auto field = std::find_if(form.fields.begin(), form.fields.end(), [&](auto& f) { return f.name == name; });
      // A template field the node's form does not have is skipped.
      if (field == form.fields.end()) continue;
      std::string w = utf8::lower(utf8::trim(text_of(want)));
      if (!field->options.empty()) {
        // Templates name an option by its label, while the form needs its value. An exact label is
        // looked for before a partial one: for "gold" among "Gold EU" and "Gold", the first pass
        // picks "Gold", where a partial search alone would stop at "Gold EU".
        const funpay::parse::LotOption* picked = nullptr;
        for (auto& o : field->options)
          if (!picked && utf8::lower(utf8::trim(o.label)) == w) picked = &o;
        for (auto& o : field->options)
          if (!picked && !w.empty() && utf8::lower(o.label).find(w) != std::string::npos) picked = &o;
        if (picked && !picked->value.empty()) values.set(name, picked->value);
      } else if (!utf8::trim(text_of(want)).empty()) {
        values.set(name, text_of(want));
      }
    }
  // Set last and by name, without asking whether the form has such a field; empty values are
  // skipped.
  if (lot_values.is_object())
    for (auto& [name, v] : lot_values.items())
      if (!name.empty() && !text_of(v).empty()) values.set(name, text_of(v));

  funpay::parse::OfferSaveResult res;
  try {
    res = c_.lots().save_with_form(aid, node, "", form, values);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", utf8::cut(e.what(), 200)}};
  }
  if (!res.ok) {
    std::string error;
    // Field errors are joined as "field: text; field: text". The general message is used only when
    // there are none, and the fixed text only when that is empty too.
    for (auto& [field, text] : res.errors) error += (error.empty() ? "" : "; ") + field + ": " + text;
    if (error.empty()) error = res.msg.empty() ? "ошибка площадки" : res.msg;
    return {{"ok", false}, {"error", utf8::cut(error, 300)}};
  }
  std::string offer;
  // Six is the length of "offer=". A URL with "offer=123&x" gives "123"; without that part the
  // offer stays empty and the result is still ok.
  if (size_t at = res.url.find("offer="); at != std::string::npos)
    for (size_t i = at + 6; i < res.url.size() && res.url[i] >= '0' && res.url[i] <= '9'; ++i) offer += res.url[i];
  return {{"ok", true}, {"offer", offer}, {"url", res.url}};
}

// Takes out the pack's record, its auto-replies and its mappings, and the product only when asked.
void PackInstaller::remove(const std::string& slug, bool delete_product) {
  std::lock_guard lk(mu_);
  // Filled while the record is being dropped from the list, because the product's slug is needed
  // further down and is read from there.
  Json record = nullptr;
  c_.change_setting("packs_installed", [&](Json& list) {
    Json kept = Json::array();
    for (auto& r : list_of(list)) {
      if (json::str(r, "slug") == slug)
        record = r;
      else
        kept.push_back(r);
    }
    list = std::move(kept);
    return true;
  });
  c_.change_setting("autoreplies", [&](Json& list) {
    Json kept = Json::array();
    for (auto& r : list_of(list))
      if (json::str(r, "pack") != slug) kept.push_back(r);
    bool changed = kept.size() != list_of(list).size();
    list = std::move(kept);
    return changed;
  });
  std::string product_slug = json::str(record, "product_slug");
  if (delete_product && product_slug.starts_with("local:")) {
    // Six is the length of "local:", the prefix install puts before the id.
    c_.remove_product(product_slug.substr(6));  // its mappings go with it
  } else if (!product_slug.empty()) {
    // Here the product stays and only the mappings that point to it are dropped.
    c_.change_setting("mappings", [&](Json& list) {
      Json kept = Json::array();
      for (auto& m : list_of(list))
        if (json::str(m, "product_slug") != product_slug) kept.push_back(m);
      list = std::move(kept);
      return true;
    });
  }
  c_.events().publish(Event::line("info", "Пачка «" + slug + "» отключена" +
                                              (delete_product ? " — товар удалён" : " — товар остался в «Мои товары»") +
                                              "; лоты на FunPay не тронуты"));
}

std::string PackInstaller::render_ack(const Json& product, const Json& order, const Json& details) const {
  // The qualifier is needed: a plain render_ack would find this method and not the free function.
  return zf::render_ack(c_.catalogue(), c_.funpay_base(), product, order, details);
}

std::string PackInstaller::render_done(const Json& product, const Json& order, const Json& details) const {
  return zf::render_done(c_.catalogue(), c_.funpay_base(), product, order, details);
}

}  // namespace zf::tools
