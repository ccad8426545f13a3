// Chat operations against the sandbox: the event poll with its tags, reading and writing chats, pictures, and
// which lot page a buyer has open.
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "funpay/account_ops.h"
#include "tests/integration/funpay/fixture.h"

namespace zf::funpay {
namespace {

using testing::SandboxTest;

class ChatOpsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    s_ = login();
  }
  // A buyer writes; returns the chat node.
  std::string buyer_writes(const std::string& text, const std::string& buyer = "Покупатель") {
    return market().buyer_message({{"seller", uid_}, {"buyer", buyer}, {"text", text}})["node"];
  }
  // The objects the last logged runner request sent.
  Json sent_objects() {
    Json items = log();
    EXPECT_FALSE(items.empty());
    if (items.empty()) return Json::array();
    std::string body = items.back()["body"];
    // objects=<url-encoded JSON>&request=...
    std::string enc = body.substr(8, body.find('&') - 8);
    std::string dec;
    for (size_t i = 0; i < enc.size(); ++i) {
      if (enc[i] == '%' && i + 2 < enc.size()) {
        dec += char(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        dec += enc[i] == '+' ? ' ' : enc[i];
      }
    }
    return *json::parse(dec);
  }
  std::vector<Json> messages_in(const std::string& node) {
    Json st = market().state_json();
    for (auto& c : st["chats"])
      if (c["node"] == node) return c["messages"];
    return {};
  }

  std::unique_ptr<FunPaySession> s_;
};

TEST_F(ChatOpsTest, PollKeepsTagsAndReturnsOnlyWhatChanged) {
  std::string node = buyer_writes("Привет");
  TagsMap tags;
  log();
  auto objs = poll_objects(*s_, tags, {node});
  // Fresh tags for every object: all three come back with data.
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0]["type"], "orders_counters");
  EXPECT_EQ(objs[1]["type"], "chat_bookmarks");
  EXPECT_EQ(objs[2]["type"], "chat_node");
  Json sent = sent_objects();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Json({{"type", "orders_counters"}, {"id", std::to_string(uid_)}, {"tag", sent[0]["tag"]},
                           {"data", false}}));
  EXPECT_EQ(sent[2]["data"], Json({{"node", node}, {"last_message", -1}, {"content", ""}}));
  for (auto& o : sent) EXPECT_EQ(o["tag"].get<std::string>().size(), 8u);
  // The map now holds the tags the marketplace returned, under their keys.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags["orders_counters"], objs[0]["tag"]);
  EXPECT_EQ(tags["chat_bookmarks"], objs[1]["tag"]);
  EXPECT_EQ(tags["chat_node:" + node], objs[2]["tag"]);

  // Reading the chat marked it read, which changes the chat list once; after that nothing changes: nothing comes
  // back, and the sent tags are the stored ones.
  poll_objects(*s_, tags, {node});
  log();
  TagsMap before = tags;
  EXPECT_TRUE(poll_objects(*s_, tags, {node}).empty());
  sent = sent_objects();
  EXPECT_EQ(sent[0]["tag"], before["orders_counters"]);
  EXPECT_EQ(sent[2]["tag"], before["chat_node:" + node]);
  EXPECT_EQ(tags, before);

  // The buyer writes again: the chat and the chat list come back, the counters do not.
  buyer_writes("Ещё вопрос");
  objs = poll_objects(*s_, tags, {node});
  std::set<std::string> types;
  for (auto& o : objs) types.insert(o["type"]);
  EXPECT_EQ(types, (std::set<std::string>{"chat_bookmarks", "chat_node"}));
  EXPECT_NE(tags["chat_node:" + node], before["chat_node:" + node]);
  EXPECT_EQ(tags["orders_counters"], before["orders_counters"]);

  // A tags map without a key gets a fresh tag for it.
  TagsMap partial = {{"orders_counters", tags["orders_counters"]}};
  objs = poll_objects(*s_, partial);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["type"], "chat_bookmarks");
}

TEST_F(ChatOpsTest, ReadAndWriteAChat) {
  std::string node = buyer_writes("Здравствуйте, есть в наличии?");
  auto msgs = chat_messages(*s_, node);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "Здравствуйте, есть в наличии?");
  EXPECT_FALSE(msgs[0].mine);

  EXPECT_EQ(send_message_ex(*s_, node, "  Да, есть!  "), (std::pair<bool, std::string>{true, ""}));
  msgs = chat_messages(*s_, node);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].text, "Да, есть!");
  EXPECT_TRUE(msgs[1].mine);

  // Longer than 2000 characters: the first 2000 (code points) after trimming.
  std::string long_text = " ";
  for (int i = 0; i < 2100; ++i) long_text += "ё";
  EXPECT_TRUE(send_message(*s_, node, long_text));
  auto stored = messages_in(node);
  EXPECT_EQ(utf8::length(stored.back()["text"].get<std::string>()), 2000u);

  // Blank text: nothing is sent.
  log();
  EXPECT_EQ(send_message_ex(*s_, node, " \n\t "), (std::pair<bool, std::string>{false, ""}));
  EXPECT_TRUE(log().empty());

  // The marketplace refuses: its words come back.
  {
    auto l = market().lock();
    market().account(uid_)->refuse_sends = 1;
  }
  auto [ok, err] = send_message_ex(*s_, node, "Ещё раз");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Вы отправляете сообщения слишком часто. Подождите немного.");
}

TEST_F(ChatOpsTest, PicturesAreUploadedThenSent) {
  std::string node = buyer_writes("Пришлите скрин");
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  int64_t id = upload_chat_image(*s_, png, "скрин.png");
  EXPECT_GT(id, 0);
  EXPECT_TRUE(send_image(*s_, node, id));
  EXPECT_EQ(messages_in(node).back()["image_id"], id);

  // Not a picture: the marketplace's answer in the error.
  try {
    upload_chat_image(*s_, "plain text");
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("addChatImage: {", 0), 0u) << e.what();
  }
  fault({{"kind", "html"}, {"path", "/file/"}});
  try {
    upload_chat_image(*s_, png);
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::string(e.what()), "addChatImage: не JSON");
  }
  // Sending into a chat that is not ours is refused.
  EXPECT_FALSE(send_image(*s_, "999999", id));
}

TEST_F(ChatOpsTest, BuyersViewingAsksOnlyForRealIds) {
  market().set_viewing({{"user_id", 5}, {"online", true}, {"link", base() + "/lots/offer?id=77"},
                        {"text", "Dota 2, Аккаунты, Аккаунт с Arcana"}});
  market().set_viewing({{"user_id", 7}, {"online", false}});
  market().set_viewing({{"user_id", 8}, {"online", true}});
  log();
  auto v = buyers_viewing(*s_, {0, 5, -3, 7, 8});
  Json sent = sent_objects();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Json({{"type", "c-p-u"}, {"id", "5"}, {"tag", "00000000"}, {"data", false}}));
  EXPECT_EQ(sent[1]["id"], "7");
  ASSERT_TRUE(v.count(5) && v[5]);
  EXPECT_EQ(v[5]->link, base() + "/lots/offer?id=77");
  EXPECT_EQ(v[5]->text, "Dota 2, Аккаунты, Аккаунт с Arcana");
  ASSERT_TRUE(v.count(7));
  EXPECT_FALSE(v[7]) << "not on the site";
  ASSERT_TRUE(v.count(8) && v[8]);
  EXPECT_FALSE(v[8]->on_lot) << "on the site, on no lot page";
  EXPECT_EQ(v[8]->to_json(), Json::object());

  EXPECT_TRUE(buyers_viewing(*s_, {0, -1}).empty());
  EXPECT_TRUE(log().empty());
  std::vector<int64_t> many;
  for (int i = 1; i <= 25; ++i) many.push_back(i);
  buyers_viewing(*s_, many);
  EXPECT_EQ(sent_objects().size(), 20u);
}

}  // namespace
}  // namespace zf::funpay
