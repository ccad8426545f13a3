#include "shell/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "update/install.h"

namespace zf::shell {

namespace fs = std::filesystem;

fs::path exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

bool frozen() {
  // The install marker beside the executable, and never a build that runs from its source or build tree.
  std::vector<fs::path> trees;
#ifdef ZF_BUILD_TREE
  trees.emplace_back(ZF_BUILD_TREE);
#endif
#ifdef ZF_SOURCE_TREE
  trees.emplace_back(ZF_SOURCE_TREE);
#endif
  return update::is_installed(exe_path(), trees);
}

namespace autostart {

fs::path entry_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "autostart" / ENTRY_NAME;
}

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
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "autostart entry");
    return;
  }
  fs::create_directories(file.parent_path());
  files::atomic_write(file, entry_text(exe));
}

bool entry_starts(const fs::path& file, const fs::path& exe) {
  auto text = files::read(file);
  return text && text->find("Exec=" + exec_line(exe)) != std::string::npos;
}

bool supported() {
#ifdef _WIN32
  return false;  // the Run value lives behind platform/ on Windows
#else
  return frozen();
#endif
}

bool set_autostart(bool on) {
  if (!supported()) return false;
  write_entry(entry_file(), exe_path(), on);
  return true;
}

bool get_autostart() {
  if (!supported()) return false;
  return entry_starts(entry_file(), exe_path());
}

}  // namespace autostart
}  // namespace zf::shell
