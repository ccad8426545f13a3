// The marketplace error family. Every marketplace failure reaches the engine as one of three kinds that it must tell
// apart: SessionExpired (stop the account), Challenge (pause until the seller passes the check), NetworkError (back
// off and retry). FunPayError itself is a refusal of the marketplace that is none of those.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

namespace zf::funpay {

class FunPayError : public std::runtime_error {
 public:
  explicit FunPayError(const std::string& message) : std::runtime_error(message) {}
};

// The account's work cannot go on here: it stops (SessionExpired) or pauses (Challenge). Handlers that recover from
// every other failure let these pass to the worker loop.
class AccountHalt : public FunPayError {
 public:
  explicit AccountHalt(const std::string& message) : FunPayError(message) {}
};

// The key no longer logs in.
class SessionExpired : public AccountHalt {
 public:
  explicit SessionExpired(const std::string& message) : AccountHalt(message) {}
};

// An anti-bot check stands in the way: status 403/429/503, or an HTML page where JSON was expected (status 200).
class Challenge : public AccountHalt {
 public:
  Challenge(int status, std::string hint)
      : AccountHalt(hint.empty() ? "challenge " + std::to_string(status)
                                 : "challenge " + std::to_string(status) + " " + hint),
        status_(status),
        hint_(std::move(hint)) {}
  int status() const { return status_; }
  const std::string& hint() const { return hint_; }

 private:
  int status_;
  std::string hint_;
};

// A transient failure: time-out, broken connection, an unexpected HTTP status. kind() is the transport failure kind
// ("timeout", "connect", "reset", "proxy", "tls", "dns", "protocol", ...) or "http" for a status; empty otherwise.
class NetworkError : public FunPayError {
 public:
  explicit NetworkError(const std::string& message, std::string kind = {})
      : FunPayError(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace zf::funpay
