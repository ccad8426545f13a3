/*
 * Maintains the record through which a second start finds the running copy. free_port picks a
 * port, write_instance records it with the token and pid, and read_instance validates the record
 * before wake_running builds a request from it.
 */
#include "shell/instance.h"

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "platform/env.h"

namespace zf::shell {

std::optional<Instance> read_instance(const std::filesystem::path& file) {
  auto text = files::read(file);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto port = j->find("port");
  auto token = j->find("token");
  if (port == j->end() || !port->is_number_integer() || token == j->end() || !token->is_string())
    return std::nullopt;
  // The range is checked in 64 bits before narrowing; otherwise 65537 would turn into port 1.
  int64_t p = port->get<int64_t>();
  if (p <= 0 || p > 65535) return std::nullopt;
  Instance inst;
  inst.port = static_cast<uint16_t>(p);
  inst.token = token->get<std::string>();
  // Unlike port and token, the pid is optional and falls back to 0.
  inst.pid = json::num(*j, "pid", 0);
  return inst;
}

void write_instance(const std::filesystem::path& file, const Instance& inst) {
  Json j = {{"port", inst.port}, {"token", inst.token}, {"pid", inst.pid}};
  files::atomic_write(file, json::dump(j), /*private_mode=*/true);
}

void remove_instance(const std::filesystem::path& file, const std::string& token) {
  auto inst = read_instance(file);
  // Only a readable record with a different token is kept; a malformed one yields no instance and
  // is deleted.
  if (inst && inst->token != token) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

bool wake_running(const Instance& inst, double timeout) {
  try {
    http::ClientOptions o;
    o.timeout = timeout;
    o.connect_timeout = timeout;
    http::Client client(o);
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(inst.port) + "/api/show";
    req.headers = {{"X-ZF-Token", inst.token}};
    return client.send(req).status == 200;
  } catch (const std::exception&) {
    return false;  // refused, timed out, broken: no copy answers
  }
}

bool port_free(uint16_t port) { return platform::env().loopback_port_free(port); }

std::optional<uint16_t> free_port(uint16_t first, uint16_t last) {
  // The counter is wider than a port so that the loop can end when last is 65535; a 16-bit one
  // would wrap to 0. The probe reserves nothing, so the caller's own bind can still fail.
  for (uint32_t p = first; p <= last; ++p)
    if (port_free(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  return std::nullopt;
}

}  // namespace zf::shell
