// Fresh stores in a folder of their own and a Combine over them without marketplace or hub: the seller tools work
// on the settings through it.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "engine/combine.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"
#include "tests/integration/engine/fast.h"
#include "tests/unit/store/tmpdir.h"

namespace zf::testing {

struct ToolsFixture : ::testing::Test {
  TmpDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<State> state;
  std::unique_ptr<Combine> combine;

  void SetUp() override {
    ::setenv("ZF_DATA_DIR", (dir / "data").string().c_str(), 1);
    std::filesystem::create_directories(dir / "data");
    store = std::make_unique<Store>(dir / "data" / "config.json");
    journal = std::make_unique<Journal>(dir / "data" / "journal.jsonl");
    state = std::make_unique<State>(dir / "data" / "state.json");
    combine = std::make_unique<Combine>(*store, nullptr, *journal, *state, Notifier{}, "", fast_options());
  }
  void TearDown() override { combine.reset(); }

  std::vector<std::string> journal_texts(const std::string& kind) {
    std::vector<std::string> out;
    for (auto& e : journal->recent(2000))
      if (json::str(e, "kind") == kind) out.push_back(json::str(e, "text"));
    return out;
  }
};

}  // namespace zf::testing
