// One running copy per data directory: it holds a lock on a file there for its whole life, and its instance file names
// its port, token and pid; a new start that cannot take the lock wakes that copy through its local API and ends.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zf::shell {

inline constexpr uint16_t PORT_FIRST = 8765, PORT_LAST = 8799;
inline constexpr double WAKE_TIMEOUT = 2;
// The lock file in the data directory that the running copy holds for its whole life, and how long a start that
// finds it held waits for that copy to answer a wake request.
inline constexpr const char* LOCK_FILE = "instance.lock";
inline constexpr double LOCK_WAIT = 60;

struct Instance {
  uint16_t port = 0;
  std::string token;
  int64_t pid = 0;
};

// nullopt for a missing, unreadable or malformed file (bad JSON, a key missing or of the wrong type).
std::optional<Instance> read_instance(const std::filesystem::path& file);
// Atomically, readable by the user only: the file carries the start token. Throws std::system_error.
void write_instance(const std::filesystem::path& file, const Instance& inst);
// Deletes the file when it still names this copy (token), so a copy that lost the file to a newer start leaves
// the newer copy's file alone. A missing file is no error.
void remove_instance(const std::filesystem::path& file, const std::string& token);

// The wake request: POST /api/show with the copy's token, no proxy, the given time-out. True on status 200.
bool wake_running(const Instance& inst, double timeout = WAKE_TIMEOUT);

// True when a socket can be bound to 127.0.0.1:port (closed again at once).
bool port_free(uint16_t port);
// The first port of first..last that binds, or nullopt.
std::optional<uint16_t> free_port(uint16_t first = PORT_FIRST, uint16_t last = PORT_LAST);

}  // namespace zf::shell
