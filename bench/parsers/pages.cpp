/*
 * Builds HTML pages as strings, putting one formatted block per lot, order, form field or chat
 * between a shared head and tail. The head leaves two div elements open and the tail closes them,
 * so a page builder has to use both. Lists draw their variety from generators with fixed seeds and
 * the lot form from its group number alone, so within one build the same argument gives the same
 * page on each call. Text goes in without escaping, which means names, titles and messages must
 * already be valid HTML.
 */
#include "bench/parsers/pages.h"

#include <fmt/format.h>

#include <random>

namespace zf::bench {
namespace {

// Picked with rnd() % 8, so the divisor in the page builders must follow a change in length.
// "Gold&amp;Co" is already escaped and makes a reader decode entities in names.
const char* kNames[] = {"KEK505", "Dosha59", "Алиса", "ProSeller", "Магазин_24", "NightOwl", "Gold&amp;Co", "Ivan"};
// Picked with rnd() % 4. The titles mix emoji, Cyrillic and both numeric and named entities, so
// the raw length in bytes differs from the decoded text.
const char* kTitles[] = {
    "🍀 Great start 💎 90&#039;500 Diamonds 📜 489+ Scrolls 💥 + Dragon: Lan 🍀 AUTO DELIVERY 🍀, 72 level, 11 stage",
    "⚡[Рекрут &amp; Страж] Калибровка ~800 MMR I Порядочность 10.000+ (Автовыдача 24/7)⚡, Продажа, 800 MMR",
    "Аккаунт с почтой, полный доступ, гарантия 30 дней — моментальная выдача",
    "1000 золота на ваш сервер, быстро и безопасно, работаю круглосуточно"};

// Opens the wrapper and content elements that page_tail closes. The title is inserted as it is, so
// pass it HTML-ready.
std::string page_head(const std::string& title) {
  // Doubled braces are how fmt writes a single one, so the body attribute ends up holding a JSON
  // object whose quotes are written as &quot;.
  std::string s = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n<title>{} / FunPay</title>\n"
      "<link href=\"https://funpay.com/685/css/main.css\" rel=\"stylesheet\" media=\"all\">\n</head>\n"
      "<body data-app-data=\"{{&quot;locale&quot;:&quot;ru&quot;,&quot;csrf-token&quot;:&quot;zrlys43fza2vjpns&quot;,"
      "&quot;userId&quot;:4067817}}\">\n<div class=\"wrapper\">\n<header>\n<nav class=\"navbar\">\n",
      title);
  // Forty links to /lots/100/ up to /lots/139/ stand before the content. They look like lot
  // addresses but carry the class menu-item, so a row reader has to pass over them.
  for (int i = 0; i < 40; ++i)
    s += fmt::format("<li><a href=\"https://funpay.com/lots/{}/\" class=\"menu-item\">Раздел {}</a></li>\n", 100 + i, i);
  s += "</nav>\n</header>\n<div class=\"content\">\n";
  return s;
}

std::string page_tail() {
  std::string s = "</div>\n</div>\n<script>\n";
  for (int i = 0; i < 200; ++i) s += fmt::format("  window.dataLayer.push({{event: 'e{}', value: {}}});\n", i, i * 7);
  return s + "</script>\n</body>\n</html>\n";
}

}  // namespace

// Each row takes its values partly from the row number, which fixes how often a variant occurs,
// and partly from the generator.
std::string public_category_page(int rows) {
  std::mt19937 rnd(42);
  std::string s = page_head("Аккаунты AFK Arena");
  s += "<div class=\"tc table-hover table-clickable showcase-table tc-sortable\">\n<div class=\"tc-header\">\n"
       "<div class=\"tc-server hidden-xs\">Сервер</div><div class=\"tc-desc\">Описание</div>\n"
       "<div class=\"tc-price sort\" data-sort-field=\"tc-price\">Цена</div>\n</div>\n";
  for (int i = 0; i < rows; ++i) {
    // Gives a six-digit id from 100000 to 999999. The draws follow one sequence, so adding or
    // removing one changes the values of all later rows.
    int user = 100000 + int(rnd() % 900000);
    // Rows 0, 17, 34 and so on are promoted, and rows 0, 5, 10 and so on have no seller link, so
    // row 0 is both.
    bool promo = i % 17 == 0, online = rnd() % 2, has_user = i % 5 != 0;
    std::string name = kNames[rnd() % 8];
    // Without a link the name is bare text inside media-user-name. The row's data-user and the
    // avatar's address still carry the user id, so only the name's markup differs.
    std::string seller = has_user ? fmt::format("<span class=\"pseudo-a\" tabindex=\"0\" data-href=\"https://funpay.com/users/{}/\">{}</span>", user, name) : name;
    // Ranges from 1.00 to 1000.99: a draw of 12345 gives 124.45, written as 124.450000 in data-s
    // and as 124.45 in the visible text.
    double price = (rnd() % 100000) / 100.0 + 1;
    // The arguments must stay in the order of the placeholders. The platform appears twice per
    // row, in its own column and inside the description, and the delivery icon is in each row, so
    // data-auto alone tells which lots are automatic; it is 0 on every third row.
    s += fmt::format(
        "<a href=\"https://funpay.com/lots/offer?id={}\" class=\"tc-item{}\" data-server=\"{}\" data-online=\"{}\" "
        "data-auto=\"{}\" data-user=\"{}\" data-f-level=\"{}\" data-f-stage=\"{}\">\n"
        "<div class=\"tc-server hidden-xs\">{}</div>\n<div class=\"tc-desc\">\n<div class=\"tc-visible-inside\">\n"
        "<div class=\"tc-server-inside\">{}</div>\n</div>\n<div class=\"tc-desc-text\">{}</div>\n</div>\n"
        "<div class=\"tc-user\">\n<div class=\"media media-user {} style-circle\">\n<div class=\"media-left\">\n"
        "<div class=\"avatar-photo pseudo-a\" tabindex=\"0\" data-href=\"https://funpay.com/users/{}/\" "
        "style=\"background-image: url(https://sfunpay.com/s/avatar/jy/5i/jy5ib319qewc72uifn7e.jpg);\"></div>\n</div>\n"
        "<div class=\"media-body\">\n<div class=\"media-user-name\">\n{}\n</div>\n<div class=\"media-user-reviews\">\n"
        "<div class=\"rating-stars rating-{}\"><i class=\"fas\"></i><i class=\"fas\"></i><i class=\"fas\"></i>"
        "<i class=\"fas\"></i><i class=\"fas\"></i></div><span class=\"rating-mini-count\">{}</span>\n</div>\n"
        "<div class=\"media-user-info\">на сайте {} лет</div>\n</div>\n</div>\n</div>\n"
        "<div class=\"tc-amount hidden-xxs\">{}</div>\n"
        "<div class=\"tc-price\" data-s=\"{:.6f}\">\n<div>{:.2f} <span class=\"unit\">₽</span></div>\n"
        "<div class=\"sc-offer-icons\"><i class=\"auto-dlv-icon\"></i></div>\n</div>\n</a>\n",
        20000000 + i, promo ? " offer-promo offer-promoted" : "", 5187 + i % 3, online ? 1 : 0, i % 3 ? 1 : 0, user,
        rnd() % 100, rnd() % 20, i % 2 ? "iOS" : "Android", i % 2 ? "iOS" : "Android", kTitles[rnd() % 4],
        online ? "online" : "offline", user, seller, 1 + rnd() % 5, rnd() % 3000, 1 + rnd() % 9, 1 + rnd() % 50,
        price, price);
  }
  return s + "</div>\n" + page_tail();
}

// Rows copy the indented layout of an order list, so text values are surrounded by line breaks and
// spaces in several cells.
std::string sales_page(int rows) {
  std::mt19937 rnd(7);
  const char* statuses[] = {"Оплачен", "Закрыт", "Возврат"};
  std::string s = page_head("Мои продажи");
  s += "<div class=\"tc table-hover table-clickable tc-selling\">\n";
  for (int i = 0; i < rows; ++i) {
    // 0 is paid, 1 closed and 2 refunded. A refund marks the row with "warning", yet its status
    // cell gets the same text-success class as a closed order, so that class alone can't tell the
    // two apart.
    int st = rnd() % 3;
    // The order number is eight hex digits counting up from 1A2B3C4D, so row 3 is 1A2B3C50, and it
    // stands both in the link and after the "#". The sum is put together from three draws: 4, 7
    // and 5 give "4 007,05", with a space between thousands and a decimal comma. Days stay within
    // 1 to 28, so each date exists in the month.
    s += fmt::format(
        "<a href=\"https://funpay.com/orders/{:08X}/\" class=\"tc-item{}\">\n"
        "   <div class=\"tc-date\">\n      <div class=\"tc-date-time\">{} мая, 13:{:02}</div>\n"
        "      <div class=\"tc-date-left\">{} дней назад</div>\n   </div>\n   <div class=\"tc-order\">#{:08X}</div>\n"
        "   <div class=\"order-desc\">\n      <div>{}</div>\n      <div class=\"text-muted\">AFK Arena, Аккаунты</div>\n"
        "   </div>\n   <div class=\"tc-user\">\n      <div class=\"media media-user offline\">\n"
        "         <div class=\"media-left\">\n            <div class=\"avatar-photo pseudo-a\" tabindex=\"0\" "
        "data-href=\"https://funpay.com/users/{}/\" style=\"background-image: url(/img/layout/avatar.png);\"></div>\n"
        "         </div>\n         <div class=\"media-body\">\n            <div class=\"media-user-name\">\n"
        "               <span class=\"pseudo-a\" tabindex=\"0\" data-href=\"https://funpay.com/users/{}/\">{}</span>\n"
        "            </div>\n            <div class=\"media-user-status\">был давно</div>\n         </div>\n"
        "      </div>\n   </div>\n   <div class=\"tc-status text-{}\">{}</div>\n"
        "   <div class=\"tc-price text-nowrap tc-seller-sum\">{} {:03},{:02} <span class=\"unit\">₽</span></div>\n</a>\n",
        0x1A2B3C4Du + i, st == 2 ? " warning" : "", 1 + i % 28, i % 60, i % 30, 0x1A2B3C4Du + i, kTitles[rnd() % 4],
        200000 + i, 200000 + i, kNames[rnd() % 8], st == 0 ? "primary" : "success", statuses[st], 1 + rnd() % 9,
        rnd() % 1000, rnd() % 100);
  }
  // Written whatever the number of rows, with the same value as the order number of row 0.
  s += "</div>\n<input type=\"hidden\" name=\"continue\" value=\"1A2B3C4D\">\n";
  return s + page_tail();
}

// Uses no random numbers: g % 4 sets the kind of field, so 60 groups give 30 selects, 15 text
// areas and 15 text inputs, beside the fixed fields of the form.
std::string lot_edit_page(int groups) {
  std::string s = page_head("Редактирование предложения");
  s += "<div class=\"page-content\">\n<form action=\"https://funpay.com/lots/offerSave\" method=\"post\" "
       "class=\"form-offer-editor\">\n"
       "<input type=\"hidden\" name=\"csrf_token\" value=\"zrlys43fza2vjpns\">\n"
       "<input type=\"hidden\" name=\"form_created_at\" value=\"1734224400\">\n"
       "<input type=\"hidden\" name=\"offer_id\" value=\"33036049\">\n"
       "<input type=\"hidden\" name=\"node_id\" value=\"81\">\n<input type=\"hidden\" name=\"location\" value=\"\">\n"
       "<input type=\"hidden\" name=\"deleted\" value=\"\">\n";
  // Builds the JSON list of display conditions for an HTML attribute, hence the &quot; and doubled
  // braces. Group 5 yields id f5, which depends on field f2 having the value 0. The comma goes
  // before each entry but the first, and no groups at all leaves "[]".
  std::string cond = "[";
  for (int g = 0; g < groups; ++g)
    cond += fmt::format("{}{{&quot;id&quot;:&quot;f{}&quot;,&quot;conditions&quot;:[{{&quot;field&quot;:&quot;f{}&quot;,"
                        "&quot;value&quot;:&quot;{}&quot;}}]}}",
                        g ? "," : "", g, g / 2, g % 5);
  s += "<div class=\"lot-fields live\" data-fields=\"" + cond + "]\">\n";
  for (int g = 0; g < groups; ++g) {
    int kind = g % 4;
    // Groups 2, 5, 8 and so on are hidden by their class, regardless of the condition list. As 3
    // and 4 share no factor, each kind of field occurs both hidden and visible within 12 groups.
    std::string hidden = g % 3 == 2 ? " hidden" : "";
    if (kind == 0 || kind == 1) {
      s += fmt::format("<div class=\"form-group lot-field{}\" data-id=\"f{}\">\n"
                       "<label class=\"control-label\">Параметр {}</label>\n"
                       "<select name=\"fields[f{}]\" class=\"form-control lot-field-input\">\n"
                       "<option value=\"\">Выберите…</option>\n",
                       hidden, g, g, g);
      // Values run from 1 to 12 and exactly one option is selected, so the empty first option is
      // never the current one: group 13 has o = 1 selected, which is value 2.
      for (int o = 0; o < 12; ++o)
        s += fmt::format("<option value=\"{}\"{}>Вариант {} &amp; ещё</option>\n", o + 1, o == g % 12 ? " selected" : "",
                         o + 1);
      s += "</select>\n<p class=\"help-block\">Выберите значение из списка</p>\n</div>\n";
    } else if (kind == 2) {
      // The field name has a second index for the locale, such as fields[f6][ru]. The content
      // holds escaped angle brackets and a line break that must survive reading.
      s += fmt::format("<div class=\"form-group lot-field bg-light-color{}\" data-locale=\"{}\" data-id=\"f{}\">\n"
                       "<label class=\"control-label\">Описание {}</label>\n"
                       "<textarea class=\"form-control lot-field-input\" name=\"fields[f{}][{}]\" rows=\"7\">"
                       "Строка 1 &lt;текст&gt;\nСтрока 2</textarea>\n<p class=\"help-block\">Можно не заполнять</p>\n</div>\n",
                       hidden, g % 2 ? "en" : "ru", g, g, g, g % 2 ? "en" : "ru");
    } else {
      s += fmt::format("<div class=\"form-group lot-field{}\" data-id=\"f{}\">\n<label class=\"control-label\">Поле {}</label>\n"
                       "<input type=\"text\" class=\"form-control lot-field-input\" name=\"fields[f{}]\" value=\"v{}\" "
                       "placeholder=\"Например, {}\">\n</div>\n",
                       hidden, g, g, g, g, g);
    }
  }
  // An unchecked box has no checked attribute while a checked one has it empty, so what counts is
  // its presence, not its value. In the amount field the placeholder 1 comes before the real value
  // 5, so the two must not be mixed up.
  s += "</div>\n<div class=\"form-group\">\n<div class=\"checkbox\">\n<label>\n"
       "<input type=\"checkbox\" name=\"auto_delivery\"><i></i>Автоматическая выдача</label>\n</div>\n</div>\n"
       "<div class=\"form-group has-feedback w-200px\">\n<label class=\"control-label\">Цена за 1 шт.</label>\n"
       "<input type=\"text\" class=\"form-control\" name=\"price\" value=\"1071.11\" inputmode=\"decimal\">\n</div>\n"
       "<div class=\"form-group has-feedback w-200px\">\n<label class=\"control-label\">Наличие</label>\n"
       "<input type=\"text\" class=\"form-control\" name=\"amount\" placeholder=\"1\" value=\"5\">\n</div>\n"
       "<div class=\"form-group\">\n<div class=\"checkbox\">\n<label>\n"
       "<input type=\"checkbox\" name=\"active\" checked=\"\"><i></i>Активное</label>\n</div>\n</div>\n"
       "<div class=\"margin-top\">\n<button type=\"submit\" class=\"btn btn-primary btn-block js-btn-save\">Сохранить</button>\n"
       "</div>\n</form>\n</div>\n";
  return s + page_tail();
}

// Lists chats with rising node ids and falling message ids, so the newest message is at the top.
std::string chat_list_page(int contacts) {
  std::mt19937 rnd(3);
  std::string s = page_head("Сообщения");
  s += "<div class=\"contact-list custom-scroll\" data-timestamp=\"1734224400\">\n";
  for (int i = 0; i < contacts; ++i) {
    long node = 142907396 + i * 37;
    // Starts above the range of a signed 32-bit integer, so it needs the 64-bit long of 64-bit
    // Linux, and a reader needs an equally wide type.
    long msg = 3495250816L - i * 1001;
    // In rows 0, 7, 14 and so on the user's last read message is 5 behind the chat's last one,
    // matching the unread class; elsewhere the two ids are equal. Every third message contains a b
    // element and the others an entity, so the preview needs both tags and entities handled.
    s += fmt::format(
        "<a href=\"https://funpay.com/chat/?node={}\" class=\"contact-item{}\" data-id=\"{}\" data-node-msg=\"{}\" "
        "data-user-msg=\"{}\">\n  <div class=\"contact-item-photo\">\n    <div class=\"avatar-photo\" "
        "style=\"background-image: url(/img/layout/avatar.png);\"></div>\n  </div>\n"
        "  <div class=\"media-user-name\">{}</div>\n  <div class=\"contact-item-message\">{}</div>\n"
        "  <div class=\"contact-item-time\">12:{:02}</div>\n</a>\n",
        node, i % 7 == 0 ? " unread" : "", node, msg, i % 7 == 0 ? msg - 5 : msg, kNames[rnd() % 8],
        i % 3 ? "Здравствуйте! Есть в наличии? Когда сможете выдать &amp; сколько ждать?" : "<b>Заказ</b> оплачен", i % 60);
  }
  s += "</div>\n";
  return s + page_tail();
}

}  // namespace zf::bench
