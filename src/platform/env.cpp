#include "platform/env.h"

#include <atomic>

namespace zf::platform {
namespace fs = std::filesystem;
namespace {

std::atomic<Env*> g_env{nullptr};

}  // namespace

Env& env() {
  Env* e = g_env.load(std::memory_order_acquire);
  return e ? *e : os_env();
}

ScopedEnv::ScopedEnv(Env& e) : prev_(g_env.exchange(&e, std::memory_order_acq_rel)) {}
ScopedEnv::~ScopedEnv() { g_env.store(prev_, std::memory_order_release); }

FileFault Env::replace_file(const fs::path& path, std::string_view data, bool owner_only) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::unique_ptr<WritableFile> f;
  if (auto ec = new_writable_file(tmp, WriteMode::truncate, owner_only, &f)) return {ec, "cannot create", tmp};
  std::error_code ec = f->append(data);
  if (!ec) ec = f->sync();
  std::error_code closed = f->close();
  if (!ec) ec = closed;
  if (ec) {
    remove_file(tmp);
    return {ec, "cannot write", tmp};
  }
  if (owner_only) {
    // An older temporary file that survived a crash kept its rights through the truncating open.
    if (auto e2 = set_access(tmp, Access::owner_only)) {
      remove_file(tmp);
      return {e2, "cannot write", tmp};
    }
  }
  if (auto e2 = rename_file(tmp, path)) {
    remove_file(tmp);
    return {e2, "cannot replace", path};
  }
  // The new content is in place; a folder that cannot be synced only weakens durability across a power cut.
  sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return {};
}

std::error_code Env::append_file(const fs::path& path, std::string_view data) {
  std::unique_ptr<WritableFile> f;
  if (auto ec = new_writable_file(path, WriteMode::append, false, &f)) return ec;
  std::error_code ec = f->append(data);
  std::error_code closed = f->close();
  return ec ? ec : closed;
}

std::error_code Env::create_private_file(const fs::path& path) {
  std::unique_ptr<WritableFile> f;
  if (auto ec = new_writable_file(path, WriteMode::append, true, &f)) return ec;
  return f->close();
}

}  // namespace zf::platform
