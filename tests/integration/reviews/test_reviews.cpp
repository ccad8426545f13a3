// Confirmations and reviews in the sandbox's order chats: what is journalled and announced, the thank-you replies,
// public review replies by template or AI, and the review guard with its blacklist and refunds.
#include "../orders/orders_fixture.h"

using namespace zf;
using namespace zf::testing;

namespace {

struct Reviews : OrdersFixture {
  // An order paid now by `buyer`; its id.
  std::string order(const std::string& buyer, double price = 100) {
    return json::str(pay("Аккаунт Steam", buyer, 1, {{"price", price}}), "id");
  }
  // The order must exist, as the pointer is used unchecked. The node is returned as a copy, so it
  // stays valid after the lock is released.
  std::string node_of_order(const std::string& id) {
    auto l = sb.market().lock();
    return sb.market().order(id)->node;
  }
  // Calling this again for the same order is how the tests play a buyer editing a review.
  void review(const std::string& id, int rating, const std::string& text) {
    sb.market().review_order(id, {{"rating", rating}, {"text", text}});
  }
  // An unknown order, an order without a review and a review without a reply all give an empty
  // string, so a test can poll this from the moment it posts the review.
  std::string public_reply(const std::string& id) {
    auto l = sb.market().lock();
    auto* o = sb.market().order(id);
    return o && o->review ? o->review->reply : "";
  }
  std::string status_of(const std::string& id) {
    auto l = sb.market().lock();
    return sb.market().order(id)->status;
  }
  // Waits until the review message of the order has been handled (its journal line).
  void reviewed(const std::string& id, size_t times = 1) {
    // The journal keeps earlier lines, so after an edit the caller passes 2; with 1 the old line
    // would end the wait at once. A failed ASSERT leaves only this helper, and the test itself
    // runs on.
    ASSERT_TRUE(eventually([&] { return journal_with("review", "по заказу " + id) >= times; })) << id;
  }
  Json blacklist() { return store->get("blacklist"); }
};

TEST_F(Reviews, ConfirmationsAreJournalledOnceAndOnlyTheBuyersAnswered) {
  set("confirm_reply_on", true);
  start();
  // Two different buyers, so that thanks can be counted in each one's chat separately.
  std::string mine = order("Оля"), admins = order("Петя");
  std::string node = node_of_order(mine);
  sb.market().confirm_order(mine);
  ASSERT_TRUE(wait_text(node, "Спасибо за заказ, Оля! Если всё понравилось — буду рад отзыву. Приходите ещё 🙂"));
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "Ответили на подтверждение заказа " + mine) == 1; }));
  // This line and the event are checked without waiting: the test relies on both being there by
  // the time the reply is journalled.
  EXPECT_EQ(journal_with("order", "Заказ " + mine + " подтверждён Оля"), 1u);
  EXPECT_EQ(events("confirmed", node), 1u);

  // The marketplace repeats the message: nothing happens again.
  {
    auto l = sb.market().lock();
    auto& m = sb.market();
    // Only the text is posted again, without a second confirm_order(), so what is tested is the
    // engine recognising an order it has already handled. The block releases the market's lock
    // before confirm_order(), which the tests call without it.
    m.post(*m.chat(node), 0, "Покупатель Оля подтвердил успешное выполнение заказа #" + mine + " и отправил деньги.");
  }
  sb.market().confirm_order(admins, true);
  std::string admin_node = node_of_order(admins);
  ASSERT_TRUE(eventually([&] { return journal_with("order", "Заказ " + admins + " подтверждён администратором") == 1; }));
  settle();
  EXPECT_EQ(journal_with("order", "Заказ " + mine + " подтверждён"), 1u);
  EXPECT_EQ(said(node, "Спасибо за заказ"), 1u);
  EXPECT_EQ(events("confirmed", admin_node), 1u);
  EXPECT_EQ(said(admin_node, "Спасибо за заказ"), 0u);
  // The administrator's confirmation is remembered as well, although nobody was thanked for it.
  EXPECT_TRUE(state->get("confirmed:" + aid).contains(admins));
}

TEST_F(Reviews, PublicReplyOnceByTemplateAndNotAgainAfterAnEdit) {
  set("review_reply_on", true);
  start();
  std::string id = order("Гоша");
  std::string node = node_of_order(id);
  review(id, 5, "Всё супер, быстро");
  ASSERT_TRUE(eventually([&] { return !public_reply(id).empty(); }));
  EXPECT_EQ(public_reply(id), "Спасибо за отзыв и высокую оценку, Гоша! Рад, что всё понравилось — заходите ещё.");
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "Ответили на отзыв ★★★★★ по заказу " + id) == 1; }));
  EXPECT_EQ(journal_with("review", "Отзыв ★★★★★ по заказу " + id + " от Гоша: Всё супер, быстро"), 1u);
  EXPECT_EQ(notes_with("Новый отзыв на FunPay / ★★★★★ Гоша: Всё супер, быстро"), 1u);
  EXPECT_EQ(events("review", node), 1u);

  // The buyer edits the review: it is reported again, but the order is answered already.
  review(id, 4, "Норм");
  // Waiting for the second journal line matters: the counts below would also hold for the reply if
  // the edit had not been handled yet.
  reviewed(id, 2);
  settle();
  EXPECT_EQ(journal_with("review", "Отзыв ★★★★ по заказу " + id + " от Гоша: Норм"), 1u);
  EXPECT_EQ(journal_with("reply", "Ответили на отзыв"), 1u);
  EXPECT_EQ(public_reply(id), "Спасибо за отзыв и высокую оценку, Гоша! Рад, что всё понравилось — заходите ещё.");

  // A reply the seller wrote on the site is never doubled.
  std::string other = order("Гоша");
  {
    auto l = sb.market().lock();
    // The reply is planted before review() runs, so the engine finds it already there when it
    // reads the order.
    sb.market().order(other)->review = sandbox::Review{5, "", "Спасибо!", false};
  }
  review(other, 5, "");
  ASSERT_TRUE(eventually([&] { return journal_with("info", "На отзыв по заказу " + other + " уже есть ответ (с сайта) — не дублируем") == 1; }));
}

// Every reaction is switched on and thanks start from one star, so a readable one-star review
// would have something to set off. The silence checked below therefore comes from the failed read.
TEST_F(Reviews, UnreadableReviewGetsAQuestionMarkAndNothingElse) {
  set("review_reply_on", true);
  set("review_chat_on", true);
  set("review_guard_on", true);
  set("review_chat_min_stars", 1);
  start();
  std::string id = order("Лёша", 50);
  std::string node = node_of_order(id);
  ASSERT_TRUE(wait_pending(id));  // the order sweep is done with it: the fault below meets the review's read
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 404}, {"path", "/api/orders/get"}, {"count", 1}});
  review(id, 1, "плохо");
  reviewed(id);
  settle();
  EXPECT_EQ(journal_with("warn", "Не удалось прочитать отзыв по заказу " + id), 1u);
  EXPECT_EQ(journal_with("review", "Отзыв ? по заказу " + id + " от Лёша: "), 1u);
  EXPECT_EQ(public_reply(id), "");
  EXPECT_EQ(said(node, "Спасибо за отзыв"), 0u);
  EXPECT_TRUE(blacklist().empty());
  // The guard leaves no record either, neither in the blacklist nor in its own state.
  EXPECT_FALSE(state->has("review_guard:" + aid));
}

// The least number of stars is left at its default, which has to lie above 3 and no higher than 5
// for these expectations to hold.
TEST_F(Reviews, ChatThankYouFromTheLeastStarsOn) {
  set("review_chat_on", true);
  start();
  std::string good = order("Ира"), fair = order("Ира");
  std::string node = node_of_order(good);
  review(good, 5, "Отлично");
  ASSERT_TRUE(wait_text(node, "Спасибо за отзыв, Ира! 💛 Вы делаете магазин лучше. Заглядывайте ещё 🎁"));
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "Поблагодарили за отзыв ★★★★★ в чате (" + good + ")") == 1; }));
  review(fair, 3, "Так себе");
  // The three-star review is waited for before the edit is sent, so its lack of thanks is a
  // decision and not a delay.
  reviewed(fair);
  review(good, 5, "Отлично, ещё раз");  // an edit: thanked once per order
  reviewed(good, 2);
  settle();
  EXPECT_EQ(said(node, "Спасибо за отзыв"), 1u);
  // Counted over the whole journal, this covers both orders, whichever chat a reply went to.
  EXPECT_EQ(journal_with("reply", "Поблагодарили за отзыв"), 1u);
  EXPECT_GE(worker().counters().replied.load(), 1);
}

// The price limit is left at its default and must lie between the two orders: 300 ₽ trips the
// guard, 800 ₽ does not, with the same two stars. Thanks start from one star, so the rating cannot
// be what keeps the blacklisted buyer from being thanked.
TEST_F(Reviews, GuardBlacklistsCheapOrdersBeforeAnyThankYou) {
  set("review_guard_on", true);
  set("review_chat_on", true);
  set("review_chat_min_stars", 1);
  start();
  std::string cheap = order("Злой", 300), dear = order("Другой", 800);
  review(cheap, 2, "ерунда");
  ASSERT_TRUE(eventually([&] { return blacklist().size() == 1; }));
  Json entry = blacklist()[0];
  EXPECT_EQ(entry["name"], "Злой");
  EXPECT_EQ(entry["reason"], "отзыв 2★ по заказу " + cheap);
  EXPECT_TRUE(entry["at"].is_number());
  ASSERT_TRUE(eventually([&] { return notes_with("Плохой отзыв — сработала защита / Злой: в чёрный список") == 1; }));
  EXPECT_EQ(journal_with("warn", "Отзыв 2★ от Злой на 300 ₽ (заказ " + cheap + "): в чёрный список"), 1u);

  review(dear, 2, "ерунда");
  reviewed(dear);
  settle();
  EXPECT_EQ(blacklist().size(), 1u);
  EXPECT_EQ(notes_with("Плохой отзыв"), 1u);
  // The blacklisted buyer was not thanked; the dear order's buyer was.
  EXPECT_EQ(said(node_of_order(cheap), "Спасибо за отзыв"), 0u);
  // This is the control for the zero above: it proves that a two-star review does get thanks when
  // the guard stays out of it.
  EXPECT_EQ(said(node_of_order(dear), "Спасибо за отзыв, Другой!"), 1u);
}

TEST_F(Reviews, GuardRefundsUnlessTheLedgerShowsAnEarlierRefund) {
  set("review_guard_on", true);
  set("review_guard_refund", true);
  set("review_guard_blacklist", false);
  // The old refund is set straight in the market before the engine starts, so the ledger can learn
  // of it only from the sweep. The test waits for that before posting the review; otherwise the
  // buyer might still have no refund on record and get the money back. The ledger is asked for the
  // name in lower case, "хитрый" for "Хитрый".
  std::string earlier = json::str(pay("Аккаунт Steam", "Хитрый", 1, {{"price", 100}}), "id");
  {
    auto l = sb.market().lock();
    sb.market().order(earlier)->status = "refunded";
  }
  start();
  // The first order sweep books the earlier refund.
  ASSERT_TRUE(eventually([&] { return combine->buyer_refunds(aid, "хитрый") == 1; }));
  std::string abuser = order("Хитрый", 200), honest = order("Честный", 200);
  review(abuser, 1, "верните деньги");
  ASSERT_TRUE(eventually([&] {
    return notes_with("Плохой отзыв — сработала защита / Хитрый: возврат пропущен — у покупателя уже были возвраты") == 1;
  }));
  // Skipping the refund must leave the order as it was, not merely say so in the note.
  EXPECT_EQ(status_of(abuser), "paid");
  review(honest, 1, "не работает");
  ASSERT_TRUE(eventually([&] { return notes_with("Честный: деньги возвращены") == 1; }));
  EXPECT_EQ(status_of(honest), "refunded");
  EXPECT_EQ(journal_with("warn", "Отзыв 1★ от Честный на 200 ₽ (заказ " + honest + "): деньги возвращены"), 1u);
  // With blacklisting switched off, neither the refund nor the skipped one may add a buyer to the
  // list.
  EXPECT_TRUE(blacklist().empty());
}

// Blacklisting is not set here and is expected to be on by default, unlike in the test above,
// which turns it off to look at refunds alone.
TEST_F(Reviews, GuardTellsWhatItDidWhenTheRefundMeetsACheck) {
  set("review_guard_on", true);
  set("review_guard_refund", true);
  start();
  std::string id = order("Грубый", 200);
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}, {"path", "/orders/refund"}});
  review(id, 1, "верните");
  // The buyer is blacklisted before the refund is tried: the seller learns both, and that the money is still theirs.
  std::string told = "Грубый: в чёрный список, возврат не сделан (challenge 403) — верните деньги вручную";
  ASSERT_TRUE(eventually([&] { return notes_with("Плохой отзыв — сработала защита / " + told) == 1; }));
  // The text stops before the reason, which the note above has already checked in full.
  EXPECT_EQ(journal_with("warn", "Отзыв 1★ от Грубый на 200 ₽ (заказ " + id + "): в чёрный список, возврат не сделан"),
            1u);
  EXPECT_EQ(blacklist().size(), 1u);
  EXPECT_EQ(status_of(id), "paid");
  // The 403 also changes the account's state, and this is waited for because it may show later
  // than the note.
  ASSERT_TRUE(eventually([&] { return combine->worker(aid)->status() == "challenge"; }));
}

TEST_F(Reviews, TemplateEntitiesVanishAndAiFailureFallsBackToIt) {
  set("review_reply_on", true);
  set("review_reply_ai", true);
  set("review_reply_texts", {{"5", "Спасибо, $username!$sleep=2 $photo=thanks.png$new Ждём снова."}});
  // Texts are keyed by the number of stars. For Вика, $username becomes the name, while $sleep=2,
  // $photo=thanks.png and $new disappear; the two spaces left between "Вика!" and "Ждём" come out
  // as one.
  start();
  std::string by_ai = order("Вика"), fallback = order("Вика");
  review(by_ai, 5, "Супер");
  ASSERT_TRUE(eventually([&] { return !public_reply(by_ai).empty(); }));
  EXPECT_EQ(public_reply(by_ai), "Спасибо за отзыв! Рады, что всё понравилось.");
  // Read before the second review is posted, so that the last request is still the one for
  // "Супер".
  auto asked = hub_sim.ai_requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["body"]["stars"], 5);
  EXPECT_EQ(asked.back()["body"]["review"], "Супер");
  EXPECT_EQ(asked.back()["body"]["buyer"], "Вика");

  // The failure is queued only after the first reply has arrived, or the first review could have
  // used it up.
  hub_sim.push_answer("POST", "/fulfillment/ai_review", 500, "{\"error\":\"ai_down\",\"message\":\"ИИ занят\"}");
  review(fallback, 5, "Класс");
  ASSERT_TRUE(eventually([&] { return !public_reply(fallback).empty(); }));
  EXPECT_EQ(public_reply(fallback), "Спасибо, Вика! Ждём снова.");
  EXPECT_EQ(journal_with("warn", "ИИ не ответил на отзыв"), 1u);
}

}  // namespace
