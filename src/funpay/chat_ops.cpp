// Chat operations over the marketplace's event endpoint: the poll with tags, reading and writing a chat, pictures,
// and which lot page a buyer has open.
#include "base/text.h"
#include "funpay/account_ops.h"
#include "funpay/ops_util.h"

namespace zf::funpay {
namespace {

using ops::as_text;
using ops::member;
using ops::truthy;

// Polling, reading and sending all describe a chat with this object. The poll passes the tag it
// remembers, the others a fresh one.
Json _chat_node_object(std::string_view node, const std::string& tag) {
  return {{"type", "chat_node"},
          {"id", std::string(node)},
          {"tag", tag},
          {"data", {{"node", std::string(node)}, {"last_message", -1}, {"content", ""}}}};
}

// Text goes into content; for a picture content stays empty and send_image adds the file id to
// data.
Json _message_request(std::string_view node, const std::string& content) {
  return {{"action", "chat_message"},
          {"data", {{"node", std::string(node)}, {"last_message", -1}, {"content", content}}}};
}

// The reply's response refused the request: its error text, else nullopt.
std::optional<std::string> _refusal(const Json& reply) {
  const Json& resp = member(reply, "response");
  // nullopt means only that no error was reported, so a reply without a response object also
  // counts as accepted.
  if (!resp.is_object() || !truthy(resp, "error")) return std::nullopt;
  // The error may hold markup; it is stripped before the cut, so that tags do not use up the 200.
  return utf8::cut(parse::strip_tags(as_text(member(resp, "error"))), 200);
}

std::optional<int64_t> _int_of(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) return int64_t(j.get<uint64_t>());
  if (j.is_string()) {
    std::string t = utf8::trim(j.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
      // The limit is tested before multiplying, so v * 10 + 9 still fits in int64_t. One foreign
      // character voids the whole text: "-7" gives -7, but "12a" gives nullopt, not 12.
      if (t[i] < '0' || t[i] > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return t[0] == '-' ? -v : v;
  }
  return std::nullopt;
}

// The first link of a fragment: href value, then the rest of its tag, then the content up to "</a>".
std::optional<Viewing> _first_link(std::string_view html) {
  // For <a href="/x" class="y">Gold</a> the link is "/x" and the text "Gold". If any of the pieces
  // is missing, there is no link at all.
  size_t p = html.find("href=\"");
  if (p == std::string_view::npos) return std::nullopt;
  size_t v = p + 6;
  size_t q = html.find('"', v);
  if (q == std::string_view::npos) return std::nullopt;
  // The search starts after the closing quote of href, so a ">" inside the address does not end
  // the tag.
  size_t gt = html.find('>', q + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t close = html.find("</a>", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  Viewing out;
  out.on_lot = true;
  out.link = std::string(html.substr(v, q - v));
  out.text = parse::strip_tags(html.substr(gt + 1, close - gt - 1));
  return out;
}

}  // namespace

std::vector<Json> poll_objects(FunPaySession& s, TagsMap& tags, const std::vector<std::string>& nodes) {
  // A key without a tag gets a fresh one at once: it asks for the current data.
  auto tag_for = [&](const std::string& key) -> const std::string& {
    auto it = tags.find(key);
    // The new tag is stored in the caller's map, not only sent. References into a std::map stay
    // valid when more keys are added, so returning one is sound.
    if (it == tags.end()) it = tags.emplace(key, FunPaySession::tag()).first;
    return it->second;
  };
  std::string uid = std::to_string(s.user_id());
  Json objects = Json::array();
  for (const char* type : {"orders_counters", "chat_bookmarks"})
    objects.push_back({{"type", type}, {"id", uid}, {"tag", tag_for(type)}, {"data", false}});
  for (auto& node : nodes) objects.push_back(_chat_node_object(node, tag_for("chat_node:" + node)));

  // If the request throws, the tags already known are unchanged, and the next poll asks from the
  // same point again.
  Json reply = s.runner(objects);
  std::vector<Json> out;
  const Json& list = member(reply, "objects");
  if (!list.is_array()) return out;
  for (const Json& o : list) {
    if (!o.is_object()) continue;
    std::string type = as_text(member(o, "type"));
    // The key must have the same form as in the request above, or the tag would be filed under a
    // name the next poll does not look up.
    std::string key = type == "chat_node" ? "chat_node:" + as_text(member(o, "id")) : type;
    std::string tag = as_text(member(o, "tag"));
    // The tag moves on even when the object brings no data, and before the caller has handled it.
    // An empty tag leaves the old one in place.
    if (!tag.empty()) tags[key] = tag;
    const Json& data = member(o, "data");
    // null and false both mean nothing new; an empty object or list still counts as data.
    if (!data.is_null() && data != false) out.push_back(o);
  }
  return out;
}

std::vector<parse::MessageRow> chat_messages(FunPaySession& s, std::string_view node) {
  // A fresh tag is used and not remembered, so reading a chat does not disturb the tags of
  // poll_objects.
  Json reply = s.runner(Json::array({_chat_node_object(node, FunPaySession::tag())}));
  const Json& list = member(reply, "objects");
  if (!list.is_array()) return {};
  for (const Json& o : list) {
    // The first chat_node object with data is taken; its id is not compared with node, as only one
    // chat was asked for.
    if (as_text(member(o, "type")) != "chat_node" || !member(o, "data").is_object()) continue;
    const Json& msgs = member(member(o, "data"), "messages");
    return parse::messages(msgs.is_array() ? msgs : Json::array(), s.user_id(), s.base());
  }
  return {};
}

std::pair<bool, std::string> send_message_ex(FunPaySession& s, std::string_view node, std::string_view text) {
  // Trimmed first, so surrounding blanks do not count toward the 2000. A longer text is cut, not
  // split into several messages.
  std::string t = utf8::cut(utf8::trim(text), 2000);
  // No request is made; the empty reason shows that nothing was refused.
  if (t.empty()) return {false, ""};
  Json reply = s.runner(Json::array({_chat_node_object(node, FunPaySession::tag())}), _message_request(node, t));
  if (auto err = _refusal(reply)) {
    ops::api_log()->warn("send_message: {}", *err);
    return {false, *err};
  }
  // Success means the reply carried no error. Session errors are not turned into false: they are
  // thrown.
  return {true, ""};
}

bool send_message(FunPaySession& s, std::string_view node, std::string_view text) {
  return send_message_ex(s, node, text).first;
}

bool send_image(FunPaySession& s, std::string_view node, int64_t file_id) {
  Json req = _message_request(node, "");
  // The picture must have been uploaded before: file_id is what upload_chat_image returned.
  req["data"]["image_id"] = file_id;
  Json reply = s.runner(Json::array({_chat_node_object(node, FunPaySession::tag())}), req);
  return !_refusal(reply);
}

int64_t upload_chat_image(FunPaySession& s, std::string_view bytes, std::string_view filename) {
  // The marketplace takes every picture as PNG, whatever its format.
  std::string reply = s.post_multipart(
      "/file/addChatImage", {FilePart{"file", std::string(filename), std::string(bytes), "image/png"}},
      {{"file_id", "0"}});
  auto j = json::parse(reply);
  if (!j) throw NetworkError("addChatImage: не JSON");
  // A missing or empty fileId falls through to the error at the end, which quotes the start of the
  // reply.
  if (j->is_object() && truthy(*j, "fileId")) {
    const Json& id = member(*j, "fileId");
    // The id may come as a whole number, a text or a fraction-typed number: 123, "123" and 123.0
    // all give 123.
    if (id.is_number_float()) return int64_t(id.get<double>());
    if (auto v = _int_of(id)) return *v;
  }
  throw NetworkError("addChatImage: " + utf8::cut(reply, 120));
}

std::map<int64_t, std::optional<Viewing>> buyers_viewing(FunPaySession& s, const std::vector<int64_t>& user_ids) {
  std::map<int64_t, std::optional<Viewing>> out;
  Json objects = Json::array();
  for (int64_t id : user_ids) {
    if (id <= 0) continue;
    // Ids dropped above do not count toward the 20. Those past the limit are absent from the
    // result, so longer lists must be split by the caller.
    if (objects.size() == 20) break;
    objects.push_back({{"type", "c-p-u"}, {"id", std::to_string(id)}, {"tag", "00000000"}, {"data", false}});
  }
  if (objects.empty()) return out;
  Json reply = s.runner(objects);
  const Json& list = member(reply, "objects");
  if (!list.is_array()) return out;
  for (const Json& o : list) {
    if (as_text(member(o, "type")) != "c-p-u") continue;
    // Answers are matched by the id they carry, not by their position in the request.
    auto id = _int_of(member(o, "id"));
    if (!id) continue;
    const Json& data = member(o, "data");
    if (!truthy(data)) {
      out[*id] = std::nullopt;  // not on the site
      continue;
    }
    std::string html = as_text(member(member(data, "html"), "desktop"));
    auto link = _first_link(html);
    // This makes three outcomes: nullopt for a user off the site, an empty Viewing for one on a
    // page without a lot link, and a filled one otherwise. A user the reply does not mention has
    // no entry.
    out[*id] = link ? *link : Viewing{};
  }
  return out;
}

}  // namespace zf::funpay
