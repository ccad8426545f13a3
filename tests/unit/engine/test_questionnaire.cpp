// The buyer questionnaire's pure parts: reading free-form answers, the question messages and the Russian plural.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "engine/questionnaire.h"

using namespace zf;

namespace {

// One answer as a buyer might type it, with the value that should be stored for it.
struct AnswerCase {
  const char* text;
  std::optional<Json> want;  // nullopt: the answer is rejected
};

// Checks value and kind: 7 and 7.0 compare equal as JSON, but a whole number must come back whole.
void expect_answers(const Json& field, std::initializer_list<AnswerCase> cases) {
  for (auto& c : cases) {
    // Failures are reported from inside this shared helper, so the trace is what tells which field
    // and answer went wrong.
    SCOPED_TRACE(std::string("field ") + field.dump() + ", answer «" + c.text + "»");
    auto got = parse_answer(field, c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << "accepted as " << got->dump();
      // There is no value to compare for a rejected answer, and reading c.want below would be
      // undefined.
      continue;
    }
    // A fatal failure returns from this helper alone, so the remaining answers of the same list go
    // unchecked while the calling test carries on.
    ASSERT_TRUE(got.has_value()) << "rejected, wanted " << c.want->dump();
    EXPECT_EQ(*got, *c.want);
    // Tells true from 1 or "US" from a number, but whole and fractional numbers share the name
    // "number", which is why the next check is needed.
    EXPECT_STREQ(got->type_name(), c.want->type_name());
    // Signed and unsigned both count as whole, since parsing may produce either; 7.0 in place of 7
    // fails here.
    EXPECT_EQ(got->is_number_integer() || got->is_number_unsigned(), c.want->is_number_integer());
  }
}

}  // namespace

TEST(ParseAnswer, Checkbox) {
  const Json field = {{"key", "gift"}, {"type", "checkbox"}};
  // The answer is trimmed, compared without case and must equal a known word. Searching for a word
  // inside the answer would read "не нужно" as "нужно" and turn a no into a yes.
  expect_answers(field, {
                            {"да", true},
                            {"Да", true},
                            {"ДА", true},
                            {"ага", true},
                            {"угу", true},
                            {"+", true},
                            {"yes", true},
                            {"Yes", true},
                            {"y", true},
                            {"нужно", true},
                            {"хочу", true},
                            {"Давай", true},
                            {"  да \n", true},
                            {"нет", false},
                            {"Неа", false},
                            {"-", false},
                            {"no", false},
                            {"N", false},
                            {"не нужно", false},
                            {"не надо", false},
                            {"НЕ НАДО", false},
                            {"maybe", std::nullopt},
                            {"да, конечно", std::nullopt},  // the whole answer must be the word
                            {"yes!", std::nullopt},
                            {"надо", std::nullopt},
                            {"", std::nullopt},
                            {"   ", std::nullopt},
                        });
}

TEST(ParseAnswer, Number) {
  const Json free = {{"key", "n"}, {"type", "number"}};
  // The first run of digits is taken, with a dot or a comma as the decimal mark, and text around
  // it is ignored: "2.50 кг" gives 2.5. A value without a fraction is returned as a whole number,
  // so that it won't later show up as 3.0.
  expect_answers(free, {
                           {"7", 7},
                           {"7 штук", 7},
                           {"возьму 12, а может 15", 12},  // the first number
                           {"5,5", 5.5},
                           {"5.5", 5.5},
                           {"2.50 кг", 2.5},
                           {"3.0", 3},   // whole value: a whole number
                           {"3,00", 3},
                           {"-5", 5},    // the sign is not read
                           {"x2.25y", 2.25},
                           {"0", 0},
                           {"пять", std::nullopt},
                           {"", std::nullopt},
                           {" \t ", std::nullopt},
                       });
  const Json bounded = {{"key", "n"}, {"type", "number"}, {"min", 1}, {"max", 10}};
  // Values outside the bounds are rejected and not pulled to the nearest one, so the buyer can be
  // asked again. The check uses the parsed number, which is why "0.99" fails against a minimum of
  // 1 instead of being rounded up.
  expect_answers(bounded, {
                              {"0", std::nullopt},
                              {"11", std::nullopt},
                              {"0.99", std::nullopt},
                              {"10.5", std::nullopt},
                              {"1", 1},  // bounds are inclusive
                              {"10", 10},
                              {"5,5", 5.5},
                              {"7 штук", 7},
                              {"-5", 5},  // read as 5, inside the bounds
                          });
  // Each bound works alone: with no maximum 1000 passes, and with no minimum 0 does.
  expect_answers({{"key", "n"}, {"type", "number"}, {"min", 2}}, {{"1", std::nullopt}, {"1000", 1000}});
  expect_answers({{"key", "n"}, {"type", "number"}, {"max", 2}}, {{"3", std::nullopt}, {"0", 0}});
  // A bound of 0 is a bound.
  expect_answers({{"key", "n"}, {"type", "number"}, {"min", 0}, {"max", 0}}, {{"0", 0}, {"1", std::nullopt}});
  // Bounds may be fractions too, and an answer with a comma is compared by its value: "1,6" is
  // above 1.5.
  expect_answers({{"key", "n"}, {"type", "number"}, {"min", 0.5}, {"max", 1.5}},
                 {{"0,5", 0.5}, {"1.5", 1.5}, {"1,6", std::nullopt}, {"0.4", std::nullopt}});
}

// A number is first tried as a position in the list, counted from 1. A trailing dot or bracket and
// a leading zero don't matter, so "2)", " 2. " and "02" all pick the second option.
TEST(ParseAnswer, SelectPlainOptions) {
  // Plain entries: each is its own value and label.
  const Json region = {{"key", "region"}, {"type", "select"}, {"options", {"EU", "US"}}};
  // Beyond positions, an option can be named in any case or inside a longer sentence. What comes
  // back is the option as the seller spelled it, so "us" gives "US".
  expect_answers(region, {
                             {"1", "EU"},
                             {"2", "US"},
                             {"2)", "US"},
                             {" 2. ", "US"},
                             {"02", "US"},
                             {"us", "US"},
                             {"Us", "US"},
                             {"Мне нужен сервер US, спасибо", "US"},
                             {"eu please", "EU"},
                             {"3", std::nullopt},  // out of range, and no later step finds it either
                             {"0", std::nullopt},
                             {"Азия", std::nullopt},
                             {"", std::nullopt},
                         });

  // A number outside 1..count falls through to the value, label and word steps.
  const Json sizes = {{"key", "s"}, {"type", "select"}, {"options", {"5", "10", "100"}}};
  // Position wins over value: "3" picks the third entry, "100". With three options "5" can't be a
  // position, so it is matched as a value.
  expect_answers(sizes, {
                            {"3", "100"},  // by position first
                            {"2)", "10"},
                            {"5", "5"},    // no fifth option: the value "5"
                            {"10", "10"},  // no tenth option: the value "10"
                            {"100", "100"},
                        });
  const Json terms = {{"key", "t"}, {"type", "select"}, {"options", {"Неделя", "Месяц", "30 дней"}}};
  // "30" is no position among three options but occurs in "30 дней". "7" is neither a position nor
  // part of any label, so it is rejected.
  expect_answers(terms, {
                            {"2", "Месяц"},
                            {"30", "30 дней"},  // inside a label
                            {"месяц", "Месяц"},
                            {"7", std::nullopt},
                        });
}

// The steps run from strict to loose: the exact value or label, the answer inside an option, a
// label inside the answer, and at last shared words. Changing their order changes which option a
// buyer gets.
TEST(ParseAnswer, SelectStepsInOrder) {
  // An exact label beats one that merely contains the answer, even when that one comes first.
  const Json packs = {{"key", "p"}, {"type", "select"}, {"options", {"Premium Gold", "Gold", "Gold Pack Plus"}}};
  // "GOLD" lies inside "Premium Gold" as well, which comes first, yet the exact match on the
  // second option is tried earlier and wins.
  expect_answers(packs, {
                            {"GOLD", "Gold"},
                            {"premium", "Premium Gold"},
                            {"pack plus", "Gold Pack Plus"},
                            {"gol", "Premium Gold"},  // inside several labels: the first
                            {"хочу premium gold", "Premium Gold"},  // a label inside the answer
                            // The first option whose label lies inside the answer, not the longest one.
                            {"gold pack plus please", "Gold"},
                        });

  // Word overlap: the most shared words win, the earliest option on a tie.
  const Json metals = {{"key", "m"}, {"type", "select"}, {"options", {"Gold Europe", "Silver Asia Pacific"}}};
  // "gold or silver asia" contains neither label whole, so words are counted: "gold" for the first
  // option, "silver" and "asia" for the second. Words that belong to no option, such as "or",
  // count for nothing, and with no shared word at all the answer is rejected.
  expect_answers(metals, {
                             {"gold or silver asia", "Silver Asia Pacific"},  // 1 word against 2
                             {"gold or silver", "Gold Europe"},               // 1 against 1
                             {"silver, gold!", "Gold Europe"},
                             {"pacific-asia", "Silver Asia Pacific"},  // a hyphen separates words
                             {"bronze america", std::nullopt},
                         });
  const Json servers = {{"key", "srv"}, {"type", "select"}, {"options", {"Сервер Европа", "Сервер Азия Восток"}}};
  // In "ВОСТОК, АЗИЯ" the order differs from the label, so a substring search finds nothing and
  // the two shared words decide. Words are compared whole: "европейский" doesn't count as
  // "Европа".
  expect_answers(servers, {
                              {"ВОСТОК, АЗИЯ", "Сервер Азия Восток"},
                              {"европейский сервер", "Сервер Европа"},  // only "сервер" shared: a tie
                              {"азия", "Сервер Азия Восток"},
                          });
  const Json tariffs = {{"key", "t"}, {"type", "select"}, {"options", {"Тариф 30 дней", "Тариф 90 дней"}}};
  // The text "на 90" isn't a plain number and isn't part of any label, so the choice rests on the
  // word "90", which occurs in the second option alone.
  expect_answers(tariffs, {{"на 90", "Тариф 90 дней"}});  // digits make words too
  const Json tea = {{"key", "t"}, {"type", "select"}, {"options", {"Зелёный чай", "Чёрный кофе"}}};
  // "чёрный" is the one shared word, which shows that the letter Ё is lowered along with the rest.
  expect_answers(tea, {{"ЧЁРНЫЙ, без сахара", "Чёрный кофе"}});
}

TEST(ParseAnswer, SelectValueLabelPairs) {
  // The inner Json::array calls are needed: as bare braces, a list of pairs that each start with a
  // string would become an object with keys "eu-west" and "us-east".
  const Json region = {{"key", "region"},
                       {"type", "select"},
                       {"options", Json::array({Json::array({"eu-west", "Европа"}), Json::array({"us-east", "США"})})}};
  // The first element of a pair is the value to store and the second the label that the buyer
  // sees. Either may be matched, but the result is the value, so "Европа, пожалуйста" gives
  // "eu-west".
  expect_answers(region, {
                             {"2", "us-east"},
                             {"1.", "eu-west"},
                             {"сша", "us-east"},      // the label gives the value
                             {"US-EAST", "us-east"},  // the value itself
                             {"east", "us-east"},     // inside a value
                             {"Европа, пожалуйста", "eu-west"},
                             {"Азия", std::nullopt},
                         });
}

TEST(ParseAnswer, Text) {
  // Blanks are trimmed at the ends only; a line break between words is part of the answer. An
  // answer with nothing left after trimming is rejected.
  expect_answers({{"key", "nick"}},  // no type: text
                 {
                     {"  Ivan_2010  ", "Ivan_2010"},
                     {"\u00a0Пётр\n", "Пётр"},  // no-break space and line break are blanks
                     {"-", "-"},
                     {"две\nстроки", "две\nстроки"},
                     {"", std::nullopt},
                     {" \n ", std::nullopt},
                 });
  // max_len counts characters and applies after trimming: "  abcdefg" gives "abcde", where cutting
  // first would leave "abc". A longer answer is shortened and not refused.
  expect_answers({{"key", "nick"}, {"type", "text"}, {"max_len", 5}},
                 {{"Привет, мир", "Приве"}, {"abc", "abc"}, {"  abcdefg", "abcde"}});
  expect_answers({{"key", "d"}, {"type", "date"}, {"max_len", 3}}, {{"2026-01-01", "202"}});  // unknown type: text

  std::string long_ru;
  for (int i = 0; i < 400; ++i) long_ru += "я";
  // A missing max_len and one of 0 both fall back to the limit of 300.
  for (const Json& field : {Json{{"key", "t"}, {"type", "text"}}, Json{{"key", "t"}, {"type", "text"}, {"max_len", 0}}}) {
    SCOPED_TRACE(field.dump());
    auto got = parse_answer(field, long_ru);
    ASSERT_TRUE(got && got->is_string());
    // Each letter here takes two bytes, so a cut at 300 bytes would leave 150 characters, and a
    // cut at an odd byte would split a letter.
    EXPECT_EQ(utf8::length(got->get<std::string>()), 300u);
    EXPECT_TRUE(utf8::valid(got->get<std::string>()));
  }
}

// The first line is the label, or the key when the label is missing or empty, with a question
// mark. The second line depends on the type: an example for text, numbered labels for a select,
// the two words for a checkbox, and a range for a number.
TEST(QuestionText, EachType) {
  struct Case {
    Json field;
    // Set when the previous answer was rejected. It puts "Не понял ответ." in front and leaves the
    // rest of the question as it was.
    bool retry;
    const char* want;
  } cases[] = {
      {{{"key", "nick"}, {"label", "Ваш ник в игре"}, {"placeholder", "Ivan_2010"}},
       false,
       "Ваш ник в игре?\nНапример: Ivan_2010"},
      {{{"key", "nick"}, {"label", "Ваш ник в игре"}, {"placeholder", "Ivan_2010"}},
       true,
       "Не понял ответ. Ваш ник в игре?\nНапример: Ivan_2010"},
      {{{"key", "nick"}, {"type", "text"}}, false, "nick?"},  // no label: the key; no placeholder: one line
      {{{"key", "nick"}, {"label", ""}}, true, "Не понял ответ. nick?"},
      {{{"key", "d"}, {"label", "Дата"}, {"type", "date"}, {"placeholder", "01.01.2026"}},
       false,
       "Дата?\nНапример: 01.01.2026"},
      {{{"key", "region"}, {"label", "Регион"}, {"type", "select"}, {"options", {"EU", "US"}}},
       false,
       "Регион?\nОтветьте номером или словом: 1) EU; 2) US"},
      {{{"key", "region"},
        {"label", "Регион"},
        {"type", "select"},
        {"options", Json::array({Json::array({"eu-west", "Европа"}), Json::array({"us-east", "США"}), "Азия"})}},
       true,
       "Не понял ответ. Регион?\nОтветьте номером или словом: 1) Европа; 2) США; 3) Азия"},
      {{{"key", "gift"}, {"label", "Нужна открытка"}, {"type", "checkbox"}, {"placeholder", "да"}},
       false,
       "Нужна открытка?\nОтветьте «да» или «нет»."},
      {{{"key", "n"}, {"label", "Сколько штук"}, {"type", "number"}, {"min", 1}, {"max", 10}},
       false,
       "Сколько штук?\nОдним числом, от 1 до 10."},
      {{{"key", "n"}, {"label", "Сколько"}, {"type", "number"}, {"min", 0.5}, {"max", 2.5}},
       true,
       "Не понял ответ. Сколько?\nОдним числом, от 0.5 до 2.5."},
      {{{"key", "n"}, {"label", "Сколько"}, {"type", "number"}, {"min", 1}, {"placeholder", "3"}},
       false,
       "Сколько?\nОдним числом."},  // one bound: no range; a number shows no example
      {{{"key", "n"}, {"label", "Сколько"}, {"type", "number"}, {"max", 5}}, false, "Сколько?\nОдним числом."},
      {{{"key", "n"}, {"label", "Сколько"}, {"type", "number"}, {"min", 0}, {"max", 100}},
       false,
       "Сколько?\nОдним числом, от 0 до 100."},
  };
  // The numbers shown for a select count from 1, as parse_answer reads them, so the two must
  // change together. The words offered for a checkbox are likewise among those it accepts.
  for (auto& c : cases) EXPECT_EQ(question_text(c.field, c.retry), c.want) << c.field.dump();
}

// The last digit picks the form: 1 takes the first, 2 to 4 the second, the rest the third. Endings
// 11 to 14 are the exception and take the third, so 21 gives "деталь" but 111 gives "деталей".
TEST(Plural, RussianForms) {
  struct Case {
    // Negative numbers take the form of their absolute value. In C++ the remainder of a negative
    // number is negative or zero, -21 % 10 being -1, so the sign has to go before the digits are
    // compared.
    long long n;
    const char* want;
  } cases[] = {
      {1, "деталь"},     {2, "детали"},     {4, "детали"},     {5, "деталей"},   {11, "деталей"},
      {12, "деталей"},   {14, "деталей"},   {19, "деталей"},   {21, "деталь"},   {22, "детали"},
      {25, "деталей"},   {101, "деталь"},   {104, "детали"},   {111, "деталей"}, {112, "деталей"},
      {0, "деталей"},    {-1, "деталь"},    {-2, "детали"},    {-5, "деталей"},  {-11, "деталей"},
      {-21, "деталь"},   {-112, "деталей"}, {1001, "деталь"},
  };
  // The forms are passed in the order for 1, for 2 to 4, and for 5 and more; a swap would still
  // compile, since all three are plain strings.
  for (auto& c : cases) EXPECT_EQ(_plural(c.n, "деталь", "детали", "деталей"), c.want) << c.n;
}
