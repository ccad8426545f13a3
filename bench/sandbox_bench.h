// What the benchmarks that run a Combine against a zf-sandbox process share: the process's RSS and CPU, the sandbox's
// control API, and a throw-away data directory with its key box.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/json.h"
#include "store/secrets.h"

namespace zf::bench {

inline double rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// A POST to the sandbox's control API; throws unless it answers 200 with JSON.
inline Json post(http::Client& c, const std::string& url, const Json& body) {
  auto r = c.send(http::ClientRequest::json("POST", url, body));
  auto j = json::parse(r.body);
  if (r.status != 200 || !j) throw std::runtime_error("control: " + std::to_string(r.status) + " " + r.body);
  return *j;
}

// The sandbox's request log after seq `since`: {items, last}.
inline Json request_log(http::Client& c, const std::string& base, int64_t since) {
  return json::parse(c.send(http::ClientRequest::get(base + "/_control/log?since=" + std::to_string(since))).body)
      .value_or(Json::object());
}

// A game with n categories in the sandbox, nodes 7000, 7001, …; their node ids.
inline std::vector<std::string> add_categories(http::Client& c, const std::string& base, int n) {
  post(c, base + "/_control/games", {{"id", "700"}, {"name", "Bench Game"}});
  std::vector<std::string> nodes;
  for (int i = 0; i < n; ++i) {
    nodes.push_back(std::to_string(7000 + i));
    post(c, base + "/_control/categories",
         {{"node_id", nodes.back()}, {"game_id", "700"}, {"title", "Категория " + std::to_string(i)}});
  }
  return nodes;
}

// A fresh data directory for the program's files, named after the benchmark and the process.
inline std::filesystem::path data_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("zf-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("ZF_DATA_DIR", dir.c_str(), 1);
  secrets::set_box(platform::make_secret_box(dir / "master.key", false));
  return dir;
}

}  // namespace zf::bench
