// A small insertion-ordered map from text keys: records keep the page's order, a repeated key keeps
// its first position and takes the later value (as a Python dict does), lookups stay O(1).
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zf::funpay {

template <typename V>
class OrderedMap {
 public:
  using Item = std::pair<std::string, V>;

  void set(std::string key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Item>& items() const { return items_; }
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> index_;
};

using TextMap = OrderedMap<std::string>;

}  // namespace zf::funpay
