// The API fixture for the seller's own routes: what the desktop was asked to open, uploads as multipart forms, raw
// requests for what curl will not send, and the seller's messages in a sandbox chat.
#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

#include "tests/integration/api/fixture.h"

namespace zf::testing {

struct SellerApi : ApiFixture {
  std::mutex desk_mu;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::string> synced;  // products whose lots were asked to follow their stock

  void adjust(LocalApp::Hooks& h) override {
    h.open_url = [this](const std::string& url) {
      std::lock_guard lk(desk_mu);
      opened.push_back(url);
    };
    h.reveal = [this](const std::filesystem::path& p) {
      std::lock_guard lk(desk_mu);
      revealed.push_back(p);
    };
  }
  void SetUp() override {
    ApiFixture::SetUp();
    combine->set_lot_hooks({[this](const std::string& pid) {
                              std::lock_guard lk(desk_mu);
                              synced.push_back(pid);
                            },
                            {}});
  }

  // One file part "file" (and any plain fields); data is borrowed, so large files are not copied here either.
  Answer upload(const std::string& path, std::string_view data, const std::optional<std::string>& filename,
                const std::string& content_type = "application/octet-stream") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url(path);
    req.headers.push_back({"X-ZF-Token", token()});
    req.timeout = 600;  // 200 MiB through a sanitizer build
    http::FormPart part{"file", {}, filename, content_type};
    part.borrowed = data;
    req.parts.push_back(std::move(part));
    Answer a;
    a.raw = client->send(req);
    a.status = a.raw.status;
    a.body = json::parse(a.raw.body).value_or(Json());
    return a;
  }

  // Sends only the request head (with the token) and reads what the server answers before any body arrives.
  std::string head_only(const std::string& method, const std::string& path, const std::string& headers) {
    return raw(method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-ZF-Token: " + token() + "\r\n" + headers +
               "\r\n");
  }

  void start_main() {
    combine->start(aid);
    ASSERT_TRUE(eventually([&] { return worker_status(aid) == "running"; })) << worker_status(aid);
  }
  std::vector<std::string> seller_texts(const std::string& node) {
    auto l = sb.market().lock();
    std::vector<std::string> out;
    if (auto* c = sb.market().chat(node))
      for (auto& m : c->messages)
        if (m.author == uid) out.push_back(m.text);
    return out;
  }
  size_t journal_with(const std::string& kind, const std::string& text) {
    size_t n = 0;
    for (auto& e : journal->recent(2000))
      if (json::str(e, "kind") == kind && json::str(e, "text") == text) ++n;
    return n;
  }
  std::vector<std::string> synced_now() {
    std::lock_guard lk(desk_mu);
    return synced;
  }
};

}  // namespace zf::testing
