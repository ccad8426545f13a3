/*
 * Forwards AI requests to the hub client, answering null without one, and limits how often a
 * notice is due.
 */
#include "engine/assistant.h"

#include "hub/hub_client.h"

namespace zf {

Json HubAssistant::ai_reply(const Json& payload) {
  if (!hub_) return nullptr;
  return hub_->ai_reply(payload);
}

Json HubAssistant::ai_review(const Json& payload) {
  if (!hub_) return nullptr;
  return hub_->ai_review(payload);
}

bool HubAssistant::ai_paused(const std::string& code) const { return HubClient::ai_paused(code); }

// When threads race, one exchange wins; a loser gets the new time in prev and tests again.
bool HubAssistant::ai_notice_due(double now, double every) {
  double prev = warned_at_.load();
  while (now - prev > every)
    if (warned_at_.compare_exchange_weak(prev, now)) return true;
  return false;
}

}  // namespace zf
