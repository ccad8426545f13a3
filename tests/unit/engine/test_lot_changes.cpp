// What a text replace changes in one lot's form values.
#include <gtest/gtest.h>

#include "engine/bulk.h"

using namespace zf;

namespace {

// The same word appears as "Steam" and "STEAM", so case-sensitive and case-blind replaces touch
// different fields.
funpay::FormValues values() {
  funpay::FormValues v;
  v.set("fields[summary][ru]", "Ключ Steam");
  v.set("fields[summary][en]", "Steam key");
  v.set("fields[desc][ru]", "");          // empty texts are never touched
  v.set("fields[desc][en]", nullptr);     // nor values that are not texts
  v.set("fields[payment_msg][ru]", "Спасибо за покупку в STEAM");
  v.set("price", "Steam");                // not a text field of the lot
  v.set("active", true);
  return v;
}

// Keeps the order of the changes, which the next test relies on.
std::vector<std::string> fields_of(const std::vector<FieldChange>& ch) {
  std::vector<std::string> out;
  for (auto& c : ch) out.push_back(c.field);
  return out;
}

}  // namespace

// A job names fields in short form: "summary_en" stands for "fields[summary][en]". The result
// follows the fixed order and not the job's, so payment_msg_ru comes last although it is listed
// first, and the entries "price" and 5 are ignored. An empty list means all text fields, and case
// is ignored unless ignore_case is false.
TEST(LotChanges, ChosenTextFieldsInFixedOrder) {
  struct Case {
    Json job;
    std::vector<std::string> want;
  } cases[] = {
      {{{"find", "steam"}, {"replace", "Epic"}},
       {"fields[summary][ru]", "fields[summary][en]", "fields[payment_msg][ru]"}},
      {{{"find", "steam"}, {"replace", "Epic"}, {"ignore_case", false}}, {}},
      {{{"find", "Steam"}, {"replace", "Epic"}, {"ignore_case", false}}, {"fields[summary][ru]", "fields[summary][en]"}},
      {{{"find", "Steam"}, {"replace", "Epic"}, {"fields", {"payment_msg_ru", "summary_en", "price", 5}}},
       {"fields[summary][en]", "fields[payment_msg][ru]"}},
      {{{"find", "Steam"}, {"replace", "Epic"}, {"fields", Json::array()}},
       {"fields[summary][ru]", "fields[summary][en]", "fields[payment_msg][ru]"}},
      {{{"find", ""}, {"replace", "Epic"}}, {}},
      {{{"find", "Steam"}, {"replace", "Steam"}, {"ignore_case", false}}, {}},  // replaced by itself: nothing differs
      {{{"find", "Steam"}, {"replace", "Steam"}}, {"fields[payment_msg][ru]"}},   // "STEAM" becomes "Steam"
      {{{"find", "Origin"}, {"replace", "Epic"}}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(fields_of(lot_changes(values(), c.job)), c.want) << c.job.dump();
}

// A text of 2506 characters must come back whole on both sides, with nothing shortened for
// display.
TEST(LotChanges, WholeTextsBeforeAndAfter) {
  funpay::FormValues v;
  std::string desc = std::string(2500, 'x') + " Steam";
  v.set("fields[desc][ru]", desc);
  auto ch = lot_changes(v, {{"find", "STEAM"}, {"replace", "Epic"}});
  // Stops the test when nothing was found, since ch[0] would then read past the end.
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].before, desc);
  EXPECT_EQ(ch[0].after, std::string(2500, 'x') + " Epic");
}
