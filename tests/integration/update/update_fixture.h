// The updater against the sandbox's hub over real HTTP on loopback: archives built here with libzip, events and
// journal lines recorded, a throw-away data folder per test.
#pragma once
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"
#include "tests/unit/store/tmpdir.h"
#include "update/updater.h"

namespace zf::testing {

namespace fs = std::filesystem;

inline constexpr uint64_t MiB = 1 << 20;
inline constexpr const char* EXE = "zelvar-funpay";

struct ZipEntry {
  std::string name;
  std::string data;  // a link's target for kind "link"
  std::string kind = "file";  // "file", "dir", "link"
  uint32_t mode = 0644;
};

// A zip archive of the entries (stored, not compressed: test archives are mostly random padding).
inline std::string make_zip(const std::vector<ZipEntry>& entries, const fs::path& scratch) {
  fs::path file = scratch / ("zip-" + ids::random_hex(8) + ".zip");
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (auto& e : entries) {
    zip_int64_t idx = -1;
    if (e.kind == "dir") {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx >= 0) zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    }
    if (idx < 0) throw std::runtime_error("zip add " + e.name);
    // The Unix file types of the zip's external attributes, the same numbers on every host.
    constexpr uint32_t UNIX_LINK = 0120000, UNIX_DIR = 0040000, UNIX_FILE = 0100000;
    uint32_t type = e.kind == "link" ? UNIX_LINK : e.kind == "dir" ? UNIX_DIR : UNIX_FILE;
    zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (type | e.mode) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string out = files::read(file).value();
  fs::remove(file);
  return out;
}

// Random bytes that make an archive big enough to pass the size bounds.
inline ZipEntry padding(const std::string& name) { return {name, ids::random_bytes(size_t(5.5 * MiB))}; }

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline std::string read_file(const fs::path& p) { return files::read(p).value_or("<missing>"); }

// Polls cond every 20 ms until it holds or the time is up.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct UpdateFixture : ::testing::Test {
  TmpDir dir;
  sandbox::HubSim hub_sim;
  sandbox::Sandbox sb;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<double> waits;

  void SetUp() override {
    sb.mount([this](http::Router& r) { hub_sim.mount(r); });
    sb.start();
  }
  void TearDown() override { sb.stop(); }

  std::string archive_url() const { return sb.base() + sandbox::HubSim::ARCHIVE_PATH; }
  fs::path data_dir() const { return dir.path / "data"; }
  fs::path install_dir() const { return dir.path / "inst"; }
  fs::path work() const { return data_dir() / "update"; }

  update::UpdaterOptions fast_options() {
    update::UpdaterOptions o;
    o.wait_scale = 0.001;
    o.on_wait = [this](double s) {
      std::lock_guard lk(mu);
      waits.push_back(s);
    };
    o.script_timing = {"0.1", "0.1"};
    return o;
  }
  update::Updater::EventFn recorder() {
    return [this](const std::string& kind, const Json& data) {
      std::lock_guard lk(mu);
      events.emplace_back(kind, data);
    };
  }
  std::unique_ptr<update::Updater> make_updater(update::UpdaterOptions o) {
    return std::make_unique<update::Updater>("2.1.0", data_dir(), install_dir() / EXE, recorder(), std::move(o));
  }
  // Texts of the events of that kind, in order.
  std::vector<std::string> texts(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [k, d] : events)
      if (k == kind) out.push_back(json::str(d, "text"));
    return out;
  }
};

}  // namespace zf::testing
