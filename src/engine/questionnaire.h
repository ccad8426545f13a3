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

#include <functional>

#include "base/json.h"
#include "engine/ports.h"

namespace zf {

inline constexpr int QUESTION_RETRIES = 2;
inline const char* const SKIP_WORDS[] = {"пропустить", "skip", "-"};

// The answer value of a field, or nullopt when the answer is rejected.
std::optional<Json> parse_answer(const Json& field, std::string_view text);
// The question message of a field; `retry` prefixes "Не понял ответ. ".
std::string question_text(const Json& field, bool retry = false);
// The Russian plural form for a count.
std::string _plural(long long n, std::string_view one, std::string_view few, std::string_view many);

// The running questionnaires of one account, by chat. Started, answered and failed on the worker's thread; `nodes`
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

  explicit Questionnaires(AccountContext& context);

  // Delivers an order once its answers are in (set by the worker before it starts).
  std::function<Json(const Json& order, const Json& product, const Json& answers, const std::string& node)> deliver;

  void start(const Json& order, const Json& product);
  // True when the chat has a running questionnaire (the message was taken as its answer).
  bool answer(const std::string& node, const std::string& text);

  std::vector<std::string> nodes() const;
  size_t count() const;

 private:
  void _fail(const std::string& node, const Running& q, const std::string& reason);

  AccountContext& x_;
  mutable std::mutex mu_;
  std::map<std::string, Running> running_;
  uint64_t seq_ = 0;
};

}  // namespace zf
