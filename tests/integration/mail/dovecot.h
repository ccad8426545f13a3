// A real IMAP server for tests: Debian's dovecot started on loopback with a throw-away configuration, one user in a
// passwd-file and a maildir, plain IMAP and IMAP over TLS with a self-signed certificate made by openssl now.
#pragma once
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zf::testing {

inline constexpr const char* DOVECOT = "/usr/sbin/dovecot";

class Dovecot {
 public:
  std::string user = "shop", password = "pass-w0rd-7";
  int plain_port = 0, tls_port = 0;
  std::filesystem::path dir, ca_file;
  // A non-loopback address of this machine to listen on as well (set before start; empty: loopback only), in the
  // certificate too, for a mailbox that is "elsewhere" without leaving the machine.
  std::string lan_address;

  // The reason it could not start; empty when it runs.
  std::string start(const std::filesystem::path& where) {
    namespace fs = std::filesystem;
    dir = where / "dovecot";
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "state");
    for (auto* sub : {"cur", "new", "tmp"}) fs::create_directories(_maildir() / sub);
    ca_file = dir / "cert.pem";
    std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1" + (lan_address.empty() ? "" : ",IP:" + lan_address) +
                      " -keyout '" + (dir / "key.pem").string() + "' -out '" + ca_file.string() + "' >/dev/null 2>&1";
    if (std::system(req.c_str()) != 0) return "openssl could not make a certificate";
    std::ofstream(dir / "passwd") << user << ":{PLAIN}" << password << "\n";
    plain_port = _free_port();
    tls_port = _free_port();

    // dovecot refuses to run its login processes as root and to give mail to uid 0: as root the stock service
    // users take those parts, and the mail belongs to the "dovecot" user.
    bool root = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::string me = _name(uid), my_group = _group(gid);
    std::string internal = me, internal_group = my_group, login = me;
    if (root) {
      passwd* pw = ::getpwnam("dovecot");
      if (!pw) return "the dovecot user is missing";
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      internal = "dovecot";
      internal_group = _group(gid);
      login = "dovenull";
      _chown(dir / "mail", uid, gid);
    }
    std::ofstream conf(dir / "dovecot.conf");
    conf << "base_dir = " << (dir / "run").string() << "\n"
         << "state_dir = " << (dir / "state").string() << "\n"
         << "log_path = " << (dir / "dovecot.log").string() << "\n"
         << "protocols = imap\nlisten = 127.0.0.1" << (lan_address.empty() ? "" : ", " + lan_address) << "\nssl = yes\n"
         << "ssl_cert = <" << ca_file.string() << "\n"
         << "ssl_key = <" << (dir / "key.pem").string() << "\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
         << "default_internal_user = " << internal << "\ndefault_internal_group = " << internal_group << "\n"
         << "default_login_user = " << login << "\n"
         << "first_valid_uid = 1\n"
         << "mail_location = maildir:" << (dir / "mail").string() << "/%u\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (dir / "passwd").string()
         << "\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << (dir / "mail").string()
         << "/%u\n}\n"
         << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << plain_port
         << "\n  }\n  inet_listener imaps {\n    port = " << tls_port << "\n    ssl = yes\n  }\n}\n"
         << "service anvil {\n  chroot =\n}\n";
    if (root) conf << "service auth {\n  user = root\n}\nservice auth-worker {\n  user = root\n}\n";
    conf.close();
    std::string cmd = std::string(DOVECOT) + " -c '" + (dir / "dovecot.conf").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "dovecot did not start: " + _log();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_accepts(plain_port) || !_accepts(tls_port)) {
      if (std::chrono::steady_clock::now() > until) return "dovecot does not listen: " + _log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    started_ = true;
    return {};
  }

  ~Dovecot() { stop(); }

  void stop() {
    if (!started_) return;
    started_ = false;
    pid_t pid = 0;
    std::ifstream(dir / "run" / "master.pid") >> pid;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Puts a mail into the user's INBOX; mails are numbered in the order they are delivered.
  void deliver(const std::string& raw) {
    static std::atomic<int> n{0};
    int k = n++;
    char name[64];
    std::snprintf(name, sizeof name, "%010d.M%dP%d.zf-test", 1000000 + k, k, static_cast<int>(::getpid()));
    auto tmp = _maildir() / "tmp" / name;
    std::ofstream(tmp, std::ios::binary) << raw;
    struct stat st{};
    ::stat((dir / "mail").c_str(), &st);
    if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) return;
    std::filesystem::rename(tmp, _maildir() / "new" / name);
  }

  // The server's whole log (its logins name the client's address and whether TLS was on).
  std::string full_log() const {
    std::ifstream in(dir / "dovecot.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // True when a mail of the INBOX carries the \Seen flag (a maildir name ending in ":2,…S…").
  bool any_seen() const {
    for (auto* sub : {"cur", "new"})
      for (auto& f : std::filesystem::directory_iterator(_maildir() / sub)) {
        std::string name = f.path().filename().string();
        auto p = name.find(":2,");
        if (p != std::string::npos && name.find('S', p) != std::string::npos) return true;
      }
    return false;
  }

 private:
  std::filesystem::path _maildir() const { return dir / "mail" / user; }

  static std::string _name(uid_t uid) {
    passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
  }
  static std::string _group(gid_t gid) {
    group* g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
  }
  static void _chown(const std::filesystem::path& p, uid_t uid, gid_t gid) {
    if (::chown(p.c_str(), uid, gid) != 0) return;
    for (auto& f : std::filesystem::recursive_directory_iterator(p))
      if (::chown(f.path().c_str(), uid, gid) != 0) return;
  }
  static int _free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  static bool _accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::string _log() const {
    std::string all = full_log();
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
  }

  bool started_ = false;
};

// Starts dovecot for a test, or skips it when dovecot is not installed (scripts/setup installs it).
#define ZF_START_DOVECOT(server, where)                                                                 \
  do {                                                                                                  \
    if (!std::filesystem::exists(::zf::testing::DOVECOT))                                               \
      GTEST_SKIP() << "dovecot-imapd is not installed (scripts/setup installs it)";                     \
    std::string why_ = (server).start(where);                                                           \
    ASSERT_TRUE(why_.empty()) << why_;                                                                  \
  } while (0)

}  // namespace zf::testing
