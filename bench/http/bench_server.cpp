// The HTTP server on loopback: requests per second on one keep-alive connection (loop and worker handlers), what a
// held long poll costs (threads, memory), and one sandbox runner poll as the program sends it every few seconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/forms.h"
#include "base/http/server.h"
#include "sandbox/sandbox.h"

using namespace zf;
using namespace std::chrono_literals;

namespace {

// Drives the server with plain blocking sockets, which keeps the client's share of the measured
// time small. Two benchmarks open one connection and repeat a prepared request on it, waiting for
// the full answer before sending again. The held-poll one sends its requests without reading
// answers, waits until the handlers have counted every poll, and compares process figures from
// /proc with those taken before.
int _connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole answer (Content-Length framing); false on a broken connection.
bool _roundtrip(int fd, const std::string& req, std::string& buf) {
  // A short send counts as a broken connection. MSG_NOSIGNAL turns a closed peer into an error
  // return instead of a SIGPIPE that would end the process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  // Nothing is carried over between calls; this holds because only one request is in flight at a
  // time.
  buf.clear();
  char tmp[16384];
  // npos means the end of the headers has not been seen yet, so the total length is unknown.
  size_t need = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, n);
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      // A match beyond the headers belongs to the body and is ignored; without the header the body
      // counts as empty. The 16 skips "Content-Length: ", and stoul stops at the line's end.
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(buf.substr(cl + 16));
      // With the blank line found at 80 and a length of 25, the answer is complete at 80 + 4 + 25
      // = 109 bytes.
      need = end + 4 + len;
    }
    if (buf.size() >= need) return true;
  }
}

// The key includes its colon. For "VmRSS:" a line ending in "5120 kB" gives 5120, as stol skips
// the blanks and stops before the unit; for "Threads:" the result is a plain count. A missing key
// gives 0.
long _status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void BM_KeepAlive(benchmark::State& state) {
  bool worker = state.range(0) == 1;
  http::Router r;
  // Both runs serve the same small answer, so their difference is the cost of where the handler
  // runs.
  r.get("/ping", [](http::Request&) { return http::Response::json({{"ok", true}, {"version", "2.1.0"}}); },
        {.run = worker ? http::Run::worker : http::Run::loop});
  http::Server s(r);
  uint16_t port = s.start();
  int fd = _connect(port);
  std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf;
  for (auto _ : state)
    if (!_roundtrip(fd, req, buf)) state.SkipWithError("connection broken");
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(worker ? "worker handler" : "loop handler");
}
BENCHMARK(BM_KeepAlive)->Arg(0)->Arg(1)->UseRealTime();

// N long polls held at once: they cost sockets, timers and coroutine frames, no threads.
void BM_HeldPolls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Declared before the server, so it outlives the handlers that hold a reference to it.
    std::atomic<int> held{0};
    http::Router r;
    r.get("/events", [&held](http::Request&) {
      http::Poll p;
      p.interval = 500ms;
      p.checks = 50;
      bool counted = false;
      // The flag lives in this poll's own copy of the lambda, so repeated checks add the poll to
      // the total only once. Returning nullopt keeps it open.
      p.check = [&held, counted]() mutable -> std::optional<http::Response> {
        if (!counted) ++held, counted = true;
        return std::nullopt;
      };
      p.timeout = [] { return http::Response::json({{"items", Json::array()}}); };
      return p;
    });
    http::Server s(r);
    uint16_t port = s.start();
    // Taken once the server is running, so its own threads and start-up memory are not charged to
    // the polls.
    long threads_before = _status_kb("Threads:");
    long rss_before = _status_kb("VmRSS:");
    std::vector<int> fds;
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = _connect(port);
      // If no more sockets can be opened, the run goes on with those it has; the wait below
      // compares with the opened count, not with n.
      if (fd < 0) break;
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    while (held.load() < static_cast<int>(fds.size())) std::this_thread::sleep_for(1ms);
    state.counters["held"] = held.load();
    state.counters["extra_threads"] = _status_kb("Threads:") - threads_before;
    // Growth of 400 kB over 100 polls gives 4. The max avoids dividing by zero when nothing
    // connected.
    state.counters["rss_kb_per_poll"] = static_cast<double>(_status_kb("VmRSS:") - rss_before) / std::max(1, held.load());
    for (int fd : fds) ::close(fd);
    s.stop();
  }
}
// One iteration, because a second would reuse memory freed by the first and show less growth.
BENCHMARK(BM_HeldPolls)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's regular event poll: counters, bookmarks and five chats, nothing changed since the tags sent.
void BM_SandboxRunnerPoll(benchmark::State& state) {
  sandbox::Sandbox sb;
  uint16_t port = sb.start();
  Json acc = sb.market().add_account({{"name", "Seller"}});
  int64_t uid = acc["user_id"];
  Json objects = Json::array({{{"type", "orders_counters"}, {"id", std::to_string(uid)}, {"tag", "aaaaaaaa"}, {"data", false}},
                              {{"type", "chat_bookmarks"}, {"id", std::to_string(uid)}, {"tag", "aaaaaaaa"}, {"data", false}}});
  // Each buyer name is new, and the node returned for its message is what the poll asks about.
  for (int i = 0; i < 5; ++i) {
    Json m = sb.market().buyer_message({{"seller", uid}, {"buyer", "B" + std::to_string(i)}, {"text", "Здравствуйте!"}});
    objects.push_back({{"type", "chat_node"}, {"id", m["node"]}, {"tag", "aaaaaaaa"}, {"data", false}});
  }
  int fd = _connect(port);
  std::string buf;
  auto request = [&](const Json& objs) {
    // The JSON must be encoded, as its quotes and any & would break the form body. The token and
    // the cookie come from the same account.
    std::string body = "objects=" + http::url_encode(zf::json::dump(objs)) + "&request=false&csrf_token=" +
                       acc["csrf"].get<std::string>();
    return "POST /runner/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: golden_key=" + acc["golden_key"].get<std::string>() +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // One poll with fresh tags learns the current ones; the measured polls send them back.
  _roundtrip(fd, request(objects), buf);
  auto reply = zf::json::parse(buf.substr(buf.find("\r\n\r\n") + 4));
  // The first list is replaced only when the answer parses; otherwise the measured polls repeat
  // it.
  if (reply) objects = Json::array();
  if (reply)
    for (auto o : (*reply)["objects"]) {
      // Only the tag is needed back, so the returned payload is dropped and the request stays
      // small.
      o["data"] = false;
      objects.push_back(o);
    }
  // Built once, outside the timed loop, so encoding is not measured.
  std::string req = request(objects);
  for (auto _ : state)
    if (!_roundtrip(fd, req, buf)) state.SkipWithError("connection broken");
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SandboxRunnerPoll)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
