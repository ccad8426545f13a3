// A tiny libcurl client for the sandbox tests: one golden_key cookie, redirects not followed.
#pragma once
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http/forms.h"
#include "base/json.h"
#include "sandbox/sandbox.h"

namespace zf::sandbox::testing {

// Outcome of one request. A transfer that fails before a response arrives leaves status at 0, so
// code is what tells a reset or a time-out from an HTTP error.
struct Got {
  long status = 0;
  std::string body, headers, location;
  CURLcode code = CURLE_OK;
  // A body that does not parse yields a default Json instead of an error, so a check on one of its
  // members fails in the test itself.
  Json json() const { return zf::json::parse(body).value_or(Json()); }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps the pairs in order and allows a repeated key such as node_ids[], which a map would lose.
// The pairs game_id, 41 and node_id, 500 become game_id=41&node_id=500.
inline std::string form_body(const Fields& f) {
  std::string out;
  for (const auto& [k, v] : f) out += (out.empty() ? "" : "&") + http::url_encode(k) + "=" + http::url_encode(v);
  return out;
}

class Client {
 public:
  Client(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}
  long timeout_ms = 10000;

  Got get(const std::string& path) { return send("GET", path, "", ""); }
  Got post_form(const std::string& path, const Fields& f) {
    return send("POST", path, form_body(f), "application/x-www-form-urlencoded; charset=UTF-8");
  }
  Got post_json(const std::string& path, const Json& j) { return send("POST", path, zf::json::dump(j), "application/json"); }
  Got del(const std::string& path) { return send("DELETE", path, "", ""); }

  // Uses a fresh handle per call, so nothing from one response, cookies included, carries over to
  // the next request. HTTP error statuses are returned as ordinary results.
  Got send(const std::string& method, const std::string& path, const std::string& body, const std::string& ctype) {
    Got g;
    CURL* c = curl_easy_init();
    std::string url = base_ + path;
    curl_slist* hl = nullptr;
    if (!ctype.empty()) hl = curl_slist_append(hl, ("Content-Type: " + ctype).c_str());
    hl = curl_slist_append(hl, "X-Requested-With: XMLHttpRequest");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      // curl keeps the pointer without copying, so body has to outlive the transfer. The explicit
      // size lets the body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    std::string cookie = "golden_key=" + key_;
    // An empty key sends no cookie, which is how anon() and control() stay anonymous.
    if (!key_.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, _sink);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Bypasses proxies set in the environment, so requests go straight to the sandbox.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    g.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
    char* loc = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    // The string belongs to the handle and has to be copied before cleanup.
    if (loc) g.location = loc;
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    return g;
  }

 private:
  static size_t _sink(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    // Returning less than was offered would make curl abort the transfer.
    return s * n;
  }
  std::string base_, key_;
};

// A started sandbox with one seller account, a game, two categories and a lot.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.start();
    Json a = sb.market().add_account({{"name", "Продавец"}, {"rub", 1234.5}});
    key = a["golden_key"];
    uid = a["user_id"];
    csrf = a["csrf"];
    sb.market().add_game({{"id", "41"}, {"name", "Genshin Impact"}});
    sb.market().add_category({{"node_id", "500"}, {"game_id", "41"}, {"title", "Аккаунты"}});
    sb.market().add_category({{"node_id", "501"}, {"game_id", "41"}, {"title", "Кристаллы"}, {"sub_nodes", {"502"}}});
    sb.market().add_category({{"node_id", "502"}, {"game_id", "41"}, {"title", "Кристаллы (Азия)"}});
    // Uses uid and category 500, so the account and the category come first.
    offer = sb.market().add_lot({{"seller", uid}, {"node_id", "500"}, {"title", "Аккаунт AR 55"}, {"price", 1490}})["offer_id"];
  }
  Client me() { return Client(sb.base(), key); }
  Client anon() { return Client(sb.base(), ""); }
  Client control() { return Client(sb.base(), ""); }
  // objects: a list, or one object (a braced single element is that element, not a list of it).
  Json runner(const Json& objects, const Json& request = false) {
    Json list = objects.is_array() ? objects : Json::array({objects});
    Got g = me().post_form("/runner/", {{"objects", zf::json::dump(list)},
                                        {"request", request.is_boolean() ? "false" : zf::json::dump(request)},
                                        {"csrf_token", csrf}});
    // EXPECT rather than ASSERT, because the fatal macros need a function returning void.
    EXPECT_EQ(g.status, 200) << g.body;
    return g.json();
  }

  Sandbox sb;
  std::string key, csrf, offer;
  int64_t uid = 0;
};

}  // namespace zf::sandbox::testing
