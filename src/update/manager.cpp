/*
 * Runs an update on its own thread and turns the updater's events into the state that state() and
 * info() hand out. start claims the phase "work", _run takes one Updater through its four steps,
 * and _on_event records what happens. mu_ guards the state and running_; thread_mu_ guards the
 * thread object and is taken before mu_. The journal and quit callbacks are called with mu_
 * released.
 */
#include "update/manager.h"

#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "hub/hub_client.h"

namespace zf::update {

namespace fs = std::filesystem;

UpdateManager::UpdateManager(HubClient* hub, JournalFn journal, std::function<void()> quit_for_update,
                             ManagerOptions options)
    : hub_(hub), journal_(std::move(journal)), quit_(std::move(quit_for_update)), opt_(std::move(options)) {}

UpdateManager::~UpdateManager() {
  std::lock_guard tl(thread_mu_);
  {
    // mu_ must be free again before the join, because the update thread locks it to report events
    // and to clear running_. stopping_ reaches a thread that has not registered its updater yet.
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (running_) running_->cancel();
  }
  if (thread_.joinable()) thread_.join();
}

Json UpdateManager::state() const {
  std::lock_guard lk(mu_);
  return Json{{"phase", phase_}, {"pct", pct_}, {"text", text_}, {"final", final_}, {"error", error_}};
}

Json UpdateManager::info() const {
  Json block = hub_ ? hub_->client_block() : Json::object();
  Json st = state();
  // On a shared name the update state wins over the hub's member.
  for (auto& [k, v] : st.items()) block[k] = v;
  return block;
}

// Runs on the update thread and also on the callers of start and cancel, none of which may hold
// mu_. An unknown kind changes nothing.
void UpdateManager::_on_event(const std::string& kind, const Json& data) {
  std::string journal_text;
  {
    std::lock_guard lk(mu_);
    if (kind == "progress") {
      phase_ = "work";
      pct_ = int(json::num(data, "pct", 0));
      text_ = json::str(data, "text");
    } else if (kind == "status") {
      phase_ = "work";
      text_ = json::str(data, "text");
      final_ = json::flag(data, "final", false);
    } else if (kind == "cancelled") {
      phase_ = "idle";
      pct_ = 0;
      text_.clear();
      final_ = false;
    } else if (kind == "restarting") {
      phase_ = "done";
      text_ = "Готово — запускаю новую версию";
      final_ = true;
    } else if (kind == "failed") {
      phase_ = "error";
      error_ = json::str(data, "text");
      if (error_.empty()) error_ = "Обновление не удалось";
      final_ = false;
      journal_text = "Обновление не удалось: " + error_;
    }
  }
  // Called after the lock is released, so the journal callback may itself ask for state().
  if (!journal_text.empty() && journal_) journal_("error", journal_text);
}

Json UpdateManager::start(const std::string& url) {
  std::lock_guard tl(thread_mu_);
  if (!opt_.frozen) {
    _on_event("failed", {{"text", "Обновление доступно только в установленном приложении"}});
    return {{"ok", false}, {"error", "not_frozen"}};
  }
  {
    std::lock_guard lk(mu_);
    // "done": the program is on its way out for the new version.
    if (phase_ == "work" || phase_ == "done" || stopping_) return {{"ok", false}, {"error", "already"}};
    // Claimed under the same lock as the check, so cancel already sees an update under way.
    // Clearing cancel_asked_ below keeps a cancel meant for an earlier update from stopping this
    // one.
    phase_ = "work";
    pct_ = 0;
    text_ = "Подключаюсь…";
    final_ = false;
    error_.clear();
    cancel_asked_ = false;
  }
  Json block = hub_ ? hub_->client_block() : Json::object();
  std::string address = url.empty() ? json::str(block, "download_url") : url;
  if (!url_allowed(address)) {
    // This also moves the phase from "work" to "error"; otherwise each later start would answer
    // "already".
    _on_event("failed", {{"text", "Не пришла ссылка на новую версию"}});
    return {{"ok", false}, {"error", "no_url"}};
  }
  if (thread_.joinable()) thread_.join();  // the previous update has ended (its phase left "work")
  thread_ = spawn_thread("zf-update", [this, address, digest = json::str(block, HubClient::DIGEST_MEMBER)] {
    _run(address, digest);
  });
  return {{"ok", true}};
}

void UpdateManager::_run(std::string url, std::string digest) {
  auto lg = log::get("zf.update");
  try {
    Updater u(opt_.version, opt_.data_dir, opt_.exe, [this](const std::string& k, const Json& d) { _on_event(k, d); },
              opt_.updater);
    {
      // Registering the updater and looking for earlier requests share one lock, so a cancel
      // either finds running_ or has left its flag: none falls between the two.
      std::lock_guard lk(mu_);
      running_ = &u;
      if (stopping_ || cancel_asked_) u.cancel();
    }
    // Declared after u and so destroyed before it: running_ is null before the updater is gone, on
    // a return and on an exception alike.
    struct Forget {
      UpdateManager* m;
      ~Forget() {
        std::lock_guard lk(m->mu_);
        m->running_ = nullptr;
      }
    } forget{this};
    // The order matters: the archive is unpacked only after its digest was checked. The first step
    // that returns false skips the rest, and the program keeps running.
    if (!u.download(url) || !u.verify(digest) || !u.stage() || !u.apply_and_restart()) return;
  } catch (const std::exception& e) {
    lg->error("Обновление упало: {}", e.what());
    _on_event("failed", {{"text", utf8::cut(e.what(), 160)}});
    return;
  }
  if (journal_) journal_("info", "Обновление скачано, перезапускаемся");
  _on_event("restarting", Json::object());
  std::this_thread::sleep_for(std::chrono::duration<double>(opt_.restart_pause));
  // Runs on the update thread, so the callback must not destroy this manager there: the destructor
  // would join its own thread.
  if (quit_) quit_();
}

Json UpdateManager::cancel() {
  bool running = false;
  {
    std::lock_guard lk(mu_);
    if (running_) running_->cancel();
    // Between start and the thread's first step there is no updater yet: the thread takes the request over.
    if (phase_ == "work") cancel_asked_ = true;
    running = running_ || phase_ == "work";
  }
  // With no update to report its end, the event is raised here, which for example takes "error"
  // back to "idle". It locks mu_ itself, hence the call outside the block.
  if (!running) _on_event("cancelled", {{"text", "Отменено"}});
  return {{"ok", true}};
}

std::string UpdateManager::report_failed_apply() {
  fs::path marker = opt_.data_dir / "update" / "apply-failed.txt";
  std::error_code ec;
  if (!fs::exists(marker, ec)) return "";
  // Trimming drops the blank and line end that echo leaves: "8 " with CR LF becomes " (код 8)" in
  // the message.
  std::string code = utf8::cut(utf8::trim(files::read(marker).value_or("")), 16);
  fs::remove(marker, ec);
  std::string text = "Обновление не установилось: не удалось заменить файлы программы";
  if (!code.empty()) text += " (код " + code + ")";
  text += ". Скачайте новую версию с сайта и распакуйте поверх.";
  if (journal_) journal_("error", text);
  return text;
}

}  // namespace zf::update
