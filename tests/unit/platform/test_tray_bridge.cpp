// The menu page's seven actions as every desktop answers them.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/tray_bridge.h"

namespace zf::platform {
namespace {

// Records what the desktop side was asked to do: the callbacks append to calls, so a test can
// compare order as well as presence. The lambdas keep a pointer to this object, so it must stay
// alive and in place while they are in use.
struct Seen {
  std::vector<std::string> calls;  // callbacks and hides in order
  double fit_height = NAN;
  bool fit_result = true;
  TrayCallbacks callbacks() {
    TrayCallbacks cb;
    cb.open = [this] { calls.push_back("open"); };
    cb.go_to = [this](const std::string& v) { calls.push_back("goto:" + v); };
    cb.quit = [this] { calls.push_back("quit"); };
    // push_back returns nothing, so the comma operator records the call and then yields 7, the
    // number the raise case expects back as categories.
    cb.raise = [this] { return calls.push_back("raise"), 7; };
    cb.status = [this] { return calls.push_back("status"), Json{{"accounts", 2}}; };
    return cb;
  }
  Json answer(const Json& message) {
    TrayCallbacks cb = callbacks();
    TrayCall call = parse_tray_call(message);
    // Slow calls take a path that is handed neither the hide nor the fit function, so status and
    // raise leave no hide in calls.
    if (tray_call_is_slow(call.name)) return answer_slow_tray_call(call.name, cb);
    return answer_tray_call(call, cb, [this] { calls.push_back("hide"); }, [this](double h) {
      fit_height = h;
      return fit_result;
    });
  }
};

TEST(TrayBridge, EachActionCallsItsCallbackAndAnswers) {
  struct Case {
    const char* name;
    Json message;
    std::vector<std::string> calls;
    Json answer;
  };
  const Case cases[] = {
      {"status: the callback's record", {{"name", "tray_status"}, {"args", Json::array()}}, {"status"}, {{"accounts", 2}}},
      {"raise: the menu stays open", {{"name", "tray_raise"}}, {"raise"}, {{"ok", true}, {"categories", 7}}},
      {"open: hide first, then open", {{"name", "tray_open"}}, {"hide", "open"}, {{"ok", true}}},
      {"goto with a view", {{"name", "tray_goto"}, {"args", {"lots"}}}, {"hide", "goto:lots"}, {{"ok", true}}},
      {"goto without a view", {{"name", "tray_goto"}, {"args", {12}}}, {"hide", "goto:"}, {{"ok", true}}},
      {"quit: hide, then quit", {{"name", "tray_quit"}}, {"hide", "quit"}, {{"ok", true}}},
      {"close: only hide", {{"name", "tray_close"}}, {"hide"}, {{"ok", true}}},
      {"unknown name", {{"name", "tray_delete_everything"}}, {}, {{"ok", false}}},
      {"no name", {{"args", {1}}}, {}, {{"ok", false}}},
      {"not an object", Json::array({"tray_quit"}), {}, {{"ok", false}}},
      {"args not a list", {{"name", "tray_goto"}, {"args", "lots"}}, {"hide", "goto:"}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case: hides and callbacks left from earlier rows would break the
    // exact comparison of calls.
    Seen seen;
    EXPECT_EQ(seen.answer(c.message), c.answer);
    EXPECT_EQ(seen.calls, c.calls);
  }
}

TEST(TrayBridge, FitPassesTheHeightAndReportsTheWindowsAnswer) {
  Seen seen;
  // The parentheses around the braced Json keep the macro from splitting it at its comma.
  EXPECT_EQ(seen.answer({{"name", "tray_fit"}, {"args", {312.5}}}), (Json{{"ok", true}}));
  EXPECT_DOUBLE_EQ(seen.fit_height, 312.5);
  seen.fit_result = false;
  EXPECT_EQ(seen.answer({{"name", "tray_fit"}, {"args", {300}}}), (Json{{"ok", false}}));
  // No number: the window gets NaN, which it refuses.
  seen.answer({{"name", "tray_fit"}, {"args", {"tall"}}});
  // The height still held 300 from the call before, so NaN here can only come from the text
  // argument being passed on as NaN.
  EXPECT_TRUE(std::isnan(seen.fit_height));
  EXPECT_TRUE(seen.calls.empty()) << "fitting never hides the menu";
}

TEST(TrayBridge, AFailingSlowCallbackGivesAnEmptyAnswer) {
  TrayCallbacks cb;
  cb.status = []() -> Json { throw std::runtime_error("snapshot failed"); };
  cb.raise = []() -> int { throw std::runtime_error("no workers"); };
  // The exception does not leave the slow path: status falls back to an empty object and raise to
  // ok with a count of 0, the same answers as for absent callbacks below.
  EXPECT_EQ(answer_slow_tray_call("tray_status", cb), Json::object());
  EXPECT_EQ(answer_slow_tray_call("tray_raise", cb), (Json{{"ok", true}, {"categories", 0}}));
  // Absent callbacks are no failure.
  EXPECT_EQ(answer_slow_tray_call("tray_status", TrayCallbacks{}), Json::object());
  EXPECT_EQ(answer_slow_tray_call("tray_raise", TrayCallbacks{}), (Json{{"ok", true}, {"categories", 0}}));
}

}  // namespace
}  // namespace zf::platform
