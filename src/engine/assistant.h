// The AI answers of the hub: replies to buyers and to reviews. Without a hub there is no AI: answers are null.
// Any thread.
#pragma once
#include <atomic>
#include <string>

#include "base/json.h"
#include "engine/ports.h"

namespace zf {

class HubClient;

class HubAssistant final : public Assistant {
 public:
  explicit HubAssistant(HubClient* hub) : hub_(hub) {}

  Json ai_reply(const Json& payload) override;
  Json ai_review(const Json& payload) override;
  bool ai_paused(const std::string& code) const override;
  bool ai_notice_due(double now, double every) override;

 private:
  HubClient* hub_;
  std::atomic<double> warned_at_{0};
};

}  // namespace zf
