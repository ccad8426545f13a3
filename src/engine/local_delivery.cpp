#include "engine/local_delivery.h"

#include <cmath>
#include <system_error>

#include "base/hub_error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/delivery.h"
#include "engine/textvars.h"
#include "hub/hub_client.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

namespace {

void _replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// The order's quantity when it is a positive whole number, else one piece.
size_t _count(const Json& order) {
  auto it = order.find("amount");
  if (it == order.end()) return 1;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    v = numbers::parse_plain(utf8::trim(it->get<std::string>())).value_or(0);
  }
  if (!(v >= 1) || v != std::floor(v) || !std::isfinite(v)) return 1;
  // Anything beyond a product's stock is refused as stock_empty; the cap only keeps the count representable.
  return v > 1e9 ? static_cast<size_t>(1e9) : static_cast<size_t>(v);
}

Json _result(const std::string& body, bool cached, const char* meta) {
  return Json{{"ok", true},
              {"cached", cached},
              {"deliverable", {{"text", body}, {"files", Json::array()}}},
              {"meta", {{"local", meta}}}};
}

// A write of the stock record failed: the seller's words, and 507 when the disk is full.
[[noreturn]] void _unsaved(const std::exception& e) {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  if (se && files::is_disk_full(se->code())) throw HubError("disk_full", "Диск заполнен — изменения не сохранены", 507);
  throw HubError("save_failed", std::string("Запись о выдаче не сохранилась: ") + e.what(), 500);
}

}  // namespace

LocalDelivery::LocalDelivery(Store& store, State& state, HubClient* hub, Events& events,
                             std::shared_ptr<const Clock> clock, std::string funpay_base, Wiring wiring)
    : store_(store),
      state_(state),
      hub_(hub),
      events_(events),
      clock_(std::move(clock)),
      funpay_base_(std::move(funpay_base)),
      wiring_(std::move(wiring)),
      settings_(wiring_.settings ? wiring_.settings : [](std::string_view) { return Json(nullptr); }) {}

std::string LocalDelivery::deliver_text(const Json& result) const {
  return compose_delivery_text(result, settings_.text("deliver_mode"), settings_.flag("service_msgs"),
                               settings_.text("signature"));
}

Json LocalDelivery::deliver(const Json& product, const Json& order, const Json& answers) {
  std::string slug = json::str(product, "slug");
  std::string pid = slug.starts_with("local:") ? slug.substr(6) : std::string();
  auto rec = pid.empty() ? std::nullopt : store_.local_product(pid);
  if (!rec) throw HubError("no_product", "Товар удалён.", 404);

  Json values = textvars::order_vars(order, nullptr, funpay_base_);
  if (wiring_.seller_vars) values = wiring_.seller_vars(values);
  if (answers.is_object())
    for (auto& [k, v] : answers.items())
      if (!k.empty() && !values.contains(k)) values[k] = textvars::value_text(v);
  // A question the buyer left unanswered reads as nothing, never as its raw {key}.
  if (auto form = rec->find("form"); form != rec->end() && form->is_array())
    for (auto& field : *form)
      if (std::string k = json::str(field, "key"); !k.empty() && !values.contains(k)) values[k] = "";

  Ctx c{pid, json::str(order, "id"), json::str(*rec, "title"), textvars::render_rich(json::str(*rec, "text"), values),
        *rec, order};
  std::string kind = json::str(*rec, "kind");
  if (kind == "stock") return _stock(c);
  if (kind == "file") return _file(c);
  if (kind == "code") return _code(c);
  return _result(c.text, false, "text");
}

std::string LocalDelivery::_issue_lines(const Ctx& c, bool& repeat, size_t& left) {
  std::string key = c.pid + ":" + c.oid;
  // Look-up, record and take under one lock: two deliveries of one order issue its lines once, and two orders never
  // pick the same line.
  std::lock_guard lk(issue_mu_);
  Json issued = state_.get("stock_issued", Json::object());
  if (!issued.is_object()) issued = Json::object();
  Json taking = state_.get("stock_taking", Json::object());
  if (!taking.is_object()) taking = Json::object();
  // Issues of this product recorded before a stop that may have come before their lines left the stock: each is
  // finished (or found done) before any line is picked, so no recorded line is ever picked again.
  bool finished = false;
  for (auto t = taking.begin(); t != taking.end();) {
    if (!t.key().starts_with(c.pid + ":")) {
      ++t;
      continue;
    }
    auto was = issued.find(t.key());
    double size = json::num(*t, "size", -1);
    if (was != issued.end() && was->is_string() && size >= 0)
      store_.take_stock(c.pid, split_lines(was->get<std::string>()), static_cast<size_t>(size));
    t = taking.erase(t);
    finished = true;
  }
  if (finished) state_.set("stock_taking", taking);
  auto fresh = store_.local_product(c.pid);  // read under the lock: another order may just have taken lines
  if (!fresh) throw HubError("no_product", "Товар удалён.", 404);
  Json stock = fresh->value("stock", Json::array());
  if (!stock.is_array()) stock = Json::array();
  left = stock.size();
  if (auto it = issued.find(key); it != issued.end() && it->is_string() && !it->get<std::string>().empty()) {
    repeat = true;
    return it->get<std::string>();
  }
  size_t n = _count(c.order);
  if (stock.size() < n)
    throw HubError("stock_empty",
                   "Склад «" + c.title + "»: нужно " + std::to_string(n) + ", осталось " + std::to_string(stock.size()) +
                       " — пополните во вкладке «Мои товары».",
                   409);
  std::vector<std::string> picked;
  std::string lines;
  for (size_t i = 0; i < n; ++i) picked.push_back(stock[i].is_string() ? stock[i].get<std::string>() : json::dump(stock[i]));
  for (auto& l : picked) lines += (lines.empty() ? "" : "\n") + l;
  // Written ahead of the take: after a crash at any point the order gets these lines and no other order does.
  Json issued_before = issued;
  json::append_unique(issued, key, lines);
  json::append_unique(taking, key, Json{{"size", stock.size()}});
  try {
    state_.update({{"stock_issued", issued}, {"stock_taking", taking}});
  } catch (const std::exception& e) {
    _unsaved(e);  // nothing recorded, nothing taken
  }
  try {
    left = store_.take_stock(c.pid, picked).value_or(0);
  } catch (const std::exception& e) {
    // The stock kept its lines: the record goes too, so the order stays undelivered and its lines stay for sale.
    taking.erase(key);
    try {
      state_.update({{"stock_issued", std::move(issued_before)}, {"stock_taking", taking}});
    } catch (const std::exception&) {
      // Left as written: the next delivery of this product finishes the take for this order only.
    }
    _unsaved(e);
  }
  taking.erase(key);
  state_.set("stock_taking", std::move(taking));
  return lines;
}

Json LocalDelivery::_stock(const Ctx& c) {
  bool repeat = false;
  size_t left = 0;
  std::string lines = _issue_lines(c, repeat, left);
  std::string body = c.text;
  if (body.find("$product") != std::string::npos)
    _replace_all(body, "$product", textvars::inert(lines));
  else
    body = body.empty() ? textvars::inert(lines) : body + "\n\n" + textvars::inert(lines);
  events_.publish(Event::line("stock", "«" + c.title + "»: осталось " + std::to_string(left), {{"left", left}}));
  if (left == 0) {
    Event e;
    e.type = EventType::stock_empty;
    e.notify("Склад пуст", "«" + c.title + "»: строки кончились — пополните");
    e.data = {{"product", c.title}};
    events_.publish(std::move(e));
    if (wiring_.stock_changed) wiring_.stock_changed(c.pid);
  }
  return _result(body, repeat, "stock");
}

Json LocalDelivery::_file(const Ctx& c) {
  Json asset = c.record.value("asset_id", Json(nullptr));
  if (!asset.is_number_integer() || asset.get<int64_t>() == 0)
    throw HubError("no_file", "У товара «" + c.title + "» не загружен файл.", 409);
  if (!hub_) throw HubError("offline", "хаб недоступен");
  Json answer = hub_->issue_asset(asset.get<int64_t>(), c.oid, textvars::plain(c.text));
  if (!answer.is_object()) answer = Json::object();
  answer["ok"] = true;
  if (!answer.contains("cached")) answer["cached"] = false;
  answer["meta"] = {{"local", "file"}};
  return answer;
}

Json LocalDelivery::_code(const Ctx& c) {
  Json hours_v = c.record.value("code_hours", Json(nullptr));
  double hours = hours_v.is_number() ? hours_v.get<double>() : 24;
  double until = clock_->now() + hours * 3600;
  std::string buyer = utf8::lower(json::str(c.order, "buyer"));
  std::vector<std::string> accounts;
  if (std::string a = json::str(c.order, "account_id"); !a.empty())
    accounts.push_back(a);
  else if (wiring_.account_ids)
    accounts = wiring_.account_ids();
  {
    std::lock_guard lk(issue_mu_);
    for (auto& a : accounts) {
      Json access = state_.get("code_access:" + a, Json::object());
      if (!access.is_object()) access = Json::object();
      access[buyer] = {{"pid", c.pid}, {"until", until}, {"order", c.oid}};
      state_.set("code_access:" + a, std::move(access));
    }
  }
  std::string command = utf8::trim(json::str(c.record, "code_command"));
  if (command.empty()) command = DEFAULT_CODE_COMMAND;
  std::string body = c.text;
  if (body.find("$command") != std::string::npos)
    _replace_all(body, "$command", command);
  else if (body.empty())
    body = "Спасибо за покупку! Когда понадобится код входа — напишите сюда команду " + command + " (работает " +
           numbers::fmt_g(hours) + " ч).";
  return _result(body, false, "code");
}

}  // namespace zf
