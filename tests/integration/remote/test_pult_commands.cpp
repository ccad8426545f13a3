// The seller's commands from the bot: each carried out through the engine, acknowledged to the hub and journalled,
// refusals included.
#include "engine/lots.h"
#include "tests/integration/remote/fixture.h"

namespace zf::testing {
namespace {

struct PultCommands : PultFixture {
  // Finds a lot by its exact title under the market's lock. When no title matches it gives an
  // empty id, which a price command then refuses with "нужен id лота и цена", so a mistyped title
  // shows up only later, in the acknowledgement.
  std::string lot_id(const std::string& title) {
    auto l = sb.market().lock();
    for (auto& [id, lot] : sb.market().lots)
      if (lot.title() == title) return id;
    return {};
  }
};

// No account is started here, which is what the chat_send case needs to be refused with "аккаунт
// не запущен".
TEST_F(PultCommands, RefusalsAreAcknowledgedFalseAndJournalledAsWarnings) {
  const std::string not_in_snapshot = "лот не найден в снимке — откройте вкладку «Лоты», чтобы комбайн его прочитал";
  struct Case {
    // A price that is missing or not a number has an answer of its own; zero, a negative price and
    // an empty offer share another.
    Json command;
    std::string result;
  } cases[] = {
      {{{"kind", "lot_price"}, {"offer", "7"}, {"price", 0}}, "нужен id лота и цена"},
      {{{"kind", "lot_price"}, {"offer", "7"}, {"price", "-5"}}, "нужен id лота и цена"},
      {{{"kind", "lot_price"}, {"offer", ""}, {"price", "100"}}, "нужен id лота и цена"},
      {{{"kind", "lot_price"}, {"offer", "7"}, {"price", "сто"}}, "цена не число"},
      {{{"kind", "lot_price"}, {"offer", "7"}}, "цена не число"},
      {{{"kind", "lot_price"}, {"offer", "7"}, {"price", "100"}}, not_in_snapshot},
      {{{"kind", "chat_send"}, {"node", "1"}, {"text", "Привет"}}, "аккаунт не запущен"},
      {{{"kind", "pending_done"}, {"order", "NOPE"}}, "карточка уже закрыта"},
      {{{"kind", "fly"}}, "неизвестная команда"},
  };
  // ids[i] belongs to cases[i], so both lists must keep the same order. The commands are queued
  // before the remote starts and meet it as a backlog.
  std::vector<int64_t> ids;
  for (auto& c : cases) ids.push_back(hub_sim.push_command(c.command));
  pult->start();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].command.dump());
    // ack() gives null when its wait runs out, so the assert below has to come before any field is
    // read.
    Json a = ack(ids[i]);
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["result"], cases[i].result);
    std::string kind = cases[i].command["kind"];
    // At least one line, not exactly one: the three lot_price cases refused with "нужен id лота и
    // цена" all write the same text.
    EXPECT_TRUE(eventually([&] {
      return journal_with("warn", "Команда из Telegram «" + kind + "»: не удалась — " + cases[i].result) >= 1;
    }));
  }
}

TEST_F(PultCommands, ARunningAccountTakesMessagesPricesPauseAndResume) {
  Json chat = sb.market().buyer_message({{"seller", uid}, {"buyer", "Вася"}, {"text", "Здравствуйте"}});
  std::string node = chat["node"];
  std::string hades = lot_id("Ключ Hades II");
  start_main();
  // Without this read the price would be refused as offer 7 is in the table above.
  combine->lots().lots(aid);  // the snapshot the price command looks the lot up in

  int64_t send = hub_sim.push_command({{"kind", "chat_send"}, {"node", node}, {"buyer", "Вася"}, {"order", "X1"},
                                       {"text", "  Привет, {username}! Заказ {order_id}  "}});
  int64_t price = hub_sim.push_command({{"kind", "lot_price"}, {"offer", hades}, {"price", "12500,98"}});
  // Pause is queued last because the message before it needs a running account.
  int64_t pause = hub_sim.push_command({{"kind", "pause"}});
  pult->start();

  Json sent = ack(send);
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(seller_texts(node), std::vector<std::string>{"Привет, Вася! Заказ X1"});
  EXPECT_TRUE(eventually([&] {
    return journal_with("reply", "Ответили из Telegram в чат " + node + ": Привет, Вася! Заказ X1") == 1;
  }));

  Json priced = ack(price);
  EXPECT_EQ(priced["ok"], true) << priced.dump();
  // To the kopeck: six significant digits would post 12501.
  EXPECT_EQ(priced["result"], "«Ключ Hades II» → 12500.98 ₽");
  {
    // The acknowledgement is only the remote's word; the market's own lot must hold the new price
    // too, with the comma of "12500,98" turned into a point.
    auto l = sb.market().lock();
    EXPECT_EQ(sb.market().lots.at(hades).get("price"), "12500.98");
  }

  Json paused = ack(pause);
  EXPECT_EQ(paused["result"], "остановлено аккаунтов: 1");
  EXPECT_EQ(store->get("paused_by_pult"), true);
  EXPECT_TRUE(combine->workers().empty());
  EXPECT_TRUE(eventually([&] { return journal_with("info", "Команда из Telegram «pause»: выполнена") == 1; }));

  // Resume is pushed only after the checks above, so that they see the paused state. It must clear
  // the flag that pause set.
  Json resumed = ack(hub_sim.push_command({{"kind", "resume"}}));
  EXPECT_EQ(resumed["result"], "запущено аккаунтов: 1");
  EXPECT_EQ(store->get("paused_by_pult"), false);
  EXPECT_EQ(combine->workers().size(), 1u);
}

}  // namespace
}  // namespace zf::testing
