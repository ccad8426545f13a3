// The seller's settings: one JSON object in memory, guarded by one reentrant lock, rewritten atomically at every change.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/unreadable.h"

namespace zf {

// A product save from the editor whose stock no longer is the stock the editor showed: a line was sold (or changed)
// meanwhile, and saving the editor's list would put it back on sale.
class StockMoved : public std::runtime_error {
 public:
  StockMoved() : std::runtime_error("Склад изменился — откройте товар заново") {}
};

class Store {
 public:
  // Keys written at first start, with their defaults.
  static const Json& defaults();
  // Defaults of keys that are read with a default but not written at first start.
  static const Json& quiet_defaults();
  static const Json& starter_autoreplies();

  explicit Store(std::filesystem::path file = {});

  // A file that is there but does not read is kept as "config.json.unreadable-<time>"; the defaults then live in memory
  // only, until the first change the seller makes.
  void load();
  // Rewrites the file; throws std::system_error when it cannot (the change stays in memory), also while a file that
  // did not read cannot be kept aside.
  void save();
  // For the start-up's journal: what became of a config.json that did not read at load; nullopt when it read.
  std::optional<std::string> load_problem() const;

  // Stored value; for an absent key the defaults' value, else def. A copy. `session_token` comes back opened (throws
  // secrets::KeyStoreUnavailable when the key is out of reach).
  Json get(std::string_view key, const Json& def = nullptr) const;
  void set(std::string_view key, Json value);
  void update(const Json& patch);
  // Read-modify-write of one value under the lock (the default's value when absent): fn changes it and returns true
  // to have it stored and saved, false to leave everything as it was. Returns what fn returned.
  bool change(std::string_view key, const std::function<bool(Json&)>& fn);

  int seed_autoreplies();
  // The settings as the interface may see them: no key, proxy, TOTP secret, mailbox password or hub token.
  Json public_view() const;

  Json accounts() const;
  // The opened key and proxy; empty when not set or sealed under another key. Throw secrets::KeyStoreUnavailable while
  // the key store is out of reach: a worker must not start then, least of all without its proxy.
  std::string account_key(std::string_view aid) const;
  std::string account_proxy(std::string_view aid) const;
  Json add_account(std::string_view name, std::string_view golden_key);
  void update_account(std::string_view aid, const Json& patch);
  void remove_account(std::string_view aid);

  Json local_products() const;
  std::optional<Json> local_product(std::string_view pid) const;
  // Normalises, seals secrets, moves the product to the end, saves. Throws std::invalid_argument on a non-numeric
  // number field before anything changes.
  //
  // An edit (the interface's editor) is based on an earlier look at the product: without a `stock` member the stored
  // stock stays; with one, its `stock_rev` must still be the stored stock's revision, else StockMoved and nothing
  // changes. A product not stored yet takes the edit's stock as it is.
  Json save_local_product(const Json& product, bool edit = false);
  // Takes the first stock line under the lock; nullopt (and no save) when the product or its stock is missing.
  std::optional<std::string> pop_stock(std::string_view pid);
  // Removes issued lines from a product's stock in one save (each line's first occurrence). With only_if_size, nothing
  // changes unless the stock still holds exactly that many lines: an issue recorded before a crash is finished only
  // when its lines were never taken. Returns the lines left, or nullopt when the product is gone.
  std::optional<size_t> take_stock(std::string_view pid, const std::vector<std::string>& lines,
                                   std::optional<size_t> only_if_size = std::nullopt);
  void remove_local_product(std::string_view pid);

  // Grows by one at every save; starts at 0 at every start.
  uint64_t rev() const { return rev_.load(); }
  const std::filesystem::path& file() const { return file_; }

  // The record normalisation of a local product (without sealing), exposed for importers and tests.
  static Json normalize_product(const Json& product);
  // Stock lines a product keeps at most.
  static constexpr size_t STOCK_MAX = 5000;
  // A short fingerprint of a stock list: equal lists give equal revisions, so an editor's save can tell whether the
  // stock it showed is still the stored one.
  static std::string stock_rev(const Json& stock);
  // A product as the interface may see it: its secrets replaced by whether they are set, and its stock revision.
  static Json public_product(Json product);
  // Host and port of a proxy URL, without login and password; empty when it has no recognisable host.
  static std::string proxy_host(std::string_view url);
  // A product with its secrets sealed (whatever its kind: a seller may switch the kind after typing one): a TOTP
  // secret or mailbox password given in the clear is sealed, an empty one keeps the previously stored value, an
  // already sealed one stays as it is.
  static Json protect_cfg(Json product, const Json* previous);

 private:
  std::filesystem::path file_;
  mutable std::recursive_mutex mu_;
  Json data_;
  UnreadableFile unreadable_;
  std::atomic<uint64_t> rev_{0};
};

}  // namespace zf
