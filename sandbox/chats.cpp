// Chats: the chat list page, the event endpoint /runner/ with its tags, sending messages and pictures.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "base/clock.h"
#include "base/ids.h"
#include "base/text.h"
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

// Plays the chat side of the marketplace over the state held in Market: the chat page, the polled
// endpoint and the picture upload. Each route takes the market lock before it looks up the
// account, and holds it until the answer is built. /runner/ carries out the requested send first
// and then answers the polled objects, so the same reply can already show the new message. Objects
// carry a tag, and their data is replaced by false when the client already holds the current one.
// A picture is uploaded on its own, and the returned id is then sent as image_id.
std::string _plain(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  // "&amp;" has to come last: "&amp;lt;" then becomes "&lt;" and stays so, while decoding it first
  // would turn it into "<".
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}, {"&amp;", "&"}}) {
    size_t p = 0;
    while ((p = out.find(from, p)) != std::string::npos) {
      out.replace(p, std::string_view(from).size(), to);
      p += std::string_view(to).size();
    }
  }
  return out;
}

// Shifts the time by three hours and reads it as UTC, so the result is UTC+3 whatever the host's
// time zone: 0 gives "03:00:00".
std::string _hhmmss(double t) {
  time_t x = static_cast<time_t>(t) + 3 * 3600;
  std::tm tm = utc_tm(x);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A tag that changes whenever the object's version does; 8 characters like the marketplace's.
std::string _tag(int64_t account, const std::string& key, int64_t version) {
  // std::hash promises equal results only within one run of the program, so a tag kept from before
  // a restart may no longer match and the data is then sent again.
  size_t h = std::hash<std::string>{}(std::to_string(account) + "|" + key + "|" + std::to_string(version));
  static const char* kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kAlnum[h % 36];
    h /= 36;
    // Reseeds a hash that is used up early, which would otherwise fill the rest with "a". A hash
    // of 40 gives "e", then "b", and is then zero.
    if (!h) h = 0x9e3779b97f4a7c15ULL + i;
  }
  return out;
}

// Judges by the leading bytes alone, not by the file name or type the upload claims. The length
// test must precede substr(8, 4), which throws when the data is shorter than 8 bytes.
bool _is_image(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF8") ||
         (b.size() > 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

int64_t _other(const Chat& c, int64_t me) { return c.a == me ? c.b : c.a; }

Json _messages(const Market& m, const Chat& c) {
  Json items = Json::array();
  // Keeps the last 50 messages: with 120 the loop starts at index 70. The comparison guards the
  // unsigned subtraction, which would wrap round for a shorter chat.
  size_t from = c.messages.size() > 50 ? c.messages.size() - 50 : 0;
  for (size_t i = from; i < c.messages.size(); ++i) {
    const Message& msg = c.messages[i];
    items.push_back({{"id", msg.id}, {"author", msg.author}, {"html", message_html(m, msg)}});
  }
  return items;
}

// Sends a chat message for the seller; returns the refusal text, empty when sent.
std::string _send(Market& m, Account& me, const Json& data) {
  // The node may arrive as a string or a number; a number is dumped to its digits, so 15 and "15"
  // find the same chat.
  std::string node = data.contains("node") ? (data["node"].is_string() ? data["node"].get<std::string>()
                                                                        : zf::json::dump(data["node"]))
                                           : "";
  Chat* c = m.chat(node);
  // A chat between two other users gets the same answer as one that does not exist.
  if (!c || (c->a != me.user_id && c->b != me.user_id)) return "Чат не найден.";
  std::string text = zf::json::str(data, "content");
  int64_t image = data.contains("image_id") && data["image_id"].is_number_integer() ? data["image_id"].get<int64_t>() : 0;
  // A picture must have been uploaded by the sender. Blank text is refused only without a picture,
  // and an image_id of 0 counts as none.
  if (image) {
    auto it = m.images.find(image);
    if (it == m.images.end() || it->second.owner != me.user_id) return "Изображение не найдено.";
  } else if (utf8::is_blank(text)) {
    return "Сообщение не может быть пустым.";
  }
  if (utf8::length(text) > 2000) return "Сообщение слишком длинное.";
  double now = m.now();
  // The scripted refusals come after the checks above, so an invalid message does not use one up.
  if (me.refuse_sends > 0) {
    --me.refuse_sends;
    return me.refuse_text;
  }
  if (me.min_send_gap > 0 && now - me.last_send < me.min_send_gap) return me.refuse_text;
  // Set only when a send is accepted, so refused tries do not lengthen the wait. With a gap of 5
  // and a send at 100, a try at 103 is refused and one at 105 passes.
  me.last_send = now;
  m.post(*c, me.user_id, text, image);
  return {};
}

}  // namespace

std::string message_html(const Market& m, const Message& msg) {
  std::string body = msg.image_id
      ? "<div class=\"chat-msg-image\"><a href=\"" + m.base + "/img/chat/" + std::to_string(msg.image_id) +
            ".png\" class=\"chat-img-link\" target=\"_blank\"><img src=\"" + m.base + "/img/chat/" +
            std::to_string(msg.image_id) + ".png\" class=\"chat-img\" alt=\"\"></a></div>"
      : "<div class=\"chat-msg-text\">" + esc(msg.text) + "</div>";
  std::string date = "<div class=\"chat-msg-date\" title=\"" + date_text(msg.at, msg.at) + "\">" + _hhmmss(msg.at) +
                     "</div>";
  // Author 0 is the system: its text goes in as markup, unescaped, and body is not used. A user's
  // text was escaped when body was built.
  if (msg.author == 0)
    return "<div class=\"chat-msg-item chat-msg-with-head chat-msg-system\" id=\"message-" + std::to_string(msg.id) +
           "\">\n<div class=\"chat-message\">\n<div class=\"media-user-name\">FunPay <span class=\"chat-msg-author-label "
           "label label-primary\">оповещение</span>" + date + "</div>\n<div class=\"chat-msg-body\">\n"
           "<div class=\"alert alert-with-icon alert-info\" role=\"alert\"><i class=\"fas fa-info-circle alert-icon\">"
           "</i><div class=\"chat-msg-text\">" + msg.text + "</div></div>\n</div>\n</div>\n</div>";
  return "<div class=\"chat-msg-item chat-msg-with-head\" id=\"message-" + std::to_string(msg.id) +
         "\">\n<div class=\"chat-message\">\n<div class=\"media-user-name\"><a class=\"chat-msg-author-link "
         "chat-msg-author-name\" href=\"" + m.base + "/users/" + std::to_string(msg.author) + "/\">" +
         esc(m.user_name(msg.author)) + "</a>" + date + "</div>\n<div class=\"chat-msg-body\">" + body +
         "</div>\n</div>\n</div>";
}

std::string contact_list(Market& m, const Account& me) {
  std::vector<const Chat*> mine;
  // Chats without messages must be left out, because the sort and the loop below call back() on
  // the message list.
  for (const auto& [node, c] : m.chats)
    if ((c.a == me.user_id || c.b == me.user_id) && !c.messages.empty()) mine.push_back(&c);
  std::sort(mine.begin(), mine.end(),
            [](const Chat* x, const Chat* y) { return x->messages.back().id > y->messages.back().id; });
  std::string out = "<div class=\"contact-list custom-scroll\">\n";
  for (const Chat* c : mine) {
    const Message& last = c->messages.back();
    int64_t other = _other(*c, me.user_id);
    // Ends as the id of the other side's latest message, or 0 if they have written nothing.
    int64_t user_msg = 0;
    for (const auto& msg : c->messages)
      if (msg.author == other) user_msg = msg.id;
    auto rd = c->read.find(me.user_id);
    // Unread means there is no read mark for this account or the mark is older than the last
    // message.
    bool unread = rd == c->read.end() || rd->second < last.id;
    std::string preview = last.image_id ? "Изображение" : last.author ? last.text : _plain(last.text);
    out += "<a href=\"" + m.base + "/chat/?node=" + c->node + "\" class=\"contact-item" + (unread ? " unread" : "") +
           "\" data-id=\"" + c->node + "\" data-node-msg=\"" + std::to_string(last.id) + "\" data-user-msg=\"" +
           std::to_string(user_msg) + "\">\n<div class=\"contact-item-photo\">\n<div class=\"avatar-photo\"></div>\n"
           "</div>\n<div class=\"media-user-name\">" + esc(m.user_name(other)) +
           "</div>\n<div class=\"contact-item-message\">" + esc(utf8::cut(preview, 250)) +
           "</div>\n<div class=\"contact-item-time\">" + _hhmmss(last.at).substr(0, 5) + "</div>\n</a>\n";
  }
  return out + "</div>";
}

void mount_chats(http::Router& r, Market& m) {
  r.get("/chat/", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    std::string content = "<div class=\"chat-full\">\n" + contact_list(m, *w.me);
    // An unknown or foreign node shows the list alone. A chat is shown here with its full history,
    // not just the last 50 messages, and its read mark is left as it is.
    if (Chat* c = m.chat(q.query_value("node")); c && (c->a == w.me->user_id || c->b == w.me->user_id)) {
      content += "\n<div class=\"chat\" data-id=\"" + c->node + "\" data-name=\"users-" + std::to_string(c->a) + "-" +
                 std::to_string(c->b) + "\">\n<div class=\"chat-message-list\">\n";
      for (const auto& msg : c->messages) content += message_html(m, msg) + "\n";
      content += "</div>\n</div>";
    }
    return Response::html(page(m, w.me, "Сообщения", content + "\n</div>"));
  });

  r.post("/runner/", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    Account& me = *w.me;
    http::Params f = q.form();
    if (f.get("csrf_token") != me.csrf) return Response::json({{"error", "Обновите страницу."}}, 400);
    auto objects = zf::json::parse(f.get("objects"));
    if (!objects || !objects->is_array()) return Response::json({{"error", "objects"}}, 400);
    // Stays false when the client only polls and asks for no action.
    Json response = false;
    std::string request_text = f.get("request", "false");
    if (request_text != "false" && !request_text.empty()) {
      auto req = zf::json::parse(request_text);
      if (!req || !req->is_object()) return Response::json({{"error", "request"}}, 400);
      if (zf::json::str(*req, "action") != "chat_message" || !(*req)["data"].is_object()) {
        response = {{"error", "Неизвестное действие."}};
      } else {
        // A refused send does not end the request: the text goes into the response's error, null
        // meaning sent, and the polled objects are still answered.
        std::string refusal = _send(m, me, (*req)["data"]);
        response = refusal.empty() ? Json{{"error", nullptr}} : Json{{"error", refusal}};
      }
    }
    Json out = Json::array();
    for (const auto& o : *objects) {
      if (!o.is_object()) continue;
      std::string type = zf::json::str(o, "type");
      // A numeric id is dumped to its digits, so that it compares equal to the string form used
      // below.
      std::string id = o.contains("id") && !o["id"].is_string() ? zf::json::dump(o["id"]) : zf::json::str(o, "id");
      std::string sent = zf::json::str(o, "tag");
      Json data = false;
      // Starting from the client's own tag means that a chat the account is not part of comes back
      // with that tag and data false.
      std::string tag = sent;
      if (type == "orders_counters" && id == std::to_string(me.user_id)) {
        tag = _tag(me.user_id, type, me.counters_version);
        data = {{"buyer", 0}, {"seller", m.open_orders(me.user_id)}};
      } else if (type == "chat_bookmarks" && id == std::to_string(me.user_id)) {
        tag = _tag(me.user_id, type, me.bookmarks_version);
        Json order = Json::array();
        for (const auto& [node, c] : m.chats)
          if (c.a == me.user_id || c.b == me.user_id) order.push_back(node);
        data = {{"order", order}, {"html", contact_list(m, me)}};
      } else if (type == "chat_node") {
        Chat* c = m.chat(id);
        if (c && (c->a == me.user_id || c->b == me.user_id)) {
          tag = _tag(me.user_id, "chat_node:" + id, c->version);
          // stoll needs the node to begin with a decimal number and throws otherwise.
          data = {{"node", {{"id", std::stoll(c->node)}, {"name", "users-" + std::to_string(c->a) + "-" + std::to_string(c->b)}, {"silent", false}}},
                  {"messages", _messages(m, *c)}};
          // The read mark moves only when the messages really go out, not on a poll with a current
          // tag. Raising bookmarks_version changes the chat_bookmarks tag, so the client gets a
          // fresh list; if that object came earlier in the same request, this happens on the next
          // poll.
          if (sent != tag && !c->messages.empty() && c->read[me.user_id] != c->messages.back().id) {
            c->read[me.user_id] = c->messages.back().id;  // reading a chat marks it read
            ++me.bookmarks_version;
          }
        }
      } else if (type == "c-p-u") {
        int64_t uid = 0;
        // An id that is not a number leaves uid at 0, and the lookup goes on with that.
        try {
          uid = std::stoll(id);
        } catch (...) {
        }
        auto v = m.viewing.find(uid);
        if (v != m.viewing.end() && v->second.online) {
          std::string link = v->second.link.empty()
              ? ""
              : "<a href=\"" + esc(v->second.link) + "\" target=\"_blank\">" + esc(v->second.text) + "</a>";
          data = {{"html", {{"desktop", link}, {"mobile", link}}}};
        }
        // There is no version counter for this object, so the tag is made from the data itself and
        // changes when the link or its text does. Someone offline gets the tag of false.
        tag = _tag(uid, "c-p-u:" + zf::json::dump(data), 0);
      } else {
        continue;
      }
      // Must follow the branches above, which work out the current tag.
      if (sent == tag) data = false;  // unchanged since the tag the client holds
      out.push_back({{"type", type}, {"id", id}, {"tag", tag}, {"data", data}});
    }
    return Response::json({{"objects", out}, {"response", response}});
  });

  // The limit at the end, 12 << 20, allows bodies of up to 12 MiB.
  r.post("/file/addChatImage", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    std::vector<http::Part> parts;
    try {
      parts = q.multipart();
    } catch (const http::HttpError&) {
      return Response::json({{"error", "Не удалось загрузить файл."}}, 400);
    }
    for (const auto& p : parts) {
      // Other form fields are skipped, and the first part that is a file named "file" decides the
      // answer; later ones are not looked at.
      if (p.name != "file" || !p.has_filename) continue;
      if (!_is_image(p.data)) return Response::json({{"error", "Файл не является изображением."}});
      int64_t id = m.next_id++;
      // Keeps the owner, size and hash, not the picture's bytes. _send checks the owner before the
      // id can be used in a message.
      m.images[id] = {w.me->user_id, p.data.size(), ids::sha256_hex(p.data)};
      return Response::json({{"fileId", id}, {"url", m.base + "/img/chat/" + std::to_string(id) + ".png"}});
    }
    return Response::json({{"error", "Файл не выбран."}});
  }, {.max_body = 12 << 20});
}

}  // namespace zf::sandbox
