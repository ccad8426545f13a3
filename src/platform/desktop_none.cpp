// A build without the desktop libraries: no window, no tray, no notifications; the program runs headless.
#include "platform/desktop.h"

namespace zf::platform {

std::unique_ptr<Notifier> open_notifier(const std::string&, const std::filesystem::path&) { return nullptr; }

std::unique_ptr<Desktop> open_desktop(const DesktopOptions&, TrayCallbacks, std::string* why) {
  if (why) *why = "программа собрана без библиотек рабочего стола";
  return nullptr;
}

bool write_tray_image(const std::filesystem::path&, const std::filesystem::path&, bool* from_logo) {
  if (from_logo) *from_logo = false;
  return false;
}

}  // namespace zf::platform
