/*
 * Reads lot pages and posts lot changes through a session, leaving the HTML and JSON to the parse
 * functions. A change starts from lot_form, whose hidden fields and form_values are merged by
 * lot_post_fields and sent by save_lot. Deletion takes the same path with one extra hidden field.
 * Trouble with the page or the answer is thrown as one of the marketplace errors, so callers get a
 * form only when it was found.
 */
#include "funpay/lot_ops.h"

#include <algorithm>

#include "funpay/ops_util.h"

namespace zf::funpay {

using ops::seg;

FormValues form_values(const parse::LotForm& form) {
  FormValues v;
  for (auto& f : form.fields) v.set(f.name, f.type == "checkbox" ? Json(f.checked) : Json(f.value));
  return v;
}

std::vector<parse::ProfileLotRow> my_lots(FunPaySession& s) {
  return parse::user_lots(s.get("/users/" + std::to_string(s.user_id()) + "/"), s.base());
}

std::vector<parse::CategoryLotRow> my_category_lots(FunPaySession& s, std::string_view node) {
  return parse::my_category_lots(s.get("/lots/" + seg(node) + "/trade"), s.base());
}

parse::LotForm lot_form(FunPaySession& s, std::string_view node, std::string_view offer) {
  std::string path = "/lots/offerEdit?node=" + seg(node);
  if (!offer.empty()) path += "&offer=" + seg(offer);
  std::string page = s.get(path);
  parse::LotForm form = parse::lot_form(page, s.base());
  if (!form.ok) {
    if (page.find("Доступ запрещен") != std::string::npos || page.find("Доступ запрещён") != std::string::npos)
      throw FunPayError(
          "FunPay не открыл вам этот раздел: такие категории площадка даёт продавцам с историей продаж. Начните с "
          "других разделов и вернитесь сюда позже.");
    throw NetworkError("страница лота без формы — категория закрыта или лот не ваш");
  }
  if (!offer.empty()) {
    // Without this check a save meant for an existing lot would be posted through the form of a
    // new one.
    const std::string* id = form.hidden.find("offer_id");
    // The marketplace shows the form of a new lot for an offer it does not know.
    if (!id || id->empty() || *id == "0")
      throw FunPayError("лот " + std::string(offer) + " не найден на FunPay (удалён или не ваш)");
  }
  return form;
}

FormFields lot_post_fields(const FunPaySession& s, const TextMap& hidden, const FormValues& values) {
  FormFields post;
  for (auto& [k, v] : hidden) post.emplace_back(k, v);
  auto put = [&](const std::string& name, std::string value) {
    // A name already present is overwritten in place, so hidden fields keep their order and no
    // name is added twice; new names go to the end.
    auto it = std::find_if(post.begin(), post.end(), [&](auto& p) { return p.first == name; });
    if (it != post.end())
      it->second = std::move(value);
    else
      post.emplace_back(name, std::move(value));
  };
  // The session's token takes precedence over the one in the form, which serves only when the
  // session has none.
  std::string csrf = s.csrf();
  if (csrf.empty()) {
    const std::string* own = hidden.find("csrf_token");
    csrf = own ? *own : "";
  }
  put("csrf_token", csrf);
  for (auto& item : values) {
    const std::string& name = item.first;
    const Json& v = item.second;
    if (v.is_null()) continue;
    if (v.is_boolean()) {
      if (v.get<bool>()) {
        put(name, "on");
      } else {
        // An unticked checkbox is absent from a browser's form post, so false removes the field
        // instead of sending a text.
        std::erase_if(post, [&](auto& p) { return p.first == name; });
      }
      continue;
    }
    put(name, ops::as_text(v));
  }
  return post;
}

parse::OfferSaveResult save_lot(FunPaySession& s, const TextMap& hidden, const FormValues& values) {
  parse::OfferSaveResult r = parse::offer_save_response(s.post_form("/lots/offerSave", lot_post_fields(s, hidden, values)));
  // An HTML answer says nothing about whether the lot was saved, so it is raised as a Challenge
  // and not returned as a refusal.
  if (r.html) throw Challenge(200, "offerSave вернул не JSON");
  return r;
}

parse::OfferSaveResult delete_lot(FunPaySession& s, std::string_view node, std::string_view offer) {
  parse::LotForm form = lot_form(s, node, offer);
  TextMap hidden = form.hidden;
  // The mark is set on a copy of the freshly read hidden fields, and the visible values go along
  // unchanged.
  hidden.set("deleted", "1");
  return save_lot(s, hidden, form_values(form));
}

std::vector<parse::PublicLotRow> public_lots(FunPaySession& s, std::string_view node) {
  return parse::public_lots(s.get("/lots/" + seg(node) + "/"), s.base());
}

}  // namespace zf::funpay
