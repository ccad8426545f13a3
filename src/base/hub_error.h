// HubError: the program's error for every failure that the interface shows with a code and an HTTP status — hub
// failures ("offline", "bad_response", "no_session", the hub's own codes, "http_<status>") and the engine's own
// conditions ("no_product", "stock_empty", "no_file", "account_down").
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"

namespace zf {

class HubError : public std::runtime_error {
 public:
  // status 0: no HTTP answer was received. extra: further members of the hub's error answer (an object).
  HubError(std::string code, std::string message, int status = 0, Json extra = Json::object())
      : std::runtime_error(message),
        code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        extra_(extra.is_object() ? std::move(extra) : Json::object()) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  const Json& extra() const { return extra_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  Json extra_;
};

}  // namespace zf
