// The buyer questionnaire: questions a product needs answered before delivery, asked one by one in the order's chat.
// Free-form answers are read by parse_answer; a rejected answer is asked again, and a buyer who does not cooperate
// is handed over to the seller with what was collected so far.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zf {

class AccountWorker;
class Combine;

inline constexpr int QUESTION_RETRIES = 2;
inline const char* const SKIP_WORDS[] = {"пропустить", "skip", "-"};

// The answer value of a field, or nullopt when the answer is rejected.
std::optional<Json> parse_answer(const Json& field, std::string_view text);
// The question message of a field; `retry` prefixes "Не понял ответ. ".
std::string question_text(const Json& field, bool retry = false);
// The Russian plural form for a count.
std::string _plural(long long n, std::string_view one, std::string_view few, std::string_view many);

// The running questionnaires of one worker, by chat. Started, answered and failed on the worker's thread; `nodes`
// and `count` may be read from any thread.
class Questionnaires {
 public:
  struct Running {
    Json order, product;
    std::vector<Json> fields;
    size_t i = 0;
    Json answers = Json::object();
    int retries = 0;
    uint64_t seq = 0;  // start order
  };

  explicit Questionnaires(AccountWorker& worker);

  void _questionnaire_start(const Json& order, const Json& product);
  // True when the chat has a running questionnaire (the message was taken as its answer).
  bool _questionnaire_answer(const std::string& node, const std::string& text);
  void _questionnaire_fail(const std::string& node, const Running& q, const std::string& reason);

  std::vector<std::string> nodes() const;
  size_t count() const;

 private:
  AccountWorker& w_;
  Combine& c_;
  mutable std::mutex mu_;
  std::map<std::string, Running> running_;
  uint64_t seq_ = 0;
};

}  // namespace zf
