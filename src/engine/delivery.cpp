#include "engine/delivery.h"

#include <re2/re2.h>

#include <cmath>

#include "base/errors.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/textvars.h"
#include "engine/worker.h"
#include "hub/client.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

bool match_mapping(std::string_view title, std::string_view pattern) {
  std::string p = utf8::trim(pattern);
  if (p.empty()) return false;
  if (p.size() > 2 && p.front() == '/' && p.back() == '/') {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    RE2 re(p.substr(1, p.size() - 2), o);
    return re.ok() && RE2::PartialMatch(title, re);
  }
  return utf8::icontains(title, p);
}

std::string compose_delivery_text(const Json& result, std::string_view mode, bool service, std::string_view signature) {
  std::vector<std::string> parts;
  const Json none = Json::object();
  const Json& d = result.is_object() && result.contains("deliverable") && result["deliverable"].is_object()
                      ? result["deliverable"]
                      : none;
  parts.push_back(utf8::trim(json::str(d, "text")));
  if (auto f = d.find("files"); f != d.end() && f->is_array()) {
    for (auto& file : *f) {
      std::string name = json::str(file, "name"), url = json::str(file, "url"), code = json::str(file, "code"),
                  code_url = json::str(file, "code_url");
      if (mode == "link")
        parts.push_back("Файл " + name + ": " + url);
      else if (mode == "both")
        parts.push_back("Файл " + name + ": " + url + "\nили код " + code + " на странице " + code_url);
      else
        parts.push_back("Файл " + name + " — код выдачи " + code + ". Введите его на странице " + code_url +
                        " (ссылка живёт сутки).");
    }
  }
  std::string out;
  for (auto& p : parts) {
    if (p.empty()) continue;
    out += (out.empty() ? "" : "\n\n") + p;
  }
  if (service) out += DELIVER_FOOTER;
  std::string sig = utf8::trim(signature);
  if (!sig.empty()) out += "\n" + sig;
  return out;
}

std::vector<std::string> split_lines(std::string_view joined) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= joined.size()) {
    size_t e = joined.find('\n', b);
    if (e == std::string_view::npos) e = joined.size();
    out.emplace_back(joined.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

namespace {

std::optional<Json> _local_record(const Combine& c, const Json& product) {
  if (product.is_object() && (product.contains("ack") || product.contains("done"))) return product;
  std::string slug = json::str(product, "slug");
  if (!slug.starts_with("local:")) return std::nullopt;
  return c.store.local_product(slug.substr(6));
}

std::string _render_manual(const Combine& c, const char* field, const Json& product, const Json& order,
                           const Json& details) {
  auto rec = _local_record(c, product);
  if (!rec) return {};
  return textvars::render(json::str(*rec, field), c.seller_vars(textvars::order_vars(order, details, c.funpay_base)));
}

void _replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// The order's quantity when it is a positive whole number.
size_t _count(const Json& order) {
  auto it = order.find("amount");
  if (it == order.end()) return 1;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    try {
      size_t used = 0;
      v = std::stod(it->get<std::string>(), &used);
      if (used != it->get<std::string>().size()) v = 0;
    } catch (...) {
      v = 0;
    }
  }
  if (!(v >= 1) || v != std::floor(v) || v > 5000) return 1;
  return static_cast<size_t>(v);
}

}  // namespace

std::string render_ack(const Combine& c, const Json& product, const Json& order, const Json& details) {
  return _render_manual(c, "ack", product, order, details);
}

std::string render_done(const Combine& c, const Json& product, const Json& order, const Json& details) {
  return _render_manual(c, "done", product, order, details);
}

// ---------------------------------------------------------------- Combine

std::optional<Json> Combine::mapping_for(const std::string& title) const {
  Json all = store.get("mappings");
  if (!all.is_array()) return std::nullopt;
  for (auto& m : all)
    if (m.is_object() && match_mapping(title, json::str(m, "pattern"))) return m;
  return std::nullopt;
}

std::string Combine::deliver_text(const Json& result) const {
  Json mode = store.get("deliver_mode");
  return compose_delivery_text(result, mode.is_string() ? mode.get<std::string>() : "code", service_msgs(),
                               json::str(Json{{"v", store.get("signature")}}, "v"));
}

void Combine::stock_changed(const std::string& pid) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = lot_hooks_.stock_changed;
  }
  if (hook) hook(pid);
}

void Combine::set_lot_hooks(LotHooks hooks) {
  std::lock_guard lk(mu_);
  lot_hooks_ = std::move(hooks);
}

Combine::LotHooks Combine::lot_hooks() const {
  std::lock_guard lk(mu_);
  return lot_hooks_;
}

Json Combine::deliver_local(const Json& product, const Json& order, const Json& answers) {
  std::string slug = json::str(product, "slug");
  std::string pid = slug.starts_with("local:") ? slug.substr(6) : std::string();
  auto rec = pid.empty() ? std::nullopt : store.local_product(pid);
  if (!rec) throw HubError("no_product", "Товар удалён.", 404);
  std::string oid = json::str(order, "id");
  std::string title = json::str(*rec, "title");

  Json values = seller_vars(textvars::order_vars(order, nullptr, funpay_base));
  if (answers.is_object())
    for (auto& [k, v] : answers.items())
      if (!k.empty() && !values.contains(k)) values[k] = textvars::value_text(v);
  std::string text = textvars::render(json::str(*rec, "text"), values);
  std::string kind = json::str(*rec, "kind");

  auto result = [](const std::string& body, bool cached, const char* meta) {
    return Json{{"ok", true},
                {"cached", cached},
                {"deliverable", {{"text", body}, {"files", Json::array()}}},
                {"meta", {{"local", meta}}}};
  };

  if (kind == "stock") {
    std::string key = pid + ":" + oid;
    std::string lines;
    bool repeat = false;
    size_t left = 0;
    {
      // Look-up, record and take under one lock: two deliveries of one order issue its lines once, and two orders
      // never pick the same line.
      std::lock_guard lk(issue_mu_);
      Json issued = state.get("stock_issued", Json::object());
      if (!issued.is_object()) issued = Json::object();
      Json taking = state.get("stock_taking", Json::object());
      if (!taking.is_object()) taking = Json::object();
      // Issues of this product recorded before a stop that may have come before their lines left the stock: each
      // is finished (or found done) before any line is picked, so no recorded line is ever picked again.
      bool finished = false;
      for (auto t = taking.begin(); t != taking.end();) {
        if (!t.key().starts_with(pid + ":")) {
          ++t;
          continue;
        }
        auto was = issued.find(t.key());
        double size = json::num(*t, "size", -1);
        if (was != issued.end() && was->is_string() && size >= 0)
          store.take_stock(pid, split_lines(was->get<std::string>()), static_cast<size_t>(size));
        t = taking.erase(t);
        finished = true;
      }
      if (finished) state.set("stock_taking", taking);
      auto fresh = store.local_product(pid);  // read under the lock: another order may just have taken lines
      if (!fresh) throw HubError("no_product", "Товар удалён.", 404);
      Json stock = fresh->value("stock", Json::array());
      if (!stock.is_array()) stock = Json::array();
      left = stock.size();
      if (auto it = issued.find(key); it != issued.end() && it->is_string() && !it->get<std::string>().empty()) {
        lines = it->get<std::string>();
        repeat = true;
      } else {
        size_t n = _count(order);
        if (stock.size() < n)
          throw HubError("stock_empty",
                         "Склад «" + title + "»: нужно " + std::to_string(n) + ", осталось " +
                             std::to_string(stock.size()) + " — пополните во вкладке «Мои товары».",
                         409);
        std::vector<std::string> picked;
        for (size_t i = 0; i < n; ++i) picked.push_back(stock[i].is_string() ? stock[i].get<std::string>() : json::dump(stock[i]));
        for (auto& l : picked) lines += (lines.empty() ? "" : "\n") + l;
        // Written ahead of the take: after a crash at any point the order gets these lines and no other order does.
        json::append_unique(issued, key, lines);
        json::append_unique(taking, key, Json{{"size", stock.size()}});
        state.update({{"stock_issued", std::move(issued)}, {"stock_taking", taking}});
        left = store.take_stock(pid, picked).value_or(0);
        taking.erase(key);
        state.set("stock_taking", std::move(taking));
      }
    }
    std::string body = text;
    if (body.find("$product") != std::string::npos)
      _replace_all(body, "$product", lines);
    else
      body = body.empty() ? lines : body + "\n\n" + lines;
    journal.add("stock", "«" + title + "»: осталось " + std::to_string(left), "", {{"left", left}});
    if (left == 0) {
      notify("Склад пуст", "«" + title + "»: строки кончились — пополните", true);
      emit("stock_empty", {{"product", title}});
      stock_changed(pid);
    }
    return result(body, repeat, "stock");
  }

  if (kind == "file") {
    Json asset = rec->value("asset_id", Json(nullptr));
    if (!asset.is_number_integer() || asset.get<int64_t>() == 0)
      throw HubError("no_file", "У товара «" + title + "» не загружен файл.", 409);
    if (!hub) throw HubError("offline", "хаб недоступен");
    Json answer = hub->issue_asset(asset.get<int64_t>(), oid, text);
    if (!answer.is_object()) answer = Json::object();
    answer["ok"] = true;
    if (!answer.contains("cached")) answer["cached"] = false;
    answer["meta"] = {{"local", "file"}};
    return answer;
  }

  if (kind == "code") {
    Json hours_v = rec->value("code_hours", Json(nullptr));
    double hours = hours_v.is_number() ? hours_v.get<double>() : 24;
    double until = options.clock->now() + hours * 3600;
    std::string buyer = utf8::lower(json::str(order, "buyer"));
    std::vector<std::string> accounts;
    if (std::string a = json::str(order, "account_id"); !a.empty())
      accounts.push_back(a);
    else
      for (auto& w : workers()) accounts.push_back(w->aid());
    {
      std::lock_guard lk(issue_mu_);
      for (auto& a : accounts) {
        Json access = state.get("code_access:" + a, Json::object());
        if (!access.is_object()) access = Json::object();
        access[buyer] = {{"pid", pid}, {"until", until}, {"order", oid}};
        state.set("code_access:" + a, std::move(access));
      }
    }
    std::string command = utf8::trim(json::str(*rec, "code_command"));
    if (command.empty()) command = DEFAULT_CODE_COMMAND;
    std::string body = text;
    if (body.find("$command") != std::string::npos)
      _replace_all(body, "$command", command);
    else if (body.empty())
      body = "Спасибо за покупку! Когда понадобится код входа — напишите сюда команду " + command + " (работает " +
             numbers::fmt_g(hours) + " ч).";
    return result(body, false, "code");
  }

  return result(text, false, "text");
}

}  // namespace zf
