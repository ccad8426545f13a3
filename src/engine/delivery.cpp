/*
 * Turns an order title into a yes or no for a mapping pattern, and a delivery result into the text
 * a buyer reads. Everything here is a free function without state of its own: products and seller
 * variables come from the Catalogue passed in. Acknowledgement and "done" texts share one path,
 * which finds the product record, merges order and seller variables, and renders the chosen field.
 */
#include "engine/delivery.h"

#include <re2/re2.h>

#include "base/text.h"
#include "engine/textvars.h"

namespace zf {

bool match_mapping(std::string_view title, std::string_view pattern) {
  std::string p = utf8::trim(pattern);
  if (p.empty()) return false;
  // The length check leaves a bare "//" to the substring search, since there is no expression
  // between its slashes.
  if (p.size() > 2 && p.front() == '/' && p.back() == '/') {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    RE2 re(p.substr(1, p.size() - 2), o);
    // An expression that fails to compile counts as no match; it does not fall back to a substring
    // search.
    return re.ok() && RE2::PartialMatch(title, re);
  }
  return utf8::icontains(title, p);
}

std::string compose_delivery_text(const Json& result, std::string_view mode, bool service, std::string_view signature) {
  std::vector<std::string> parts;
  // A named object, because d below is a reference that may bind to it and must stay valid to the
  // end.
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
    // A blank delivery text is skipped, so a files-only result does not start with an empty
    // paragraph.
    if (p.empty()) continue;
    out += (out.empty() ? "" : "\n\n") + p;
  }
  // The footer carries its own leading blank line, so no separator is added.
  if (service) out += DELIVER_FOOTER;
  std::string sig = utf8::trim(signature);
  if (!sig.empty()) out += "\n" + sig;
  return out;
}

// Works on its own copy and touches just two texts, the top-level one and the deliverable's; a
// non-object comes back unchanged.
Json plain_delivery(Json result) {
  auto clean = [](Json& rec) {
    if (auto t = rec.find("text"); t != rec.end() && t->is_string()) *t = textvars::plain(t->get<std::string>());
  };
  if (!result.is_object()) return result;
  clean(result);
  if (auto d = result.find("deliverable"); d != result.end() && d->is_object()) clean(*d);
  return result;
}

std::vector<std::string> split_lines(std::string_view joined) {
  std::vector<std::string> out;
  size_t b = 0;
  // With <= a trailing break still yields a last empty line: "a\n" gives "a" and "", and empty
  // input gives one empty string.
  while (b <= joined.size()) {
    size_t e = joined.find('\n', b);
    if (e == std::string_view::npos) e = joined.size();
    out.emplace_back(joined.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

namespace {

std::optional<Json> _local_record(const Catalogue& catalogue, const Json& product) {
  // A product that already has either text is used as it stands, without a catalogue lookup.
  if (product.is_object() && (product.contains("ack") || product.contains("done"))) return product;
  std::string slug = json::str(product, "slug");
  if (!slug.starts_with("local:")) return std::nullopt;
  // Drops the six characters of "local:", so "local:ab12" looks up "ab12".
  return catalogue.local_product(slug.substr(6));
}

std::string _render_manual(const Catalogue& catalogue, const std::string& funpay_base, const char* field,
                           const Json& product, const Json& order, const Json& details) {
  auto rec = _local_record(catalogue, product);
  // Without a record the result is an empty string, the same as for a blank field.
  if (!rec) return {};
  return textvars::render_rich(json::str(*rec, field),
                               catalogue.seller_vars(textvars::order_vars(order, details, funpay_base)));
}

}  // namespace

std::string render_ack(const Catalogue& catalogue, const std::string& funpay_base, const Json& product,
                        const Json& order, const Json& details) {
  return _render_manual(catalogue, funpay_base, "ack", product, order, details);
}

std::string render_done(const Catalogue& catalogue, const std::string& funpay_base, const Json& product,
                        const Json& order, const Json& details) {
  return _render_manual(catalogue, funpay_base, "done", product, order, details);
}

}  // namespace zf
