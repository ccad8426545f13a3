// Orders paid in the sandbox, seen by the worker's sweep and routed: stock lines issued once per order, the reasons
// an order waits for the seller, files through the hub in each mode, code access, manual deliveries, concurrent
// deliveries of one order and confirmation reminders.
#include <set>
#include <thread>

#include "orders_fixture.h"
#include "store/paths.h"

using namespace zf;
using namespace zf::testing;

using Orders = OrdersFixture;

// Six lines are followed through three payments: one line, then three, then a request for three
// when only two remain. The later steps rely on the amounts left by the earlier ones, so the
// payments cannot be reordered.
TEST_F(Orders, StockLinesAreIssuedOncePerOrder) {
  skip_baseline();
  std::string pid = product({{"title", "Ключи"},
                             {"kind", "stock"},
                             {"text", "Ваш ключ:"},
                             {"stock", {"K1", "K2", "K3", "K4", "K5", "K6"}}});
  // A pattern between slashes is used as a regular expression. The first title below has capitals
  // and two spaces, so it matches only because case is ignored and \s+ takes any run of
  // whitespace.
  map("/ключ\\s+hades/", "local:" + pid);
  start();

  Json one = pay("КЛЮЧ  Hades II", "Alice");
  ASSERT_TRUE(wait_text(one["node"], "Ваш ключ:\n\nK1" + FOOTER));
  // An amount of 3 takes the next three lines in stock order and joins them with newlines in one
  // message. Of six lines, 6 - 1 - 3 = 2 are left, K5 and K6.
  Json three = pay("Ключ Hades II", "Bob", 3);
  ASSERT_TRUE(wait_text(three["node"], "Ваш ключ:\n\nK2\nK3\nK4" + FOOTER));
  EXPECT_EQ(stock(pid), Json({"K5", "K6"}));
  // The issue record is keyed by product id and order id together and holds the text of the issued
  // lines. It ties the lines to the order, whatever the stock holds later.
  EXPECT_EQ(state->get("stock_issued")[pid + ":" + one["id"].get<std::string>()], "K1");
  EXPECT_EQ(journal_with("stock", "«Ключи»: осталось 2"), 1u);

  // Too few lines: nothing is taken and the seller is told why.
  Json short_of = pay("Ключ Hades II", "Carol", 3);
  // The checks below would pass too early if they ran before the order was routed. Its arrival in
  // the pending list shows that the attempt is over.
  ASSERT_TRUE(wait_pending(short_of["id"]));
  auto item = pending_of(short_of["id"]).value();
  EXPECT_EQ(item["reason"], "хаб: Склад «Ключи»: нужно 3, осталось 2 — пополните во вкладке «Мои товары».");
  EXPECT_EQ(item["product_slug"], "local:" + pid);
  EXPECT_EQ(stock(pid), Json({"K5", "K6"}));
  EXPECT_EQ(said(short_of["node"], "K5"), 0u);
  EXPECT_TRUE(eventually([&] { return notes_with("Выдача не удалась / " + short_of["id"].get<std::string>()) == 1; }));

  // A repeat sends the same lines, takes nothing and is no new delivery.
  ASSERT_TRUE(eventually([&] { return remote->count("delivered") == 2; }));
  // The count is taken only after both earlier events have arrived. Otherwise a late one could be
  // mistaken for an event caused by the repeat.
  size_t delivered_events = remote->count("delivered");
  // The row built here has no amount, yet the repeat must send all three lines, because they come
  // from the order's issue record and not from a new take.
  Json again = worker().orders().deliver(row(three), view(pid));
  EXPECT_TRUE(again["cached"].get<bool>());
  EXPECT_EQ(said(three["node"], "K2\nK3\nK4"), 2u);
  EXPECT_EQ(stock(pid), Json({"K5", "K6"}));
  EXPECT_EQ(journal_with("deliver", "Выдали Ключи по заказу " + three["id"].get<std::string>() + " (повтор)"), 1u);
  EXPECT_EQ(remote->count("delivered"), delivered_events);
  // This counter includes the repeat, unlike the remote events: two first deliveries plus one
  // repeat make 3. Carol's failed order adds nothing.
  EXPECT_TRUE(eventually([&] { return worker().counters().delivered.load() == 3; }));
}

TEST_F(Orders, StockRunsOutOnceAndStockTextPlacesLines) {
  skip_baseline();
  // Each $product is replaced by the issued line, so the message becomes "C1 | C1". A text without
  // the placeholder gets the lines appended after a blank line instead, as in the test above.
  std::string pid = product({{"title", "Коды"}, {"kind", "stock"}, {"text", "$product | $product"}, {"stock", {"C1"}}});
  map("код", "local:" + pid);
  std::vector<std::string> changed;
  // The hook can run on a thread of the engine while the test reads the list, so both sides take
  // this mutex.
  std::mutex mu;
  start();
  // The hook is in place before the payment, so the only stock change of this test cannot slip
  // past it. The second hook stays empty.
  combine->set_lot_hooks({[&](const std::string& p) {
                            std::lock_guard lk(mu);
                            changed.push_back(p);
                          },
                          {}});
  Json o = pay("Код активации", "Dora");
  ASSERT_TRUE(wait_text(o["node"], "C1 | C1" + FOOTER));
  EXPECT_EQ(notes_with("Склад пуст / «Коды»: строки кончились — пополните"), 1u);
  EXPECT_EQ(remote->count("stock_empty"), 1u);
  std::lock_guard lk(mu);
  // One issue gives one call, and the hook receives the bare product id without the "local:"
  // prefix.
  EXPECT_EQ(changed, std::vector<std::string>{pid});
}

TEST_F(Orders, ASweepCutShortByAChallengeLosesNoOrder) {
  skip_baseline();
  std::string pid = mapped_stock("Пачка", "пачка", "S", 30);
  // More new orders than one page of the sales list; the fifth newest meets a challenge on its order page.
  std::vector<Json> paid;
  // All the orders are paid before the engine starts, so the first sweep finds the whole backlog
  // at once.
  for (int i = 0; i < 25; ++i) paid.push_back(pay("Пачка", "Many" + std::to_string(i)));
  // Index 20 has four later payments, 21 to 24, which makes it the fifth newest.
  std::string cut = paid[20]["id"];
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}, {"cf", true},
                         {"path", "/orders/" + cut + "/"}});
  start();
  ASSERT_TRUE(eventually([&] { return status() == "challenge"; }));
  // An order whose page could not be read must stay unseen. Marked as seen, it would be skipped by
  // the sweep after the resume and the buyer would get nothing.
  EXPECT_FALSE(worker().seen().seen(cut));
  combine->resume(aid);
  for (auto& o : paid) {
    SCOPED_TRACE(o["id"].get<std::string>());
    EXPECT_TRUE(wait_text(o["node"], "S"));
  }
  EXPECT_EQ(journal_with("deliver", "Выдали Пачка по заказу " + cut), 1u);
  // 25 orders of one line each leave 30 - 25 = 5. A smaller number would mean that an order
  // interrupted by the challenge took a second line.
  EXPECT_EQ(stock(pid).size(), 5u);
}

// Each title is chosen to hit one rule and stop at one cause. All orders are paid before the
// start, so a single backlog covers every route.
TEST_F(Orders, RoutingReasons) {
  skip_baseline();
  std::string text_pid = product({{"title", "Гайд"}, {"kind", "text"}, {"text", "Держите гайд"}});
  std::string form_pid = product({{"title", "Буст"},
                                  {"kind", "text"},
                                  {"text", "ok"},
                                  {"form", {{{"key", "login"}, {"label", "Логин"}, {"required", true}}}}});
  std::string manual_pid = product({{"title", "Прокачка"},
                                    {"kind", "manual"},
                                    {"ack", "Принял заказ {order_id}"},
                                    {"eta", "1 час"},
                                    {"form", {{{"key", "login"}}}}});
  map("гайд", "local:" + text_pid);
  map("ручная", "local:" + text_pid, {{"auto", false}});
  map("пропал", "local:gone");
  map("буст", "local:" + form_pid);
  map("прокачка", "local:" + manual_pid);
  // Villain's title also matches the automatic "гайд" rule. The expected reason therefore shows
  // that the blacklist wins over a mapping that would otherwise deliver.
  store->set("blacklist", Json::array({{{"name", "Villain"}}}));

  // with_product says whether the pending item must name a product. The slug is null when the
  // order was stopped by the blacklist, had no rule, or its rule pointed at a product that does
  // not exist.
  struct Case {
    std::string title, buyer, reason;
    bool with_product;
  };
  std::vector<Case> cases = {
      {"Гайд по игре", "Villain", "покупатель в чёрном списке — выдача вручную", false},
      {"Что-то без правила", "Eve", "нет правила сопоставления", false},
      {"Пропал товар", "Eve", "товар local:gone не найден в манифесте", false},
      {"Ручная книга", "Eve", "правило без автовыдачи", true},
      {"Буст рейтинга", "Eve", "нужна анкета покупателя", true},
      {"Прокачка аккаунта", "Frank", "ручная выдача — срок 1 час", true},
  };
  std::vector<Json> paid;
  for (auto& c : cases) paid.push_back(pay(c.title, c.buyer));
  Json closed = pay("Гайд закрытый", "Gina");
  // The order is confirmed before the worker first looks, so it is new to the sweep but already
  // closed. Its title would otherwise get the guide automatically.
  sb.market().confirm_order(closed["id"]);
  start();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    ASSERT_TRUE(wait_pending(paid[i]["id"]));
    auto item = pending_of(paid[i]["id"]).value();
    EXPECT_EQ(item["reason"], cases[i].reason);
    EXPECT_EQ(item["product_slug"].is_null(), !cases[i].with_product);
  }
  // The manual product with fields starts at once (the seller fills nothing) and greets the buyer.
  auto manual = pending_of(paid.back()["id"]).value();
  EXPECT_TRUE(manual["manual"].get<bool>());
  EXPECT_EQ(manual["node"], paid.back()["node"]);
  EXPECT_TRUE(wait_text(paid.back()["node"], "Принял заказ " + paid.back()["id"].get<std::string>()));

  // This entry proves that the closed order has been looked at. Without the wait, the two absence
  // checks below could pass just because the sweep had not reached it.
  ASSERT_TRUE(eventually([&] { return journal_with("info", "Заказ " + closed["id"].get<std::string>() + " уже") > 0; }));
  EXPECT_FALSE(pending_of(closed["id"]).has_value());
  EXPECT_EQ(said(closed["node"], "Держите гайд"), 0u);
  // Seven orders were paid but only the six cases count. The closed one adds neither to the
  // counter nor to the remote order events.
  EXPECT_EQ(worker().counters().orders.load(), static_cast<int64_t>(cases.size()));
  EXPECT_EQ(remote->count("order"), cases.size());
}

TEST_F(Orders, FileDeliveryInEachMode) {
  skip_baseline();
  Json up = hub->upload("guide.pdf", "%PDF-1.4 demo");
  int64_t asset = up["asset"]["id"].get<int64_t>();
  std::string pid = product({{"title", "Гайд PDF"}, {"kind", "file"}, {"text", "Спасибо, {buyer}!"}, {"asset_id", asset}});
  // There is no asset_id here, so the mapping succeeds and the failure comes only when the file is
  // to be issued.
  std::string bare = product({{"title", "Пустой файл"}, {"kind", "file"}});
  map("pdf", "local:" + pid);
  map("пустой", "local:" + bare);
  // The spaces around the signature must be trimmed, since the message has to end in exactly "\n—
  // Магазин" after the footer.
  store->set("signature", "  — Магазин  ");
  start();

  struct Case {
    std::string mode;
    std::vector<std::string> parts;
  };
  std::vector<Case> cases = {
      {"code", {"Файл guide.pdf — код выдачи ", ". Введите его на странице ", "?code=1 (ссылка живёт сутки)."}},
      {"link", {"Файл guide.pdf: http"}},
      {"both", {"Файл guide.pdf: http", "\nили код ", " на странице http"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode changes while the worker runs and before the order is paid, so each delivery must
    // use the current setting and not one read at the start.
    store->set("deliver_mode", c.mode);
    Json o = pay("Гайд pdf", "Reader" + c.mode);
    std::string who = "Reader" + c.mode;
    ASSERT_TRUE(wait_text(o["node"], "Спасибо, " + who + "!\n\nФайл guide.pdf"));
    std::string text;
    // Picks out the message that names the file, because the checks below need its full text and
    // not just the part that was waited for.
    for (auto& t : seller_texts(o["node"]))
      if (t.find("guide.pdf") != std::string::npos) text = t;
    for (auto& part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(FOOTER + "\n— Магазин")) << text;
    // Only link mode can be tested for the absence of the word, as the other two mention a code on
    // purpose.
    if (c.mode == "link") {
      EXPECT_EQ(text.find("код"), std::string::npos) << text;
    }
  }
  // Three file orders make three issues at the hub. In "both" mode the link and the code come from
  // a single issue, not from two.
  EXPECT_EQ(hub_sim.issues(), 3);

  Json none = pay("Пустой набор", "Nobody");
  ASSERT_TRUE(wait_pending(none["id"]));
  EXPECT_EQ(pending_of(none["id"]).value()["reason"], "хаб: У товара «Пустой файл» не загружен файл.");
}

// A purchase of this kind sends no code at once. It opens a period in which the buyer may ask for
// one in the chat.
TEST_F(Orders, CodeProductGrantsAccess) {
  skip_baseline();
  std::string pid = product({{"title", "Вход в аккаунт"}, {"kind", "code"}, {"code_hours", 6}, {"totp_secret", "JBFHX9CSUMMI2IFV"}});
  map("вход", "local:" + pid);
  start();
  Json o = pay("Вход в аккаунт Steam", "CodeBuyer");
  ASSERT_TRUE(wait_text(o["node"],
                        "Спасибо за покупку! Когда понадобится код входа — напишите сюда команду !код (работает 6 ч)."));
  // Access is stored per account under the buyer's name in lower case, so "CodeBuyer" is found as
  // "codebuyer".
  Json access = state->get("code_access:" + aid)["codebuyer"];
  EXPECT_EQ(access["pid"], pid);
  EXPECT_EQ(access["order"], o["id"]);
  double now = combine->options().clock->now();
  // Six hours are 21600 seconds. The clock is read here after the access was granted, so the two
  // moments differ, and 600 seconds of slack covers the gap.
  EXPECT_NEAR(access["until"].get<double>(), now + 6 * 3600, 600);
}

TEST_F(Orders, ManualStartAndDone) {
  skip_baseline();
  std::string pid = product({{"title", "Прокачка"},
                             {"kind", "manual"},
                             {"ack", "Принял {order_id}: {order_params}"},
                             {"done", "Готово, {buyer}!"}});
  map("прокачка", "local:" + pid);
  start();
  // The extra field ends up among the order's parameters. It fills {order_params} in the greeting
  // and is kept in the pending item as "Europe".
  Json o = pay("Прокачка до 60", "Hero", 1, {{"server", "Europe"}});
  std::string id = o["id"];
  ASSERT_TRUE(wait_text(o["node"], "Принял " + id + ": Europe"));
  ASSERT_TRUE(wait_pending(id));
  // This is a copy, so it can still be passed to manual_done after the pending entry has been
  // removed.
  auto item = pending_of(id).value();
  // The product sets no eta, so the reason has no term. With one it would read "ручная выдача —
  // срок 1 час", as in the routing test.
  EXPECT_EQ(item["reason"], "ручная выдача");
  EXPECT_EQ(item["params"], "Europe");
  EXPECT_TRUE(eventually([&] { return journal_with("ask", "Заказ " + id + " принят в ручную выдачу «Прокачка»") == 1; }));

  // Finishing by hand sends the product's closing text, removes the order from the pending list
  // and records the delivery time. The checks below do not wait, so all of this must be done when
  // the call returns.
  EXPECT_TRUE(combine->manual_done(aid, item));
  EXPECT_EQ(said(o["node"], "Готово, Hero!"), 1u);
  EXPECT_FALSE(pending_of(id).has_value());
  EXPECT_EQ(journal_with("deliver", "Выдали вручную «Прокачка» по заказу " + id), 1u);
  // Confirmation reminders measure their delay from this entry, so an order finished by hand can
  // be reminded about too.
  EXPECT_TRUE(state->get("delivered_at:" + aid).contains(id));

  // The seller's own text wins over the product's.
  EXPECT_TRUE(combine->manual_done(aid, item, "  Сделал сам  "));
  // The seller's text is trimmed before sending.
  EXPECT_EQ(said(o["node"], "Сделал сам"), 1u);
}

TEST_F(Orders, ConcurrentDeliveriesIssueOneSetOfLinesPerOrder) {
  skip_baseline();
  std::string pid = mapped_stock("Линии", "линия", "L", 40);
  start();
  // Collects the issued blocks across all rounds, so lines handed out again in a later round are
  // caught as well as those shared within one.
  std::set<std::string> everything;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Json> paid = {pay("Линия", "Racer" + std::to_string(round), 2),
                              pay("Линия", "Rival" + std::to_string(round), 2)};
    // The worker's sweep and API threads deliver the same orders at once, two threads per order.
    std::vector<std::thread> threads;
    for (auto& o : paid)
      for (int k = 0; k < 2; ++k)
        threads.emplace_back([&, o] {
          // The row has no amount of its own, so 2 is set to match what was paid. Each thread
          // works on its own copy of the order.
          Json r = row(o);
          r["amount"] = 2;
          worker().orders().deliver(r, view(pid), Json::object(), o["node"]);
        });
    for (auto& t : threads) t.join();
    // The sweep also handles these orders. Waiting for its journal entry keeps it from delivering
    // after the stock has been counted.
    for (auto& o : paid)
      ASSERT_TRUE(eventually([&] { return journal_with("order", "Заказ " + o["id"].get<std::string>()) > 0; }));
    settle();
    for (auto& o : paid) {
      // An order may receive its message several times, since every caller sends. The set folds
      // equal texts together, so one entry means that all the callers sent the same lines.
      std::set<std::string> got;
      for (auto& t : seller_texts(o["node"]))
        if (t.starts_with("L")) got.insert(t.substr(0, t.find(FOOTER)));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(everything.insert(*got.begin()).second) << *got.begin() << " went to two orders";
    }
    // Each round takes 2 orders × 2 lines = 4, however many threads deliver: 36 are left after the
    // first round and 20 after the fifth.
    EXPECT_EQ(stock(pid).size(), 40u - 4 * (round + 1));
  }
}

TEST_F(Orders, RemindersGoOncePerOrder) {
  skip_baseline();
  store->update_account(aid, {{"orders_on", false}});  // the test drives the reminder pass itself
  store->set("confirm_remind_hours", 1);
  store->set("confirm_remind_text", "Подтвердите заказ {order_id}, пожалуйста");
  Json a = pay("Гайд", "Remind");
  Json closed = pay("Гайд", "Closed");
  Json fresh = pay("Гайд", "Fresh");
  start();
  double now = combine->options().clock->now();
  // With a delay of one hour, 7200 seconds is overdue and 60 is too early. The entry of 15 days is
  // there to be dropped as stale.
  state->set("delivered_at:" + aid, {{a["id"].get<std::string>(), now - 7200},
                                     {closed["id"].get<std::string>(), now - 7200},
                                     {"NOPAGE01", now - 7200},
                                     {fresh["id"].get<std::string>(), now - 60},
                                     {"OLD00001", now - 15 * 86400}});
  Json rows = {row(a), row(closed), row(fresh), {{"id", "NOPAGE01"}, {"title", "x"}, {"status", "Оплачен"}}};
  // Only the row says that this order is closed, as the sandbox still holds it as paid. The pass
  // must go by the row's status.
  rows[1]["status"] = "Закрыт";
  // The second pass gets the same rows and must send nothing more, because the first one noted the
  // ids it had dealt with.
  for (int pass = 0; pass < 2; ++pass) worker().orders().remind_confirm(rows);

  EXPECT_EQ(said(a["node"], "Подтвердите заказ " + a["id"].get<std::string>() + ", пожалуйста"), 1u);
  EXPECT_EQ(said(closed["node"], "Подтвердите"), 0u);
  EXPECT_EQ(said(fresh["node"], "Подтвердите"), 0u);
  // The closed order and the one the sandbox does not know are noted as well, though no message
  // went out, so later passes leave them alone. The fresh order is missing because its turn is
  // still to come. The stored list is sorted, hence the sort here.
  std::vector<std::string> expect = {a["id"], closed["id"], "NOPAGE01"};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(state->get("reminded:" + aid), Json(expect));
  EXPECT_EQ(journal_with("reply", "Напомнили покупателю подтвердить заказ"), 1u);
  Json times = state->get("delivered_at:" + aid);
  EXPECT_FALSE(times.contains("OLD00001"));
  // The fresh order keeps its delivery time, without which a later pass could not tell when the
  // reminder is due.
  EXPECT_TRUE(times.contains(fresh["id"].get<std::string>()));
}

TEST_F(Orders, ARestartDuringASweepDeliversEveryOrderOnce) {
  skip_baseline();
  std::string pid = product({{"title", "Гайд"}, {"kind", "text"}, {"text", "Ваш гайд: ссылка"}});
  map("Гайд", "local:" + pid);
  std::vector<Json> paid;
  for (int i = 0; i < 30; ++i) paid.push_back(pay("Гайд по игре", "Reader" + std::to_string(i)));
  EngineOptions o = fast_options();
  o.session.min_gap = 0.02;  // each order takes a few paced requests: the sweep runs for a while
  o.session.jitter = {0, 0};
  start(o);
  ASSERT_TRUE(wait_text(paid[0]["node"], "Ваш гайд"));
  // Starting an account that is already running replaces its worker. What the first one delivered
  // must be known to the second, and what it left must be picked up.
  combine->start(aid);  // restarted in the middle of the sweep
  for (auto& p : paid) ASSERT_TRUE(wait_text(p["node"], "Ваш гайд", 30)) << p["id"];
  // Gives a second copy of a message time to show up. The waits above prove at least one delivery
  // per order, and the counts below prove no more than one.
  settle();
  for (auto& p : paid) EXPECT_EQ(said(p["node"], "Ваш гайд"), 1u) << p["id"];
}

TEST_F(Orders, AChallengeMetByHandPausesTheAccount) {
  skip_baseline();
  start();
  // The seller marks a manual order done; reading its order page meets the marketplace's check.
  sb.market().add_fault(
      {{"account", uid}, {"kind", "status"}, {"status", 403}, {"path", "/orders/MANUAL01/"}, {"count", 1}});
  // The item has no node, so the chat has to be found through the order page, which is where the
  // 403 is met.
  Json item = {{"order", {{"id", "MANUAL01"}}}, {"product_title", "Услуга"}};
  // The challenge must reach the caller as an exception and also change the account's status,
  // although the request did not come from the sweep.
  EXPECT_THROW(combine->manual_done(aid, item, "готово"), funpay::Challenge);
  EXPECT_TRUE(eventually([&] { return status() == "challenge"; }));
}
