// FunPaySession: the one road to the marketplace for an account. Logged in by the golden_key cookie alone, it looks
// like a desktop browser, spaces its request starts with a randomised pause shared by every thread that uses it,
// goes through the account's proxy, and turns every failure into the error family of funpay/errors.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "funpay/errors.h"
#include "funpay/parse.h"

namespace zf::http {
class Client;
}  // namespace zf::http

namespace zf::funpay {

inline constexpr std::string_view BASE = "https://funpay.com";
inline constexpr double MIN_GAP = 0.5;                             // seconds between request starts, at least
inline constexpr std::pair<double, double> JITTER = {0.1, 0.6};  // random addition to the gap
inline constexpr std::string_view UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0.0.0 "
    "Safari/537.36";
inline constexpr double CONNECT_TIMEOUT = 10;
inline constexpr double REQUEST_TIMEOUT = 25;

// The marketplace origin: ZF_FUNPAY from the environment (so the program can be pointed at the sandbox), else BASE;
// trailing "/" removed.
std::string default_base();

// Why a key or a proxy URL cannot make a session, in the seller's words; empty when it can. Checked where the seller
// enters them, so that a bad one is refused there rather than found when the account starts.
std::string key_problem(std::string_view golden_key);
std::string proxy_problem(std::string_view proxy);

// Form fields in order; a key may repeat (node_ids[] once per id).
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct FilePart {
  std::string field;  // form field name
  std::string filename;
  std::string data;
  std::string content_type;
};

// Production uses the defaults unchanged; only tests shrink pacing or time-outs.
struct SessionOptions {
  std::string base;   // empty: default_base()
  std::string proxy;  // http://, https://, socks5://, socks5h://, optionally with login:password@; empty = direct
  double min_gap = MIN_GAP;
  std::pair<double, double> jitter = JITTER;
  double connect_timeout = CONNECT_TIMEOUT;
  double timeout = REQUEST_TIMEOUT;
};

// Thread-safe: any number of threads may use one session at once; their request starts take turns.
class FunPaySession {
 public:
  // Throws FunPayError for a proxy URL of another scheme and SessionExpired for a key that cannot travel in a
  // cookie; neither message contains the key or the proxy URL.
  explicit FunPaySession(std::string_view golden_key, SessionOptions options = {});
  ~FunPaySession();
  FunPaySession(const FunPaySession&) = delete;
  FunPaySession& operator=(const FunPaySession&) = delete;

  // Releases the HTTP client and its connections; later requests raise NetworkError. Idempotent.
  void close();

  // Paths begin with "/" and may carry a query; they are appended to base unchanged.
  std::string get(std::string_view path);
  std::string post_form(std::string_view path, const FormFields& fields);
  Json post_json(std::string_view path, const Json& body);
  std::string post_multipart(std::string_view path, const std::vector<FilePart>& files,
                             const FormFields& fields = {});

  // GET "/": reads the app data, sets user_id and csrf. SessionExpired "страница без userId" when not logged in.
  parse::AppData bootstrap();
  // Eight random characters of [a-z0-9]: asks the runner for an object's current data.
  static std::string tag();
  // The event endpoint: objects as sent, request or nullopt ("false"). Returns the reply object.
  Json runner(const Json& objects, const std::optional<Json>& request = std::nullopt);
  parse::RaiseResult raise_lots(std::string_view game_id, std::string_view node_id,
                                const std::vector<std::string>& node_ids = {});

  const std::string& base() const { return base_; }
  bool has_proxy() const { return !proxy_.empty(); }
  int64_t user_id() const { return user_id_.load(); }
  std::string csrf() const;
  // Starts empty: the app data carries no user name.
  std::string username() const;
  double min_gap() const { return min_gap_; }
  std::pair<double, double> jitter() const { return jitter_; }
  // The session's cookie (e.g. what the marketplace set), or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;

 private:
  struct Io;  // sending and classifying, kept out of this header with the HTTP client's types
  void _pace();
  std::shared_ptr<http::Client> _client() const;

  std::string base_;
  std::string proxy_;
  std::string host_;
  double min_gap_;
  std::pair<double, double> jitter_;

  mutable std::mutex client_mu_;
  std::shared_ptr<http::Client> client_;

  std::mutex pace_mu_;
  double last_start_ = 0;  // monotonic seconds of the last let-through request start; 0 = none yet
  std::mt19937_64 rng_;

  std::atomic<int64_t> user_id_{0};
  mutable std::mutex id_mu_;
  std::string csrf_;
  std::string username_;
};

}  // namespace zf::funpay
