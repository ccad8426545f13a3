// The Combine's side for the seller's own work from the interface: products and their hosted files, the hub's
// fulfilment lists, the pending queue worked off by hand, and pictures replaced on disk.
#include <algorithm>

#include "base/hub_error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/codes.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "funpay/session.h"
#include "hub/hub_client.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {
namespace {

size_t _stock_size(const std::optional<Json>& product) {
  if (!product || !product->is_object()) return 0;
  auto it = product->find("stock");
  return it != product->end() && it->is_array() ? it->size() : 0;
}

Json _member(const Json& j, const char* key) { return j.is_object() && j.contains(key) ? j[key] : Json(nullptr); }

std::optional<int64_t> _int(const Json& v) {
  return v.is_number_integer() ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
}

std::optional<int64_t> _asset_id(const std::optional<Json>& product) {
  return product ? _int(_member(*product, "asset_id")) : std::nullopt;
}

}  // namespace

Json Combine::save_product(const Json& product, bool edit) {
  std::string id = json::str(product, "id");
  std::optional<Json> before = id.empty() ? std::nullopt : store_.local_product(id);
  Json saved = store_.save_local_product(product, edit);
  // Lots follow a stock product only when its stock ran out or came back, not at every edit of its lines.
  if (json::str(saved, "kind") == "stock" && (_stock_size(before) > 0) != (_stock_size(saved) > 0))
    stock_changed(json::str(saved, "id"));
  return saved;
}

void Combine::remove_product(const std::string& pid) {
  auto before = store_.local_product(pid);
  store_.remove_local_product(pid);
  auto asset = _asset_id(before);
  if (!asset || !hub_) return;
  try {
    hub_->delete_asset(*asset);
  } catch (const std::exception& e) {
    // The product is gone either way; the file stays on the hub until the seller removes it there.
    log::get("zf.engine")->warn("Файл {} товара {} не удалён на хабе: {}", *asset, pid, e.what());
  }
}

Json Combine::attach_file(const std::string& pid, std::string_view name, std::string_view data,
                          std::string_view content_type) {
  if (!store_.local_product(pid)) throw HubError("no_product", "Товар не найден", 404);
  if (!hub_) throw HubError("offline", "хаб недоступен");
  Json answer = hub_->upload_view(name, data, content_type);
  Json asset = answer.is_object() && answer.contains("asset") ? answer["asset"] : answer;
  auto current = store_.local_product(pid);
  if (!current) {
    // Removed while the file travelled: the new file has no product to belong to.
    try {
      if (auto id = _int(_member(asset, "id"))) hub_->delete_asset(*id);
    } catch (const std::exception&) {
    }
    throw HubError("no_product", "Товар не найден", 404);
  }
  auto old = _asset_id(current);
  Json product = *current;
  product["asset_id"] = _member(asset, "id");
  product["asset_name"] = asset.is_object() && asset.contains("name") ? asset["name"] : Json(std::string(name));
  product["kind"] = "file";
  Json saved = save_product(product);
  if (old && _int(_member(asset, "id")) != old) {
    try {
      hub_->delete_asset(*old);
    } catch (const std::exception& e) {
      log::get("zf.engine")->warn("Старый файл {} товара {} не удалён на хабе: {}", *old, pid, e.what());
    }
  }
  return {{"product", saved}, {"asset", asset}};
}

Json Combine::hub_assets() {
  if (!hub_) throw HubError("offline", "хаб недоступен");
  return hub_->assets();
}

Json Combine::hub_recent() {
  if (!hub_) throw HubError("offline", "хаб недоступен");
  return hub_->recent();
}

Json Combine::hub_reissue(int64_t fulfillment_id) {
  if (!hub_) throw HubError("offline", "хаб недоступен");
  return hub_->reissue(fulfillment_id);
}

bool Combine::dismiss_pending(const std::string& order_id) {
  if (!pending_->take(order_id)) return false;
  events_.publish(Event::line("info", order_id.starts_with("chat:")
                                          ? std::string("Вопрос убран из «ждут вас» вручную")
                                          : "Заказ " + order_id + " убран из «ждут вас» вручную"));
  return true;
}

Json Combine::pictures() const {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, uintmax_t>> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(paths::images_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st;
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;  // links may point anywhere: never listed
    std::string name = utf8::of_path(it->path().filename());
    if (!picture_name_ok(name)) continue;  // a name no picture can be asked for by
    found.emplace_back(std::move(name), it->file_size(st));
  }
  std::sort(found.begin(), found.end());
  Json items = Json::array();
  for (auto& [name, size] : found) items.push_back({{"name", name}, {"size", size}});
  return items;
}

bool Combine::picture_name_ok(const std::string& name) { return files::child(paths::images_dir(), name).has_value(); }

std::optional<std::string> Combine::product_secret_error(const Json& product) { return codes::secret_error(product); }

Json Combine::public_product(const Json& product) { return Store::public_product(product); }

std::string Combine::key_problem(std::string_view golden_key) { return funpay::key_problem(golden_key); }

std::string Combine::proxy_problem(std::string_view proxy) { return funpay::proxy_problem(proxy); }

void Combine::save_picture(const std::string& name, std::string_view data) {
  auto path = files::child(paths::images_dir(), name);
  if (!path) throw std::invalid_argument("имя картинки с путём");
  std::filesystem::create_directories(paths::images_dir());
  // Written beside and renamed over: a link of that name is replaced, never written through.
  files::atomic_write(*path, data);
  for (auto& w : workers()) {
    std::string key = "photo_ids:" + w->aid();
    Json known = state_.get(key);
    if (!known.is_object() || !known.contains(name)) continue;
    known.erase(name);
    state_.set(key, std::move(known));
  }
}

void Combine::remove_picture(const std::string& name) {
  std::error_code ec;
  if (auto path = files::child(paths::images_dir(), name)) std::filesystem::remove(*path, ec);
}

std::vector<std::filesystem::path> Combine::reveal_roots() const { return {paths::data_dir(), paths::backup_dir()}; }

}  // namespace zf
