// Where the program keeps its files. Fixed at process start.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zf::paths {

namespace fs = std::filesystem;

// ZF_DATA_DIR when set and not empty; else "ZelvarFunPay" in LOCALAPPDATA when set; else the XDG data home
// ($XDG_DATA_HOME/ZelvarFunPay, default ~/.local/share/ZelvarFunPay), the Linux counterpart of the Windows folder.
fs::path data_dir();
fs::path config_file();
fs::path state_file();
fs::path journal_file();
fs::path instance_file();
fs::path log_file();
fs::path images_dir();  // the pictures that messages carry
// Where settings backups are written: the user's download folder when it exists (on Linux the XDG download
// directory, as `xdg-user-dir DOWNLOAD` names it, else ~/Downloads; on Windows "Downloads" in the profile), else the
// data directory.
fs::path backup_dir();

// The hub base URL: ZF_HUB when set, else the makers' hub; trailing "/" removed.
std::string hub_url();
inline constexpr const char* DEFAULT_HUB_URL = "https://hub.zelvar.app";

// Creates the data directory with its parents (the directory itself readable by the user only); an existing one is
// fine. Throws on failure.
void ensure_dirs();

// Takes group and other access away from dir and everything below it (files 0600, directories 0700, the owner's own
// bits kept; links are not followed), so sold stock lines, ledgers and the journal stay the user's. Returns the entries
// whose mode changed, for one line in the program log.
std::vector<fs::path> restrict_access(const fs::path& dir = data_dir());

}  // namespace zf::paths
