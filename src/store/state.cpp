/*
 * Keeps named JSON values in memory together with their order and ready-made text, and rewrites
 * the whole file after a change. The constructor fills the entries without writing; later changes
 * go through _put and then _write, which take no lock themselves and rely on the caller holding
 * mu_.
 */
#include "store/state.h"

#include "base/files.h"
#include "store/paths.h"

namespace zf {

State::State(std::filesystem::path file) : file_(file.empty() ? paths::state_file() : std::move(file)) {
  auto text = files::read(file_);
  auto parsed = text ? json::parse(*text) : std::nullopt;
  bool ok = parsed && parsed->is_object();
  if (ok)
    for (auto& [k, v] : parsed->items()) _put(k, v);
  unreadable_.check(file_, ok, "состояние начато заново: база истории заказов снимается у каждого аккаунта снова");
}

std::optional<std::string> State::load_problem() const {
  std::lock_guard lk(mu_);
  return unreadable_.note();
}

Json State::get(std::string_view key, const Json& def) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(key));
  return it == entries_.end() ? def : it->second.value;
}

bool State::has(std::string_view key) const {
  std::lock_guard lk(mu_);
  return entries_.count(std::string(key)) > 0;
}

uint64_t State::version(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(key));
  return it == entries_.end() ? 0 : it->second.version;
}

void State::set(std::string_view key, Json value) {
  std::lock_guard lk(mu_);
  _put(std::string(key), std::move(value));
  _write();
}

// One write covers the whole map; anything but an object is ignored and causes no write.
void State::update(const Json& values) {
  if (!values.is_object()) return;
  std::lock_guard lk(mu_);
  for (auto& [k, v] : values.items()) _put(k, v);
  _write();
}

Json State::snapshot() const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  for (auto& k : order_) out[k] = entries_.at(k).value;
  return out;
}

// A key written again keeps its place in order_. Versions come from one counter shared by the
// keys: writing a, b, a leaves b at 2 and a at 3.
void State::_put(const std::string& key, Json value) {
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) order_.push_back(key);
  it->second.text = json::dump(value);
  it->second.value = std::move(value);
  it->second.version = ++versions_;
}

void State::_write() {
  // Only a reservation: the 8 covers quotes, colon, comma and some escapes. Key ab with text 1
  // reserves 13 bytes for 8 written.
  size_t total = 2;
  for (auto& k : order_) total += k.size() + entries_[k].text.size() + 8;
  std::string out;
  out.reserve(total);
  out += '{';
  bool first = true;
  for (auto& k : order_) {
    if (!first) out += ',';
    first = false;
    out += json::dump(Json(k));
    out += ':';
    out += entries_[k].text;
  }
  out += '}';
  try {
    // Must come before the write: if it throws, the file on disk is left untouched.
    unreadable_.before_write();
    files::atomic_write(file_, out, /*private_mode=*/true);
  } catch (const std::exception&) {
    // Disk full or locked, or a file that did not read cannot be kept aside yet: memory keeps the change and the next
    // successful write stores everything.
  }
}

}  // namespace zf
