// Reply latency end to end: a buyer's message appears in the sandbox, the worker finds it with the real poll
// interval and the real marketplace pacing, and its reply arrives there. Messages go to several chats in turn, a
// few seconds apart; the figures are the median and the worst of the delays.
// Every message costs about four paced requests (the poll, reading the chat, the reply, reading the chat again when the
// reply comes back), so with the real pacing one account keeps up with a new message every ~3.5 s; the default gap
// stays below that load, --gap 3 shows the queue building up.
//   bench_chat_latency [--messages 50] [--chats 10] [--gap 6]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/combine.h"
#include "engine/worker.h"
#include "platform/secret.h"
#include "sandbox/sandbox.h"
#include "store/journal.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int messages = 50, chats = 10;
  double gap = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--messages") messages = std::atoi(argv[i + 1]);
    else if (a == "--chats") chats = std::atoi(argv[i + 1]);
    else if (a == "--gap") gap = std::atof(argv[i + 1]);
  }
  fs::path dir = fs::temp_directory_path() / ("zf-bench-chat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("ZF_DATA_DIR", dir.c_str(), 1);
  secrets::set_box(platform::make_secret_box(dir / "keys" / "master.key", false));

  sandbox::Sandbox sb;
  sb.start();
  Json seller = sandbox::seed_demo(sb.market());
  int64_t uid = seller["user_id"].get<int64_t>();
  Store store(dir / "config.json");
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  store.add_account("Main", seller["golden_key"].get<std::string>());
  store.set("autoreplies", Json::array({{{"keywords", {"вопрос"}}, {"reply", "Ответ: $message_text"}, {"enabled", true}}}));
  store.set("notify", false);

  EngineOptions production;  // the real clock, poll interval and pacing
  auto combine = std::make_unique<Combine>(store, nullptr, journal, state, Notifier{}, sb.base(), production);
  combine->start();
  auto w = combine->workers().at(0);
  while (w->status() != "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(8));  // the first rounds' raises and checks are over

  int64_t log_before = sb.market().log_json(0)["last"].get<int64_t>();
  struct Sent {
    std::string node, text;
    double at = 0;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < messages; ++i) {
    std::string text = fmt::format("вопрос {}", i + 1);
    Json r = sb.market().buyer_message({{"seller", uid}, {"buyer", fmt::format("Bench{}", i % chats)}, {"text", text}});
    double at;
    {
      auto l = sb.market().lock();
      at = sb.market().chat(r["node"])->messages.back().at;
    }
    sent.push_back({r["node"], "Ответ: " + text, at});
    std::this_thread::sleep_for(std::chrono::duration<double>(gap));
  }
  std::vector<double> delays;
  for (int wait = 0; wait < 600 && delays.size() < sent.size(); ++wait) {
    delays.clear();
    auto l = sb.market().lock();
    for (auto& s : sent)
      for (auto& m : sb.market().chat(s.node)->messages)
        if (m.author == uid && m.text == s.text) delays.push_back(m.at - s.at);
    l.unlock();
    if (delays.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  combine.reset();
  int64_t requests = sb.market().log_json(0)["last"].get<int64_t>() - log_before;
  sb.stop();
  fs::remove_all(dir);

  std::sort(delays.begin(), delays.end());
  if (delays.empty()) {
    fmt::print("no replies arrived\n");
    return 1;
  }
  auto pct = [&](double p) { return delays[std::min(delays.size() - 1, static_cast<size_t>(p * (delays.size() - 1) + 0.5))]; };
  double pace_max = funpay::MIN_GAP + funpay::JITTER.second;
  fmt::print("replies {}/{} over {} chats, a message every {:g} s\n", delays.size(), sent.size(), chats, gap);
  fmt::print("latency s: median {:.2f}  p90 {:.2f}  worst {:.2f}  best {:.2f}\n", pct(0.5), pct(0.9), delays.back(),
             delays.front());
  fmt::print("marketplace requests: {} ({:.1f} per message, idle polls included)\n", requests, double(requests) / double(sent.size()));
  fmt::print("bound: poll interval 4..5.5 s + two pacing gaps (<= {:.1f} s) = {:.1f} s\n", 2 * pace_max,
             5.5 + 2 * pace_max);
  return delays.size() == sent.size() ? 0 : 1;
}
