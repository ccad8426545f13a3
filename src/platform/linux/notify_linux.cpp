// Desktop notifications through the freedesktop notification service (libnotify over the session bus).
#include <libnotify/notify.h>

#include <mutex>

#include "base/log.h"
#include "platform/desktop.h"

namespace zf::platform {
namespace {

class LibNotifier final : public Notifier {
 public:
  explicit LibNotifier(std::filesystem::path icon) : icon_(std::move(icon)) {}

  bool notify(const Notification& n) override {
    // libnotify keeps process-wide state; one notification at a time.
    std::lock_guard l(mu_);
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable icon from throwing; the notification
    // then goes out without one. The string is a local because the call below takes a pointer into
    // it.
    std::string icon = !icon_.empty() && std::filesystem::is_regular_file(icon_, ec) ? icon_.string() : "";
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), n.text.c_str(), icon.empty() ? nullptr : icon.c_str());
    if (!nn) return false;
    // g_variant_new_* returns a floating reference that the hint takes over, so nothing is
    // released here.
    if (n.sound) notify_notification_set_hint(nn, "sound-name", g_variant_new_string("message-new-instant"));
    else notify_notification_set_hint(nn, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_set_hint(nn, "desktop-entry", g_variant_new_string("zelvar-funpay"));
    GError* err = nullptr;
    bool ok = notify_notification_show(nn, &err);
    if (err) {
      log::get("zf.tray")->debug("уведомление не показано: {}", err->message);
      g_error_free(err);
    }
    // Drops only our object; what the service already shows stays up.
    g_object_unref(nn);
    return ok;
  }

 private:
  std::mutex mu_;
  std::filesystem::path icon_;
};

}  // namespace

std::unique_ptr<Notifier> open_notifier(const std::string& app_name, const std::filesystem::path& icon) {
  // Initialisation is process-wide, so a later call keeps the first app_name. nullptr means
  // libnotify could not be initialised.
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return nullptr;
  return std::make_unique<LibNotifier>(icon);
}

}  // namespace zf::platform
