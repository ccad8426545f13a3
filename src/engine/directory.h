// The marketplace as a whole: its address and its category map, read anonymously from the main page and cached
// (GAMES_TTL; after a failure the next read waits GAMES_RETRY). Any thread.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/options.h"
#include "engine/ports.h"
#include "funpay/parse.h"

namespace zf {

class MarketDirectory final : public Directory {
 public:
  MarketDirectory(const EngineOptions& options, std::string funpay_base);
  ~MarketDirectory() override;

  std::optional<funpay::parse::CategoryMap> games_map() override;
  std::string funpay_base() const override { return base_; }

 private:
  std::optional<funpay::parse::CategoryMap> _cached(double now, bool& fresh);

  const EngineOptions& options_;
  const std::string base_;
  std::mutex mu_;  // the map and its times
  std::optional<funpay::parse::CategoryMap> games_;
  double games_at_ = 0, games_failed_at_ = 0;
  std::mutex fetch_mu_;  // one category-map read at a time
  std::unique_ptr<funpay::FunPaySession> session_;  // the anonymous one, paced across reads; under the above
};

}  // namespace zf
