/*
 * Feeds small hand-written marketplace pages to the lot parsers and compares the rows that come
 * back, either field by field or as one JSON dump. The pages mix well-formed items with near
 * misses, such as a wrong class, a raw ampersand or an unreadable number, so the checks fix what
 * is dropped as well as what is read. The form tests share one helper that wraps their controls in
 * an editor form, with its conditions block in front. The last test turns from pages to the reply
 * to saving an offer. A dump comparison also fixes the order of the JSON keys, so reordering them
 * fails these tests even when the values are right.
 */
#include <gtest/gtest.h>

#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

TEST(UserLots, RowsCarryTheirBlocksCategory) {
  // Three lot links go in and two rows come out: the link with id=1 stands before the first offer
  // block and is dropped.
  std::string page = R"(<a href="https://funpay.com/lots/offer?id=1" class="tc-item">before any block</a>
<div class="offer"><h3><a href="https://funpay.com/lots/453/">Услуги &amp; прочее</a></h3>
  <a href="https://funpay.com/lots/offer?id=19157667" class="tc-item offer-promo  lot-x">
    <div class="tc-desc-text">Реклама <b>на</b> L2on</div>
    <div class="tc-price sort" data-s="5"></div>
    <div class="tc-price" data-x="1" data-s="91997.96334"><div>91 998 <span class="unit">₽</span></div></div>
  </a></div>
<div class="offer"><h3><a href="https://funpay.com/chips/2/">Серебро</a></h3>
  <a href="https://funpay.com/lots/offer?id=22" class="tc-item"><div class="tc-price">10</div></a></div>)";
  auto rows = user_lots(page);
  ASSERT_EQ(rows.size(), 2u);
  // The price comes from the exact "tc-price" block that carries data-s: the "tc-price sort" block
  // with 5 is passed over, and 91997.96334 is taken instead of the rounded 91 998 on display. The
  // flags are the extra classes on the link, and the double blank between them must not yield an
  // empty flag.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"offer_id":"19157667","node_id":"453","category":"Услуги & прочее","title":"Реклама на L2on",)"
            R"("price":91997.96334,"currency":"₽","flags":["offer-promo","lot-x"]})");
  EXPECT_EQ(rows[1].offer_id, "22");
  // This block's heading links to a chips section, so the 453 of the block before it must not
  // carry over.
  EXPECT_EQ(rows[1].node_id, "");  // a block without a category heading
  EXPECT_EQ(rows[1].category, "");
  EXPECT_EQ(rows[1].price, 0);     // no data-s
  EXPECT_TRUE(rows[1].flags.empty());
}

TEST(MyCategoryLots, ActiveAndDisabledLots) {
  // The first two links write the ampersand in their address as an entity and become rows; the
  // third has it raw and is not matched.
  std::string page = R"(
<a href="https://funpay.com/lots/offerEdit?node=81&amp;offer=500" class="tc-item" data-offer="500">
  <div class="tc-server hidden-xs">EU</div><div class="tc-amount">1 000</div>
  <div class="tc-desc-text">Gold</div><div class="tc-price" data-s="1.5"><span class="unit">₽</span></div></a>
<a href="https://funpay.com/lots/offerEdit?node=81&amp;offer=501" class="tc-item warning">
  <div class="tc-server"><span>nested</span></div><div class="tc-server">RU</div>
  <div class="tc-amount" data-x="1">5</div></a>
<a href="https://funpay.com/lots/offerEdit?node=81&offer=502" class="tc-item">raw ampersand</a>)";
  auto rows = my_category_lots(page);
  ASSERT_EQ(rows.size(), 2u);
  // The amount stays text, blank included, while the price is turned into a number.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"offer_id":"500","node_id":"81","title":"Gold","price":1.5,"currency":"₽","server":"EU",)"
            R"("amount":"1 000","active":true})");
  // The extra class "warning" on the link marks a disabled lot; the first link has plain "tc-item"
  // and reads as active.
  EXPECT_FALSE(rows[1].active);
  EXPECT_EQ(rows[1].server, "RU");  // a div with a tag inside is passed over
  EXPECT_EQ(rows[1].amount, "");    // another attribute: not this div
}

TEST(PublicLots, SellerRatingFiltersAndFlags) {
  // The first link fills every field the row has; the second has the same blocks with values that
  // cannot be read, to show the defaults.
  std::string page = R"(
<a href="https://funpay.com/lots/offer?id=33036049" class="tc-item offer-promo offer-promoted" data-online="1" data-user="1879149" data-auto="1" data-f-type1="продажа" data-f-solo_mmr="800" data-F-up="x">
  <div class="tc-server hidden-xs"> iOS </div><div class="tc-amount"> 2 шт.</div>
  <div class="tc-desc-text">⚡Калибровка &amp; MMR</div>
  <div class="media-user-name">
    <span class="pseudo-a" tabindex="0" data-href="https://funpay.com/users/1879149/">Dosha<b>59</b></span></div>
  <div class="rating-stars rating-4"><i></i></div><span class="rating-mini-count"> 1 234 </span>
  <div class="tc-price" data-s="1071.10998"><div>1071 <span class="unit">₽</span></div></div>
</a>
<a href="https://funpay.com/lots/offer?id=2" class="tc-item" data-online="0">
  <div class="media-user-name">Гость</div><div class="rating-stars rating-45"></div>
  <span class="rating-mini-count">(12)</span><div class="tc-price" data-s="1.2.3"></div></a>)";
  auto rows = public_lots(page);
  ASSERT_EQ(rows.size(), 2u);
  // The attrs keep the part of the name after "data-f-", and data-F-up is left out because of its
  // capital letter. The blank in " 1 234 " is dropped to give 1234 reviews, and the seller's name
  // is joined across the inner tag into "Dosha59".
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"offer_id":"33036049","seller_id":1879149,"seller":"Dosha59","online":true,"stars":4,)"
            R"("reviews":1234,"price":1071.10998,"title":"⚡Калибровка & MMR","server":"iOS","amount":"2 шт.",)"
            R"("auto":true,"promo":true,"attrs":{"type1":"продажа","solo_mmr":"800"}})");
  const auto& guest = rows[1];  // the seller block without the user's link, unreadable price and count
  EXPECT_EQ(guest.seller_id, 0);
  // The block does hold a name, but without the user's link neither the id nor the name is taken
  // from it.
  EXPECT_EQ(guest.seller, "");
  EXPECT_FALSE(guest.online);
  // The class here is rating-45: two digits give 0 stars, not 4 from the first digit.
  EXPECT_EQ(guest.stars, 0);
  EXPECT_EQ(guest.reviews, 0);
  // "1.2.3" is no number, so the price is 0 rather than the 1.2 at its start; in the same way
  // "(12)" above gives 0 reviews.
  EXPECT_EQ(guest.price, 0);
  EXPECT_FALSE(guest.promo);
}

namespace {

// Puts the given controls, unescaped, into an offer editor form. The conditions sit in a separate
// block before the form, as JSON with its quotes written as entities, so every page built here has
// one condition with the id "summary".
std::string form(const std::string& inner) {
  return R"(<div class="lot-fields live" data-fields="[{&quot;id&quot;:&quot;summary&quot;}]"></div>)"
         R"(<form action="https://funpay.com/lots/offerSave" method="post" class="form-offer-editor">)" +
         inner + "</form>";
}

}  // namespace

TEST(LotForm, HiddenFieldsGroupsAndControls) {
  // Most groups below differ from a plain control in one respect, so the expected list of names
  // shows which of them count as fields.
  std::string page = form(R"(
<input type="hidden" name="csrf_token" value="tok&amp;1">
<input type="hidden" name="offer_id" value="0">
<input name="price" type="hidden" value="not this pattern">
<input type="hidden" name="offer_id" value="500">
<div class="form-group lot-field hidden" data-locale="en" data-id="summary" data-bad_attr="z">
  <label class="control-label">Short &amp; <b>description</b></label>
  <input type="text" class="form-control" name="fields[summary][en]" value="A &amp; B" placeholder="e.g. &quot;Gold&quot;">
  <p class="help-block">Shown in the <i>table</i></p>
</div>
<div class="form-group"><label for="x" class="control-label" id="l">Сервер</label>
  <select name="server" class="form-control"><option value="">Выберите</option>
  <option value="1" selected>EU</option><option value="2&amp;3" selected="selected"></option></select></div>
<div class="form-group"><select name="side"><option value="a">A</option></select></div>
<div class="form-group"><textarea name="fields[desc][ru]" rows="7">Строка &lt;1&gt;
<b>Строка 2</b></textarea></div>
<div class="form-group"><div class="checkbox"><label><input type="checkbox" name="active" checked=""><i></i>Активное</label></div>
  <div class="checkbox"><label><input type="checkbox" name="second"><i></i>Второй</label></div></div>
<div class="form-group"><div class="checkbox">
  <label>
    <input type="checkbox" name="auto_delivery"><i></i>Автовыдача</label></div></div>
<div class="form-group"><div class="checkbox"><label><input type="checkbox" name="cc-option-1"><i></i>x</label></div></div>
<div class="form-group"><input type="text" name="offer_id"></div>
<div class="form-group"><input type="hidden" name="secret"></div>
<div class="form-group"><input name="amount"></div>
<div class="form-group"><input name="amount" value="dup"></div>
<div class="auto-delivery-box"><input name="outside"></div>
<div class="margin-top"><button>Сохранить</button></div>)");
  auto f = lot_form(page);
  ASSERT_TRUE(f.ok);
  // A repeated hidden name keeps the later value, so offer_id is 500 and not 0. The price input
  // has its name before its type and is not collected.
  EXPECT_EQ(f.to_json()["hidden"].dump(), R"({"csrf_token":"tok&1","offer_id":"500"})");
  EXPECT_EQ(f.conditions.dump(), R"([{"id":"summary"}])");
  std::vector<std::string> names;
  for (const auto& field : f.fields) names.push_back(field.name);
  // Left out are the second checkbox of a group, "cc-option-1", the text input that repeats the
  // hidden offer_id, the hidden input inside a group, the second "amount", and the input outside
  // any form-group.
  EXPECT_EQ(names, (std::vector<std::string>{"fields[summary][en]", "server", "side", "fields[desc][ru]", "active",
                                             "auto_delivery", "amount"}));
  // The id comes from the group's data-id, not from the control's name, and "hidden" comes from
  // the group's class.
  EXPECT_EQ(f.fields[0].to_json().dump(),
            R"({"name":"fields[summary][en]","id":"summary","label":"Short & description","type":"text",)"
            R"("value":"A & B","checked":false,"options":[],"locale":"en","hint":"Shown in the table",)"
            R"("hidden":true,"placeholder":"e.g. \"Gold\""})");
  const auto& server = f.fields[1];
  EXPECT_EQ(server.type, "select");
  EXPECT_EQ(server.label, "Сервер");
  // The group has no data-id, so the control's name serves as the id.
  EXPECT_EQ(server.id, "server");
  EXPECT_EQ(server.value, "2&3");  // the last selected option wins
  ASSERT_EQ(server.options.size(), 3u);
  EXPECT_EQ(server.options[0].label, "Выберите");
  // An option without text gets a dash as its label, so it does not show up blank.
  EXPECT_EQ(server.options[2].label, "—");
  EXPECT_EQ(f.fields[2].value, "");  // nothing selected
  // There is no label in this group either, so the name stands in for it.
  EXPECT_EQ(f.fields[2].label, "side");
  EXPECT_EQ(f.fields[3].type, "textarea");
  EXPECT_EQ(f.fields[3].value, "Строка <1>\n<b>Строка 2</b>");  // unescaped, not cleaned
  // A checkbox keeps its state in "checked" and leaves "value" empty; checked="" counts as
  // checked. Its label is the text after the <i> tag. The "placeholder" key is missing from the
  // dump because the control has none, unlike in the first field.
  EXPECT_EQ(f.fields[4].to_json().dump(),
            R"({"name":"active","id":"active","label":"Активное","type":"checkbox","value":"","checked":true,)"
            R"("options":[],"locale":"","hint":"","hidden":false})");
  // This checkbox has line breaks and indentation between its label and its input and must still
  // be recognised.
  EXPECT_FALSE(f.fields[5].checked);
  EXPECT_EQ(f.fields[5].type, "checkbox");
  EXPECT_EQ(f.fields[6].type, "text");
  // An empty value shows that the first "amount" was kept, since the second one carries "dup".
  EXPECT_EQ(f.fields[6].value, "");
}

TEST(LotForm, MissingFormAndConditions) {
  EXPECT_EQ(lot_form("<h1>Доступ запрещён</h1>").to_json().dump(),
            R"({"ok":false,"hidden":{},"fields":[],"conditions":[]})");
  EXPECT_FALSE(lot_form(R"(<form action="https://funpay.com/lots/offerSave"><input name="a">)").ok);  // never closed
  // Conditions that do not parse become an empty array and leave ok as it is, because ok depends
  // on the form alone.
  auto f = lot_form(R"(<form action="https://funpay.com/lots/offerSave"></form><div class="lot-fields" data-fields="{oops">)");
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.conditions, Json::array());
  // The class must be "lot-fields" as a whole word: "lot-fields-multilingual" comes first on the
  // page, yet its [1] is not taken.
  f = lot_form(R"(<div class="lot-fields-multilingual" data-fields="[1]"></div><div class="lot-fields" data-fields="[2]">)"
               R"(<form action="https://funpay.com/lots/offerSave"></form>)");
  EXPECT_EQ(f.conditions.dump(), "[2]");
}

TEST(OfferSaveResponse, DoneErrorsAndNonJson) {
  // A save counts as ok when "done" is true and neither "error" nor "errors" reports anything.
  // Errors given as a list become an object: the pair ["amount","Нет"] gives its own key, while
  // other items are filed under their position from zero, so the string in second place gets "1"
  // and the malformed ["x"] is kept as its JSON text under "2". Valid JSON that is not an object
  // gets a different message from a reply that is not JSON.
  struct Case { std::string reply, json; } cases[] = {
      {R"({"done":true,"url":"https://funpay.com/lots/offer?id=5"})",
       R"({"ok":true,"url":"https://funpay.com/lots/offer?id=5","errors":{},"msg":"","html":false})"},
      {R"({"done":true,"errors":{"price":"Слишком <b>мало</b>"}})",
       R"({"ok":false,"url":"","errors":{"price":"Слишком мало"},"msg":"","html":false})"},
      {R"({"done":false,"errors":[["amount","Нет"],"Общая ошибка",["x"]],"msg":"Ошибка &amp; всё"})",
       R"({"ok":false,"url":"","errors":{"amount":"Нет","1":"Общая ошибка","2":"[\"x\"]"},"msg":"Ошибка & всё","html":false})"},
      {R"({"done":true,"error":1,"errors":[]})", R"({"ok":false,"url":"","errors":{},"msg":"","html":false})"},
      {"<html>captcha</html>", R"({"ok":false,"url":"","errors":{},"msg":"не JSON","html":true})"},
      {"[1]", R"({"ok":false,"url":"","errors":{},"msg":"неожиданный ответ","html":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_save_response(c.reply).to_json().dump(), c.json) << c.reply;
}
