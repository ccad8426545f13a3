// zf-parse KIND FILE: runs one marketplace page parser on a saved page or reply and prints the
// record as JSON, to see at once what the program reads from a page after the marketplace changed.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "funpay/markup.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay;

namespace {

// Needs a to_json() on the row type. No rows print as [], not null.
template <typename T>
Json _list(const std::vector<T>& rows) {
  Json j = Json::array();
  for (const auto& r : rows) j.push_back(r.to_json());
  return j;
}

using Parser = std::function<Json(const std::string& text, const std::string& base)>;

// Maps each KIND to a parser behind one common signature; parsers that do not need the base ignore
// it. The table is built on the first call and then kept, so iterators into it stay valid.
// "messages" is not in it because it needs a user id as well, and main handles it apart. A new
// entry also appears in the usage text by itself.
const std::map<std::string, Parser>& _parsers() {
  static const std::map<std::string, Parser> m = {
      {"app_data", [](auto& t, auto&) { return parse::app_data(t).to_json(); }},
      {"games", [](auto& t, auto& b) { return parse::to_json(parse::games(t, b)); }},
      {"user_categories", [](auto& t, auto& b) { return _list(parse::user_categories(t, b)); }},
      {"raise_button",
       [](auto& t, auto&) {
         auto r = parse::raise_button(t);
         // No button on the page prints as null, which differs from a button with empty fields.
         return r ? r->to_json() : Json();
       }},
      {"raise_response", [](auto& t, auto&) { return parse::raise_response(t).to_json(); }},
      {"orders", [](auto& t, auto& b) { return _list(parse::orders(t, b)); }},
      {"orders_next", [](auto& t, auto&) { return Json(parse::orders_next(t)); }},
      {"contacts", [](auto& t, auto& b) { return _list(parse::contacts(t, b)); }},
      {"withdraw_info", [](auto& t, auto&) { return parse::withdraw_info(t).to_json(); }},
      {"offer_title", [](auto& t, auto&) { return Json(parse::offer_title(t)); }},
      {"order_chat_node", [](auto& t, auto& b) { return Json(parse::order_chat_node(t, b)); }},
      {"order_buyer_id", [](auto& t, auto& b) { return Json(parse::order_buyer_id(t, b)); }},
      {"user_lots", [](auto& t, auto& b) { return _list(parse::user_lots(t, b)); }},
      {"my_category_lots", [](auto& t, auto& b) { return _list(parse::my_category_lots(t, b)); }},
      {"public_lots", [](auto& t, auto& b) { return _list(parse::public_lots(t, b)); }},
      {"lot_form", [](auto& t, auto& b) { return parse::lot_form(t, b).to_json(); }},
      {"offer_save_response", [](auto& t, auto&) { return parse::offer_save_response(t).to_json(); }},
      {"wait_seconds", [](auto& t, auto&) { return Json(parse::wait_seconds(t)); }},
      {"strip_tags", [](auto& t, auto&) { return Json(parse::strip_tags(t)); }},
  };
  return m;
}

int _usage() {
  std::string kinds;
  for (const auto& [k, _] : _parsers()) kinds += (kinds.empty() ? "" : ", ") + k;
  // The temporary strings behind both c_str() calls live until the end of this statement, long
  // enough for the print.
  std::fprintf(stderr,
               "usage: zf-parse [--base URL] KIND FILE\n"
               "       zf-parse [--base URL] messages FILE USER_ID\n"
               "Runs one marketplace page parser on a saved page or reply and prints the record as JSON.\n"
               "KIND: %s, messages.\n"
               "messages reads a JSON list of message items (or a runner chat_node object holding one).\n"
               "--base is the marketplace origin the page's links start with (default: $ZF_FUNPAY or %s).\n",
               kinds.c_str(), std::string(parse::DEFAULT_BASE).c_str());
  return 2;
}

// The message list of a runner answer, a chat_node object or a bare list.
Json _message_items(const Json& j) {
  if (j.is_array()) return j;
  if (j.is_object()) {
    // A "messages" member at the top wins over one under "data". Each lookup is preceded by
    // contains, because indexing a const object with a missing key is not allowed.
    if (j.contains("messages")) return j["messages"];
    if (j.contains("data") && j["data"].is_object() && j["data"].contains("messages")) return j["data"]["messages"];
  }
  // An unknown shape counts as no messages, so the program prints [] and still ends with 0.
  return Json::array();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("ZF_FUNPAY");
  // A variable that is set but empty falls back to the default; --base overrides both.
  std::string base = env && *env ? env : std::string(parse::DEFAULT_BASE);
  // Recognised only as the first argument. The option and its value are then removed, so KIND is
  // at index 0 either way.
  if (args.size() >= 2 && args[0] == "--base") {
    base = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (args.size() < 2) return _usage();
  // A reference into args, so it has to be bound after the erase above, which shifts the elements.
  const std::string& kind = args[0];
  bool is_messages = kind == "messages";
  auto it = _parsers().find(kind);
  // Counts are exact: KIND and FILE for a table parser, plus USER_ID for messages. Past this
  // check, a kind other than messages has a valid iterator.
  if ((!is_messages && (it == _parsers().end() || args.size() != 2)) || (is_messages && args.size() != 3))
    return _usage();

  auto text = files::read(args[1]);
  if (!text) {
    std::fprintf(stderr, "zf-parse: cannot read %s\n", args[1].c_str());
    // Status 2 means a usage error or an unreadable file; 1 is kept for a messages file that was
    // read but is not JSON.
    return 2;
  }
  Json out;
  if (is_messages) {
    // Checked before the JSON is parsed, so a bad USER_ID shows the usage text whatever the file
    // holds.
    auto user = markup::parse_int(args[2]);
    if (!user) return _usage();
    auto j = json::parse(*text);
    if (!j) {
      std::fprintf(stderr, "zf-parse: %s is not JSON\n", args[1].c_str());
      return 1;
    }
    out = _list(parse::messages(_message_items(*j), *user, base));
  } else {
    out = it->second(*text, base);
  }
  std::cout << json::dump_pretty(out) << "\n";
  return 0;
}
