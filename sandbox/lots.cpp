// The seller's lots: category trade pages with the raise button, the lot edit form, saving and raising.
#include <algorithm>

#include "base/numbers.h"
#include "base/text.h"
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

// Form fields the marketplace keeps hidden; they are not lot values.
bool _hidden_name(const std::string& n) {
  // offerSave applies this list while copying the form into the lot, so a new hidden input added
  // to _form must be named here too, or it is stored as a lot value.
  return n == "csrf_token" || n == "form_created_at" || n == "offer_id" || n == "node_id" || n == "location" ||
         n == "deleted";
}

// Only the value is escaped; the name goes in as it is, which holds because _form passes literals.
std::string _hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + esc(value) + "\">\n";
}

// The input has no value attribute, so a browser posts "on" for a ticked box and nothing for a
// clear one. Lots store it the same way: "on" or no entry at all.
std::string _checkbox(const std::string& name, const std::string& label, bool checked) {
  return "<div class=\"form-group\">\n<div class=\"checkbox\"><label><input type=\"checkbox\" name=\"" + esc(name) +
         "\"" + (checked ? " checked" : "") + "><i></i>" + esc(label) + "</label></div>\n</div>\n";
}

// One form group with a label, a control and a hint.
std::string _group(const FieldSpec& f, const std::string& value, const std::string& extra_class = "") {
  // A checkbox leaves here, so extra_class, the hint and the hidden flag do not reach its markup.
  if (f.type == "checkbox") return _checkbox(f.name, f.label, value == "on");
  std::string attrs;
  if (!f.id.empty()) attrs += " data-id=\"" + esc(f.id) + "\"";
  if (!f.locale.empty()) attrs += " data-locale=\"" + esc(f.locale) + "\"";
  // A hidden group is still part of the form, so its control is posted and its value survives a
  // save.
  std::string out = "<div class=\"form-group" + extra_class + (f.hidden ? " hidden" : "") + "\"" + attrs + ">\n" +
                    "<label class=\"control-label\">" + esc(f.label) + "</label>\n";
  std::string ph = f.placeholder.empty() ? "" : " placeholder=\"" + esc(f.placeholder) + "\"";
  if (f.type == "select") {
    out += "<select name=\"" + esc(f.name) + "\" class=\"form-control lot-field-input\">";
    // A stored value that matches no option leaves none marked, and a browser then shows and posts
    // the first one.
    for (const auto& [v, label] : f.options)
      out += "<option value=\"" + esc(v) + "\"" + (v == value ? " selected" : "") + ">" + esc(label) + "</option>";
    out += "</select>\n";
  } else if (f.type == "textarea") {
    out += "<textarea class=\"form-control lot-field-input\" name=\"" + esc(f.name) + "\" rows=\"7\"" + ph + ">" +
           esc(value) + "</textarea>\n";
  } else {
    out += "<input type=\"" + esc(f.type) + "\" class=\"form-control lot-field-input\" name=\"" + esc(f.name) +
           "\" value=\"" + esc(value) + "\"" + ph + ">\n";
  }
  if (!f.hint.empty()) out += "<p class=\"help-block\">" + esc(f.hint) + "</p>\n";
  return out + "</div>\n";
}

// Builds the bracketed name under which the text is posted and stored: id "desc" with locale "en"
// gives "fields[desc][en]", the same key add_lot writes. The name must match exactly, since
// Lot::get compares whole strings.
FieldSpec _text_field(const char* id, const char* locale, const char* label, const char* type, const char* hint) {
  FieldSpec f;
  f.id = id;
  f.locale = locale;
  f.name = std::string("fields[") + id + "][" + locale + "]";
  f.label = label;
  f.type = type;
  f.hint = hint;
  f.hidden = std::string(locale) == "en";  // the English tab is behind its switch
  return f;
}

// A null lot means the form of a new lot: offer_id is posted as "0", which offerSave takes as a
// request to create. The lot pointer leads into the market's map, so the caller keeps the lock
// while this runs.
std::string _form(const Market& m, const Account& me, const Category& c, const Lot* lot) {
  // The default applies only when there is no lot. A value missing from an existing lot reads as
  // empty, so a cleared box stays cleared.
  auto val = [&](const std::string& name, const std::string& def = "") {
    if (!lot) return def;
    return lot->get(name);
  };
  Json conditions = c.conditions;
  // A category without a usable conditions array gets one entry per text field, each with an empty
  // condition list, so data-fields is a non-empty JSON array either way.
  if (!conditions.is_array() || conditions.empty()) {
    conditions = Json::array();
    for (const char* id : {"summary", "desc", "payment_msg"})
      conditions.push_back({{"id", id}, {"type", std::string(id) == "summary" ? 2 : 3}, {"conditions", Json::array()}});
  }
  std::string out = "<form action=\"" + m.base + "/lots/offerSave\" method=\"post\" class=\"form-offer-editor\">\n" +
                    _hidden("csrf_token", me.csrf) +
                    _hidden("form_created_at", std::to_string(static_cast<int64_t>(m.now()))) +
                    _hidden("offer_id", lot ? lot->offer_id : "0") + _hidden("node_id", c.node_id) +
                    _hidden("location", "trade") + _hidden("deleted", "") +
                    "<div class=\"lot-fields live\" data-fields=\"" + esc(zf::json::dump(conditions)) + "\">\n";
  // An existing lot shows what it stores, even if that is empty; category defaults serve only new
  // lots. A checkbox default counts as ticked when it is any non-empty text, so it is turned into
  // "on", the one value _group accepts.
  for (const auto& f : c.fields) out += _group(f, lot ? lot->get(f.name) : f.type == "checkbox" ? (f.value.empty() ? "" : "on") : f.value, " lot-field");
  out += "<div class=\"lot-fields-multilingual\">\n<ul class=\"nav nav-tabs\">\n"
         "<li class=\"js-locale-switcher active\" data-locale=\"ru\"><a href=\"javascript:void(0)\">По-русски</a></li>\n"
         "<li class=\"js-locale-switcher\" data-locale=\"en\"><a href=\"javascript:void(0)\">По-английски</a></li>\n</ul>\n";
  const FieldSpec texts[] = {
      _text_field("summary", "ru", "Краткое описание", "text", "Отображается прямо в таблице"),
      _text_field("summary", "en", "Short description", "text", "Appears directly on the table"),
      _text_field("desc", "ru", "Подробное описание", "textarea", "Можно не заполнять"),
      _text_field("desc", "en", "Detailed description", "textarea", "Optional"),
      _text_field("payment_msg", "ru", "Сообщение покупателю после оплаты", "textarea",
                  "Можно не заполнять. Будет отправлено каждому покупателю."),
      _text_field("payment_msg", "en", "Message to the buyer after payment", "textarea",
                  "Optional. Will be sent to each buyer."),
  };
  for (const auto& f : texts) out += _group(f, val(f.name), " lot-field bg-light-color modal-custom-bg-block");
  out += "</div>\n</div>\n";
  out += _checkbox("auto_delivery", "Автоматическая выдача", val("auto_delivery") == "on");
  // The box is only hidden when delivery is off, not left out. The secrets are still posted, which
  // matters because offerSave drops every value that the form does not send back.
  out += "<div class=\"auto-delivery-box" + std::string(val("auto_delivery") == "on" ? "" : " hidden") + "\">\n";
  FieldSpec secrets;
  secrets.name = "secrets";
  secrets.label = "Товары";
  secrets.type = "textarea";
  secrets.placeholder = "Товар 1\nТовар 2\nТовар 3\n...";
  secrets.hint = "Одна строка — один товар. Выдаются сверху вниз, выданные удаляются.";
  out += _group(secrets, val("secrets")) + "</div>\n";
  FieldSpec price;
  price.name = "price";
  price.label = "Цена за 1 шт.";
  out += _group(price, val("price"), " has-feedback w-200px");
  FieldSpec amount;
  amount.name = "amount";
  amount.label = "Наличие";
  amount.placeholder = "1";
  out += _group(amount, val("amount"), " has-feedback w-200px");
  // A new lot starts ticked, while an existing one shows its own state.
  out += _checkbox("active", "Активное", lot ? lot->active() : true);
  out += "<div class=\"margin-top\">\n<button type=\"submit\" class=\"btn btn-primary btn-block js-btn-save\">"
         "Сохранить</button>\n</div>\n</form>";
  return out;
}

// Reports a failure of the whole request. Failures of single fields go out in an "errors" array
// with an empty msg instead.
Json _save_error(const std::string& msg) { return {{"error", true}, {"msg", msg}}; }

// Checks a posted lot the way the marketplace does; returns [field, text] pairs.
Json _field_errors(const http::Params& f) {
  // Errors are collected rather than returned at the first one, so the form can mark all bad
  // fields at once. An empty array means the lot may be saved.
  Json errors = Json::array();
  if (utf8::trim(f.get("fields[summary][ru]")).empty())
    errors.push_back({"fields[summary][ru]", "Заполните краткое описание."});
  // The else keeps an empty text from also being reported as too short. "ab" fails and "abc"
  // passes; the Russian text has no such minimum.
  std::string en = utf8::trim(f.get("fields[summary][en]"));
  if (en.empty()) errors.push_back({"fields[summary][en]", "Заполните краткое описание на английском языке."});
  else if (utf8::length(en) < 3) errors.push_back({"fields[summary][en]", "Слишком короткое описание на английском языке."});
  // Text that does not parse, zero and negative prices all give the same error.
  auto price = numbers::parse_decimal(f.get("price"));
  if (!price || *price <= 0) errors.push_back({"price", "Укажите цену."});
  std::string amount = utf8::trim(f.get("amount"));
  // Amount is optional. Digits only rules out "-1" and "1.5", and the limit of nine digits keeps
  // the number at 999999999 or below, which fits a 32-bit int.
  if (!amount.empty() && (amount.find_first_not_of("0123456789") != std::string::npos || amount.size() > 9))
    errors.push_back({"amount", "Наличие указывается целым числом."});
  return errors;
}

}  // namespace

// The handlers keep a reference to the market, so it must outlive the router. Each one locks first
// and holds the lock until it returns, which keeps its Category and Lot pointers usable, and
// touches w.me's fields only after needs_login has let the request through.
void mount_lots(http::Router& r, Market& m) {
  r.get("/lots/{node}/trade", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    const Category* c = m.category(q.param("node"));
    if (!c) return Response::html(page(m, w.me, "Ошибка", "<h1>Страница не найдена</h1>"), 404);
    std::string rows;
    for (const auto& [id, lot] : m.lots) {
      // The list holds this seller's lots in exactly this node; lots in its sub-nodes are not
      // included. Inactive lots stay in the list and are told apart by the "warning" class.
      if (lot.seller_id != w.me->user_id || lot.node_id != c->node_id) continue;
      std::string server = lot.get("fields[server]");
      std::string amount = lot.get("amount");
      // The address sits inside HTML, so its ampersand is written as an entity; offerSave sends
      // the same address in JSON with a plain one.
      rows += "<a href=\"" + m.base + "/lots/offerEdit?node=" + c->node_id + "&amp;offer=" + id +
              "\" class=\"tc-item" + (lot.active() ? "" : " warning") + "\" data-offer=\"" + id + "\">\n" +
              (server.empty() ? "" : "<div class=\"tc-server hidden-xxs\">" + esc(server) + "</div>\n") +
              "<div class=\"tc-desc\">\n<div class=\"tc-desc-text\">" + esc(lot.title()) + "</div>\n</div>\n" +
              (amount.empty() ? "" : "<div class=\"tc-amount hidden-xxs\">" + esc(amount) + "</div>\n") +
              "<div class=\"tc-price\" data-s=\"" + numbers::fmt_price(lot.price()) + "\">\n<div>" +
              money_text(lot.price()) + " <span class=\"unit\">₽</span></div>\n</div>\n</a>\n";
    }
    // The raise button carries both ids because /lots/raise refuses a node that does not belong to
    // the given game.
    std::string content = "<div class=\"page-content\">\n<h1>" + esc(c->title) + "</h1>\n" +
                          "<div class=\"row\"><div class=\"col-sm-6\"><button class=\"btn btn-default btn-block "
                          "js-lot-raise\" value=\"" + c->game_id + "\" data-game=\"" + c->game_id + "\" data-node=\"" +
                          c->node_id + "\">Поднять предложения</button></div>\n<div class=\"col-sm-6\"><a href=\"" +
                          m.base + "/lots/offerEdit?node=" + c->node_id +
                          "\" class=\"btn btn-primary btn-block\">Добавить предложение</a></div></div>\n"
                          "<div class=\"tc table-hover table-clickable tc-short showcase-table\">\n" + rows +
                          "</div>\n</div>";
    return Response::html(page(m, w.me, c->title, content));
  });

  r.get("/lots/offerEdit", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    const Category* c = m.category(q.query_value("node"));
    if (!c) return Response::html(page(m, w.me, "Ошибка", "<h1>Страница не найдена</h1>"), 404);
    // Checked before the offer is looked up, so in a closed category even the seller's existing
    // lots cannot be opened. offerSave refuses such a category as well.
    if (c->closed)
      return Response::html(page(m, w.me, "Доступ запрещён",
                                 "<div class=\"page-content\"><h1>Доступ запрещён</h1><p>Раздел недоступен для вашего "
                                 "аккаунта.</p></div>"));
    // An offer that is not this seller's (or is gone) shows the form of a new lot, as the marketplace does.
    const Lot* lot = nullptr;
    // The node must match too: the seller's own offer opened under another category also gives the
    // empty form.
    if (auto it = m.lots.find(q.query_value("offer")); it != m.lots.end() && it->second.seller_id == w.me->user_id &&
                                                        it->second.node_id == c->node_id)
      lot = &it->second;
    std::string content = "<div class=\"page-content\">\n<h1>" + esc(c->title) + "</h1>\n" + _form(m, *w.me, *c, lot) +
                          "\n</div>";
    return Response::html(page(m, w.me, "Редактирование предложения", content));
  });

  r.post("/lots/offerSave", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    http::Params f = q.form();
    // The token must equal the one _form wrote into the page for this account. This comes before
    // any lookup or change.
    if (f.get("csrf_token") != w.me->csrf) return Response::json(_save_error("Обновите страницу и повторите попытку."));
    const Category* c = m.category(f.get("node_id"));
    if (!c || c->closed) return Response::json(_save_error("Доступ запрещён."));
    std::string offer_id = f.get("offer_id");
    Lot* lot = nullptr;
    // An empty id or "0" leaves lot null, which means create. Any other id must be an existing lot
    // of this seller; a missing lot and someone else's get the same answer.
    if (!offer_id.empty() && offer_id != "0") {
      auto it = m.lots.find(offer_id);
      if (it == m.lots.end() || it->second.seller_id != w.me->user_id)
        return Response::json(_save_error("Предложение не найдено."));
      lot = &it->second;
    }
    std::string trade = m.base + "/lots/" + c->node_id + "/trade";
    // Deleting comes before the field checks, so a lot can be removed even if the posted fields
    // are invalid. The return is needed because lot points at an erased element afterwards.
    // Deleting an unsaved lot changes nothing and still reports success.
    if (f.get("deleted") == "1") {
      if (lot) m.lots.erase(offer_id);
      return Response::json({{"done", true}, {"url", trade}});
    }
    Json errors = _field_errors(f);
    if (!errors.empty()) return Response::json({{"error", true}, {"errors", errors}, {"msg", ""}});
    // Remembered now, because lot is set for new lots below and the reply still depends on which
    // case it was.
    bool created = lot == nullptr;
    if (created) {
      offer_id = std::to_string(m.next_id++);
      lot = &m.lots[offer_id];
      lot->offer_id = offer_id;
      lot->seller_id = w.me->user_id;
    }
    // Taken from the form for existing lots too, so saving under another open category moves the
    // lot there.
    lot->node_id = c->node_id;
    // An unticked box is not posted at all. Without the clear, an old "active" or "auto_delivery"
    // would stay "on" and could never be switched off.
    lot->values.clear();
    for (const auto& [k, v] : f.items())
      if (!_hidden_name(k)) lot->set(k, v);
    // Stores the price in the same format add_lot uses. _field_errors has already accepted this
    // text, so the condition mainly unwraps the optional.
    if (auto p = numbers::parse_decimal(lot->get("price"))) lot->set("price", numbers::fmt_price(*p));
    // A new lot leads to its own edit page, so the client learns the id just assigned from the
    // address; an update leads back to the list.
    std::string url = created ? m.base + "/lots/offerEdit?node=" + c->node_id + "&offer=" + offer_id : trade;
    return Response::json({{"done", true}, {"url", url}});
  });

  r.post("/lots/raise", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    http::Params f = q.form();
    const Category* c = m.category(f.get("node_id"));
    if (!c || c->game_id != f.get("game_id"))
      return Response::json({{"error", true}, {"msg", "Не удалось поднять предложения: неверная категория."}});
    // A request may raise the node itself and its sub-nodes, nothing else.
    std::vector<std::string> allowed{c->node_id};
    allowed.insert(allowed.end(), c->sub_nodes.begin(), c->sub_nodes.end());
    std::vector<std::string> chosen = f.all("node_ids[]");
    // With sub-nodes and no choice made, nothing is raised yet. The reply is a dialog with every
    // node ticked, and the client posts again with node_ids[] filled.
    if (!c->sub_nodes.empty() && chosen.empty()) {
      std::string modal = "<div class=\"modal-dialog\"><div class=\"modal-content\"><div class=\"modal-header\">"
                          "<h4 class=\"modal-title\">Выберите категории для поднятия</h4></div><div class=\"modal-body\">"
                          "<form>";
      for (const auto& n : allowed) {
        // add_category does not check that sub-nodes exist, so one without a category is labelled
        // with its id.
        const Category* s = m.category(n);
        modal += "<div class=\"checkbox\"><label><input type=\"checkbox\" name=\"node_ids[]\" value=\"" + n +
                 "\" checked><i></i>" + esc(s ? s->title : n) + "</label></div>";
      }
      modal += "</form></div><div class=\"modal-footer\"><button class=\"btn btn-primary js-lot-raise-ex\">"
               "Поднять</button></div></div></div>";
      return Response::json({{"msg", ""}, {"modal", modal}});
    }
    if (chosen.empty()) chosen.push_back(c->node_id);
    // All nodes are checked before any is raised, so one wrong node refuses the whole request.
    for (const auto& n : chosen)
      if (std::find(allowed.begin(), allowed.end(), n) == allowed.end())
        return Response::json({{"error", true}, {"msg", "Не удалось поднять предложения: неверная категория."}});
    double now = m.now(), wait = 0;
    // Takes the longest remaining wait, so one cooling node holds back all. At now = 1000, nodes
    // due at 1300 and 0 give 300 and -1000, and the wait is 300. A node never raised gets a zero
    // entry here and does not block.
    for (const auto& n : chosen) wait = std::max(wait, w.me->next_raise[n] - now);
    if (wait > 0) return Response::json({{"error", true}, {"msg", "Подождите " + wait_text(wait) + "."}});
    for (const auto& n : chosen) {
      // Every chosen node gets the cooldown of the requested category, not that of its own.
      w.me->next_raise[n] = now + c->cooldown;
      ++w.me->raised[n];
    }
    return Response::json({{"error", false}, {"msg", "Предложения подняты."}});
  });
}

}  // namespace zf::sandbox
