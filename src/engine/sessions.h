// The ports between the account workers and the lot work. AccountSessions: the started accounts as lot work and the
// ledger reach them, an operation on an account's marketplace at a time (the Combine implements it over its roster of
// workers). LotWork: what a sale or a stock change sets off, run in the background (the lot adjustments implement it,
// the workers call it).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/ledger.h"
#include "engine/ports.h"

namespace zf {

// What an action by hand on an account paused on the anti-bot check is told: nothing leaves it until the seller
// resumes.
inline constexpr const char* PAUSED_MESSAGE =
    "Аккаунт на проверке — пройдите проверку FunPay в браузере и нажмите «Продолжить».";
// What an action by hand on an account without a running session is told.
inline constexpr const char* NOT_RUNNING_MESSAGE = "аккаунт не запущен";
// What lot work on an account that does not run, or has not finished starting, is told.
inline constexpr const char* LOTS_DOWN_MESSAGE = "Аккаунт не запущен — запустите его во вкладке «Аккаунты».";

// A started account as its worker stands now.
struct AccountSession {
  std::string aid, name;
  std::string status;      // the worker's: starting, running, network, challenge, expired, error
  bool connected = false;  // it has a session (a key the session took)
  bool stopping = false;   // its stop was asked for
  bool down = false;       // no action by hand may go through it
  bool paused = false;     // it waits on the anti-bot check
};

class AccountSessions : public LedgerSource {
 public:
  // What an operation needs of the account; short of it, HubError "account_down" (409) is thrown.
  enum class Need {
    session,  // a session neither down nor paused (NOT_RUNNING_MESSAGE, PAUSED_MESSAGE)
    lots,     // that, past its start (LOTS_DOWN_MESSAGE, PAUSED_MESSAGE)
  };

  // Every started account, in start order.
  virtual std::vector<AccountSession> sessions() const = 0;
  virtual std::optional<AccountSession> session(const std::string& aid) const = 0;
  // The categories holding the account's lots as its worker last read them; none without a worker.
  virtual std::vector<funpay::Category> categories(const std::string& aid) const = 0;
  // The worker reads its categories again now (after a new lot, so that its category is raised too); throws the
  // marketplace's errors, a halt reaching the worker first. Nothing without a worker.
  virtual void refresh_categories(const std::string& aid) = 0;
  // Runs op on the account's marketplace. A challenge or an expired key met there goes to the account's worker, which
  // takes it up in its loop, and is thrown on.
  virtual void run(const std::string& aid, Need need, const std::function<void(Marketplace&)>& op) = 0;

  // run with the operation's result.
  template <typename F>
  auto with_market(const std::string& aid, F&& op, Need need = Need::lots) {
    using R = std::invoke_result_t<F&, Marketplace&>;
    if constexpr (std::is_void_v<R>) {
      run(aid, need, [&op](Marketplace& m) { op(m); });
    } else {
      std::optional<R> out;
      run(aid, need, [&op, &out](Marketplace& m) { out.emplace(op(m)); });
      return std::move(*out);
    }
  }
  // Throws as run does when the account falls short of need.
  void require(const std::string& aid, Need need) {
    run(aid, need, [](Marketplace&) {});
  }
  // The worker's name, else the id.
  std::string display_name(const std::string& aid) const {
    auto s = session(aid);
    return s ? s->name : aid;
  }
  // The account is booted and looping.
  bool running(const std::string& aid) const {
    auto s = session(aid);
    return s && s->status == "running";
  }

  // --- LedgerSource: the ledger reads through the same sessions.
  // Accounts that have a session, in start order: id and display name.
  std::vector<std::pair<std::string, std::string>> live_accounts() final {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& s : sessions())
      if (s.connected) out.emplace_back(s.aid, s.name);
    return out;
  }
  Json read_sales(const std::string& aid, int pages) final {
    Json rows = Json::array();
    for (auto& r : with_market(aid, [pages](Marketplace& m) { return m.sales(pages, {}); }, Need::session).rows)
      rows.push_back(r.to_json());
    return rows;
  }
  Json read_balance(const std::string& aid) final {
    return with_market(aid, [](Marketplace& m) { return m.balance(); }, Need::session).to_json();
  }
};

// Lot work a sale or a stock change sets off. It runs in the background: the caller is never held up.
class LotWork {
 public:
  virtual ~LotWork() = default;
  // A stock product's stock ran out or came back, or its mappings changed: its lots follow.
  virtual void stock_changed(const std::string& pid) = 0;
  // A new order of a lot mapped to `product` (its product view, as the order was routed with): lots of the sold
  // title the marketplace switched off on the sale come back on.
  virtual void after_sale(const std::string& aid, const std::string& title, const Json& product) = 0;
};

}  // namespace zf
