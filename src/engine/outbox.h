// The account's outbox: every chat text of the program leaves through send_rich — split into its parts at the message
// entities (pauses, pictures, several messages), each text retried once after a refusal. It counts what it sent so
// the chat side can tell the program's own messages from the seller's typing on the site. Any thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/ports.h"

namespace zf {

class Outbox {
 public:
  Outbox(std::string aid, Marketplace& market, const Settings& settings, Memory& state, const Catalogue& catalogue,
         AccountLog& log, Lifeline& life, const EngineOptions& options);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // An already rendered text split into its parts; true when at least one text or picture went out. A stop ends it.
  bool send_rich(const std::string& node, const std::string& text);
  // One plain message, retried once after a refusal; false when it did not go out.
  bool say(const std::string& node, const std::string& text);
  // As say, for the program's own phrases: nothing while the seller has them switched off.
  bool service(const std::string& node, const std::string& text);
  // Messages sent to the chat that have not come back in it yet.
  int64_t sent_n(const std::string& node) const;
  // Takes `own` messages of the seller seen in the chat; returns how many of them the program had sent.
  int64_t take_sent(const std::string& node, int64_t own);

 private:
  std::optional<int64_t> _photo_id(const std::string& ref);
  bool _send_image(const std::string& node, int64_t file_id);
  void _count_sent(const std::string& node, int64_t delta);

  const std::string aid_;
  Marketplace& market_;
  const Settings& settings_;
  Memory& state_;
  const Catalogue& catalogue_;
  AccountLog& log_;
  Lifeline& life_;
  const EngineOptions& options_;

  mutable std::mutex sent_mu_;
  std::map<std::string, int64_t> sent_n_;
  std::mutex photo_mu_;  // one upload of a picture at a time, so a name is uploaded once
};

}  // namespace zf
