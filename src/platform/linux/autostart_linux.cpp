/*
 * Turns starting at login on and off by writing or deleting a .desktop file in the user's
 * autostart folder, and tells whether that file launches a given executable by searching it for
 * the same Exec line the writer produces.
 */
#include <system_error>

#include "base/files.h"
#include "platform/autostart.h"
#include "platform/env.h"

namespace zf::platform::autostart {

namespace fs = std::filesystem;

fs::path entry_file(const std::string& name) { return env().config_dir() / "autostart" / (name + ".desktop"); }

std::string exec_line(const fs::path& exe) {
  // Inside double quotes the characters " ` $ \ take a backslash; then the value itself escapes every backslash
  // once more, and "%" is written "%%" (field codes).
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Runs over the already quoted text, so the backslashes added above double too: a$b becomes
  // a\$b, then a\\$b, and one backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + " --autostart";
}

std::string entry_text(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zelvar FunPay\n"
         "Comment=Zelvar FunPay в фоне\n"
         "Exec=" + exec_line(exe) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void write_entry(const fs::path& file, const fs::path& exe, bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(file, ec);
    // An entry that is already gone counts as switched off; other failures throw.
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "autostart entry");
    return;
  }
  fs::create_directories(file.parent_path());
  files::atomic_write(file, entry_text(exe));
}

bool entry_starts(const fs::path& file, const fs::path& exe) {
  auto text = files::read(file);
  // An entry written for another path reads as off, and changing what exec_line returns can do the
  // same to existing entries.
  return text && text->find("Exec=" + exec_line(exe)) != std::string::npos;
}

void set(const std::string& name, const fs::path& exe, bool on) { write_entry(entry_file(name), exe, on); }

bool starts(const std::string& name, const fs::path& exe) { return entry_starts(entry_file(name), exe); }

}  // namespace zf::platform::autostart
