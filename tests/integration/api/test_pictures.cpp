// Pictures over HTTP: the name rules, types and size limit of uploads, look-ups and removal that never leave the
// images folder, and the marketplace's picture ids forgotten when a picture is replaced.
#include <fstream>

#include "api/clean.h"
#include "base/files.h"
#include "base/http/forms.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

struct Pictures : SellerApi {
  fs::path images() const { return dir.path / "images"; }
  std::string config_text() { return files::read(dir.path / "config.json").value_or(""); }
  // An upload whose file name is given exactly, byte for byte (RFC 5987 filename*), as no browser would send it.
  Answer upload_named(const std::string& name, const std::string& data) {
    std::string body = "--zfb\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''" +
                       http::url_encode(name) + "\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--zfb--\r\n";
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/api/images");
    req.headers = {{"X-ZF-Token", token()}, {"Content-Type", "multipart/form-data; boundary=zfb"}};
    req.body = body;
    Answer a;
    a.raw = client->send(req);
    a.status = a.raw.status;
    a.body = json::parse(a.raw.body).value_or(Json());
    return a;
  }
  // Every file below the data directory other than the images folder, with its content.
  std::map<std::string, std::string> outside_images() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir.path)) {
      if (e.path().parent_path() == images() || e.path() == images() || !e.is_regular_file()) continue;
      if (e.path().filename() == "state.json" || e.path().filename() == "journal.jsonl") continue;  // the engine's own
      out[e.path().string()] = files::read(e.path()).value_or("");
    }
    return out;
  }
};

TEST_F(Pictures, NamesAreReducedToTheirLastComponentAndNothingLeavesTheFolder) {
  auto before = outside_images();
  struct Case {
    std::string upload, stored;  // stored empty: refused as bad_type
  } cases[] = {
      {"my pic.PNG", "my_pic.PNG"},
      {"../../evil.png", "evil.png"},
      {"..\\..\\evil2.png", "evil2.png"},
      {"/etc/cron.d/abs.gif", "abs.gif"},
      {"C:\\Windows\\x.webp", "x.webp"},
      {"..%2Fencoded.jpg", "..%2Fencoded.jpg"},  // not a separator once decoded: a plain name inside the folder
      {std::string("nul\0x.jpeg", 10), "nulx.jpeg"},
      {std::string(80, 'n') + ".png", ""},  // cut to 80 characters: the ending is gone
      {"../config.json", ""},
      {"..\\config.json", ""},
      {"..", ""},
      {"photo.png.txt", ""},
      {"", "image.png"},
      {std::string(76, 'k') + ".gif", std::string(76, 'k') + ".gif"},
      // Names Windows would put elsewhere: another drive's folder, a stream of a file, a device.
      {"D:evil.png", "<bad name>"},
      {"x.png:hidden.png", "<bad name>"},
      {"con.png", "<bad name>"},
      {"C:\\Windows\\D:y.png", "<bad name>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.upload);
    Answer a = upload_named(c.upload, "PNGDATA");
    if (c.stored == "<bad name>") {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["error"]["code"], "bad_name");
      continue;
    }
    if (c.stored.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["error"]["code"], "bad_type");
      EXPECT_EQ(a.body["error"]["message"], "Только png, jpg, webp или gif");
      continue;
    }
    ASSERT_EQ(a.status, 200) << json::dump(a.body);
    EXPECT_EQ(a.body["name"], c.stored);
    EXPECT_EQ(files::read(images() / c.stored).value_or(""), "PNGDATA");
  }
  EXPECT_EQ(outside_images(), before);
  // An upload without a file name is a png called image.png.
  EXPECT_TRUE(fs::exists(images() / "image.png"));
}

TEST_F(Pictures, SizeLimitAndTheRefusalBeforeTheBodyIsRead) {
  std::string exact(api::PICTURE_MAX, 'p');
  Answer ok = upload("/api/images", exact, "big.png");
  ASSERT_EQ(ok.status, 200) << json::dump(ok.body);
  Answer over = upload("/api/images", exact + "p", "bigger.png");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"]["code"], "too_big");
  EXPECT_EQ(over.body["error"]["message"], "Картинка больше 5 МБ");
  EXPECT_FALSE(fs::exists(images() / "bigger.png"));
  // Far over the limit, it is refused on the head, in the same words and status.
  std::string answer = head_only("POST", "/api/images",
                                 "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 104857600\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"code\":\"too_big\""), std::string::npos);
  EXPECT_NE(answer.find("Картинка больше 5 МБ"), std::string::npos);
}

TEST_F(Pictures, ListGetAndDeleteStayInsideTheFolder) {
  ASSERT_EQ(upload("/api/images", "BBB", "b.png").status, 200);
  ASSERT_EQ(upload("/api/images", "A", "a.gif").status, 200);
  // A link placed in the folder points at the settings: never listed, served or followed (where links can be made).
  std::error_code link_ec;
  fs::create_symlink(dir.path / "config.json", images() / "link.png", link_ec);
#ifndef _WIN32
  ASSERT_FALSE(link_ec) << link_ec.message();
  // Plain names here, another drive's folder or a stream on Windows: never served or removed either.
  std::ofstream(images() / "D:x.png") << "DRIVE";
  std::ofstream(images() / "b.png:s.png") << "STREAM";
#endif
  std::string config = config_text();
  ASSERT_FALSE(config.empty());

  Answer list = get("/api/images");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["items"], Json::array({{{"name", "a.gif"}, {"size", 1}}, {{"name", "b.png"}, {"size", 3}}}));
  EXPECT_FALSE(list.body["vars"].empty());

  Answer b = get("/api/images/b.png");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.raw.body, "BBB");
  for (std::string path : {"/api/images/link.png", "/api/images/..%2Fconfig.json", "/api/images/..%5Cconfig.json",
                           "/api/images/%2E%2E", "/api/images/config.json", "/api/images/%2Fetc%2Fpasswd",
                           "/api/images/x%00.png", "/api/images/nothing.png", "/api/images/D:x.png",
                           "/api/images/D%3Ax.png", "/api/images/b.png:s.png", "/api/images/C:%5Cx.png",
                           "/api/images/con.png"}) {
    SCOPED_TRACE(path);
    Answer a = get(path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.raw.body.find("session_token"), std::string::npos);
  }
  EXPECT_EQ(get("/api/images/nothing.png").body["error"]["message"], "нет такой картинки");

  for (std::string path : {"/api/images/..%5Cconfig.json", "/api/images/..%2Fconfig.json", "/api/images/%2E%2E",
                           "/api/images/link.png", "/api/images/gone.png", "/api/images/D:x.png",
                           "/api/images/b.png:s.png"}) {
    SCOPED_TRACE(path);
    Answer a = del(path);
    EXPECT_TRUE(a.status == 200 || a.status == 404) << a.status;  // a path of more segments names no route
  }
  EXPECT_EQ(config_text(), config);     // the link went, its target stayed
  EXPECT_FALSE(fs::is_symlink(images() / "link.png"));
#ifndef _WIN32
  EXPECT_EQ(files::read(images() / "D:x.png").value_or(""), "DRIVE");
  EXPECT_EQ(files::read(images() / "b.png:s.png").value_or(""), "STREAM");
#endif
  EXPECT_EQ(del("/api/images/b.png").body["ok"], true);
  EXPECT_FALSE(fs::exists(images() / "b.png"));
  EXPECT_TRUE(fs::exists(images() / "a.gif"));
}

TEST_F(Pictures, AReplacedPictureIsUploadedToTheMarketplaceAgain) {
  start_main();
  state->set("photo_ids:" + aid, {{"x.png", 11}, {"y.png", 12}});
  ASSERT_EQ(upload("/api/images", "new", "x.png").status, 200);
  EXPECT_EQ(state->get("photo_ids:" + aid), Json({{"y.png", 12}}));
}

}  // namespace
}  // namespace zf::testing
