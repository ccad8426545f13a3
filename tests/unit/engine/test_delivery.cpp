// Delivery's pure parts: which titles a mapping pattern takes, and the message a delivery result becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/delivery.h"

using namespace zf;

// How a pattern is read depends on its slashes. After trimming, one that both starts and ends with
// a slash and is at least three characters long is an expression, and anything else is a plain
// substring. So "/gold" has to be found with its slash, as in "abc/gold", while "/^gold$/" has to
// fit the whole title. Both kinds ignore case, Cyrillic included.
TEST(MatchMapping, SubstringsAndExpressions) {
  struct Case {
    const char* title;
    const char* pattern;
    // The rows whose title repeats the pattern, such as "/[/" against "/[/", expect false. They
    // would turn true if a broken expression fell back to a substring search. A blank pattern
    // likewise has to be stopped before the search, because an empty substring is found in every
    // title.
    bool want;
  } cases[] = {
      // Substrings, without case, Cyrillic included.
      {"Продам ЗОЛОТО 500k", "золото", true},
      {"продам золото", "ЗОЛОТО", true},
      {"Ёлочные игрушки", "ёлочные", true},
      {"ЁЛКА", "ёлка", true},
      {"Ключ Steam", "steam key", false},
      {"Аккаунт [VIP] навсегда", "[vip]", true},  // brackets are plain characters here
      {"axb", "a.b", false},                      // and so is a dot
      {"Gold 500k", "  gold  ", true},            // the pattern is trimmed
      {"Gold 500k", "gold 500k ", true},
      {"abc/gold", "/gold", true},  // one slash is no expression
      {"gold", "/gold", false},
      // Two slashes exactly: a substring.
      {"Ссылка http://example", "//", true},
      {"Без ссылки", "//", false},
      {"a/ /b", "/ /", true},  // three characters: an expression of one space
      {"ab", "/ /", false},
      // Between slashes: an expression searched anywhere, without case.
      {"Продам GOLD 500k быстро", "/gold\\s*\\d+k/", true},
      {"Продам GOLD 500K", "/gold\\s*\\d+k/", true},
      {"Продам gold 500", "/gold\\s*\\d+k/", false},
      {"GOLD500K", "  /gold\\s*\\d+k/  ", true},
      {"Продам ЗОЛОТО 100 шт", "/золото\\s+\\d+/", true},
      {"gold coins", "/^gold$/", false},
      {"GOLD", "/^gold$/", true},
      {"Silver or Gold", "/(gold|серебро)/", true},
      {"Серебро", "/(gold|серебро)/", true},
      // Invalid expressions match nothing, even their own text.
      {"/[/", "/[/", false},
      {"a[b", "/[/", false},
      {"anything (", "/(/", false},
      // Empty and blank patterns match nothing.
      {"Gold", "", false},
      {"Gold", "   ", false},
      {"Gold", "\u00a0\t\n", false},
      {"", "", false},
  };
  // EXPECT keeps going after a failed row, so one run reports each wrong pair, and the streamed
  // text tells which title and pattern it was.
  for (auto& c : cases) EXPECT_EQ(match_mapping(c.title, c.pattern), c.want) << c.title << " ~ " << c.pattern;
}

namespace {

// The texts sit under "deliverable", beside the flags of the result. A braced list such as
// {FILE_A, FILE_B} turns into a JSON array, because its elements are objects and not pairs led by
// a string, which the JSON library would read as keys and values.
Json result_of(const std::string& text, Json files = Json::array()) {
  return {{"ok", true}, {"cached", false}, {"deliverable", {{"text", text}, {"files", std::move(files)}}}};
}

// Link mode prints url, code mode prints code and code_url, and both mode prints all three, so
// every value differs between the two files to expose a mix-up.
const Json FILE_A = {{"name", "key.txt"}, {"url", "https://h/f/1"}, {"code", "AB12"}, {"code_url", "https://h/c/1"}};
const Json FILE_B = {{"name", "Инструкция.pdf"}, {"url", "https://h/f/2"}, {"code", "CD34"}, {"code_url", "https://h/c/2"}};

// The blank line before the footer is part of this constant, so the expected texts append it
// straight to the body.
const char* const FOOTER = "\n\nЕсли что-то не так — напишите, я на связи.";

}  // namespace

// The message is built in a fixed order: the trimmed text, one paragraph for each file, the footer
// if wanted, then the trimmed signature on a line of its own. Blank parts leave no separators
// behind, so an empty text with FILE_A starts directly with the file's paragraph.
TEST(DeliveryText, ModesFooterAndSignature) {
  const std::string code_a = "Файл key.txt — код выдачи AB12. Введите его на странице https://h/c/1 (ссылка живёт сутки).";
  const std::string code_b =
      "Файл Инструкция.pdf — код выдачи CD34. Введите его на странице https://h/c/2 (ссылка живёт сутки).";
  struct Case {
    const char* name;
    Json result;
    std::string mode;
    bool service;
    std::string signature;
    std::string want;
  } cases[] = {
      {"text only", result_of("  Ваш ключ: X-1  \n"), "code", false, "", "Ваш ключ: X-1"},
      {"footer", result_of("Ваш ключ: X-1"), "code", true, "", std::string("Ваш ключ: X-1") + FOOTER},
      {"signature", result_of("Ваш ключ"), "code", false, "  — Магазин Z \n", "Ваш ключ\n— Магазин Z"},
      {"footer then signature", result_of("Ваш ключ"), "code", true, "Магазин Z",
       std::string("Ваш ключ") + FOOTER + "\nМагазин Z"},
      {"blank signature", result_of("Ваш ключ"), "code", false, " \n\t\u00a0", "Ваш ключ"},
      {"blank signature with footer", result_of("Ваш ключ"), "code", true, "   ", std::string("Ваш ключ") + FOOTER},
      {"code", result_of("Спасибо!", {FILE_A}), "code", false, "", "Спасибо!\n\n" + code_a},
      {"link", result_of("Спасибо!", {FILE_A}), "link", false, "", "Спасибо!\n\nФайл key.txt: https://h/f/1"},
      {"both", result_of("Спасибо!", {FILE_A}), "both", false, "",
       "Спасибо!\n\nФайл key.txt: https://h/f/1\nили код AB12 на странице https://h/c/1"},
      {"unknown mode reads as code", result_of("Спасибо!", {FILE_A}), "zip", false, "", "Спасибо!\n\n" + code_a},
      {"empty mode reads as code", result_of("", {FILE_A}), "", false, "", code_a},
      {"empty text with files", result_of("", {FILE_A, FILE_B}), "link", false, "",
       "Файл key.txt: https://h/f/1\n\nФайл Инструкция.pdf: https://h/f/2"},
      {"blank text with files", result_of(" \n ", {FILE_A}), "code", false, "", code_a},
      {"several files in code", result_of("Спасибо!", {FILE_A, FILE_B}), "code", false, "",
       "Спасибо!\n\n" + code_a + "\n\n" + code_b},
      {"several files in both, footer, signature", result_of("Спасибо!", {FILE_A, FILE_B}), "both", true, "Z",
       "Спасибо!\n\nФайл key.txt: https://h/f/1\nили код AB12 на странице https://h/c/1"
       "\n\nФайл Инструкция.pdf: https://h/f/2\nили код CD34 на странице https://h/c/2" +
           std::string(FOOTER) + "\nZ"},
  };
  for (auto& c : cases)
    EXPECT_EQ(compose_delivery_text(c.result, c.mode, c.service, c.signature), c.want) << c.name;
}

// Issued lines are stored as one text, and split_lines has to give back the same list, spaces
// inside a line included.
TEST(DeliveryText, IssuedLinesSplitBackAsJoined) {
  const std::vector<std::vector<std::string>> cases = {
      {"login:pass"},
      {"a", "b", "c"},
      {"ключ-1 с пробелами", "ключ-2"},
  };
  for (auto& lines : cases) {
    std::string joined;
    // The separator depends on joined being non-empty, so a list that starts with an empty line
    // would lose its first break: {"", "b"} would join to "b". The cases therefore hold non-empty
    // lines.
    for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(split_lines(joined), lines) << joined;
  }
}
