#include "engine/directory.h"

#include "base/log.h"
#include "funpay/session.h"

namespace zf {

MarketDirectory::MarketDirectory(const EngineOptions& options, std::string funpay_base)
    : options_(options), base_(std::move(funpay_base)) {}

MarketDirectory::~MarketDirectory() = default;

std::optional<funpay::parse::CategoryMap> MarketDirectory::_cached(double now, bool& fresh) {
  std::lock_guard lk(mu_);
  // After a failure the next read waits: every caller asking again at once would hammer a refusing marketplace.
  fresh = (games_ && now - games_at_ < options_.GAMES_TTL) ||
          (games_failed_at_ > 0 && now - games_failed_at_ < options_.GAMES_RETRY);
  return games_;
}

std::optional<funpay::parse::CategoryMap> MarketDirectory::games_map() {
  bool fresh = false;
  auto previous = _cached(options_.clock->now(), fresh);
  if (fresh) return previous;
  // One read at a time; callers meanwhile make do with the previous map (each has its fallback).
  std::unique_lock fetch(fetch_mu_, std::try_to_lock);
  if (!fetch.owns_lock()) return previous;
  previous = _cached(options_.clock->now(), fresh);  // another read may have just ended
  if (fresh) return previous;
  // Without the map's lock: no marketplace request is ever made under it.
  try {
    if (!session_) {
      funpay::SessionOptions so = options_.session;
      so.base = base_;
      session_ = std::make_unique<funpay::FunPaySession>("", so);
    }
    auto map = funpay::parse::games(session_->get("/"), base_);
    std::lock_guard lk(mu_);
    games_ = map;
    games_at_ = options_.clock->now();
    games_failed_at_ = 0;
    return map;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Карта категорий не получена: {}", e.what());
    std::lock_guard lk(mu_);
    games_failed_at_ = options_.clock->now();
    return previous;
  }
}

}  // namespace zf
