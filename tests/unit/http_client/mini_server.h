// A tiny loopback HTTP/1.1 server and SOCKS5 proxy on plain sockets (POSIX or Winsock), for client tests that need a
// real peer without the program's own server.
#pragma once
#include "tests/support/sockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zf::testing {

struct MiniRequest {
  std::string method;
  // Kept as it stood in the request line, query string included and nothing decoded.
  std::string target;
  // Keeps the order and the repeats as received, so a test can check both.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1-based number of the TCP connection it came on

  // Compares names without case and returns the first match. An absent header and an empty one
  // both give "".
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            // tolower is undefined for negative values, which a plain char above 127 may have.
            return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
          }))
        return v;
    return {};
  }
  // Shows repeated headers, which header() hides behind the first.
  int count(std::string_view name) const {
    int n = 0;
    for (auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
          }))
        ++n;
    return n;
  }
};

// The delay applies first, whatever the answer. After it drop wins over raw, and raw over the
// composed answer from status, headers and body.
struct MiniReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delay = 0;         // seconds to wait before answering
  std::string raw;          // sent verbatim instead of a composed answer, then the connection is closed
  bool drop = false;        // close the connection without answering
};

// One send may take just part of the data, so the rest is sent in further rounds. False means that
// the peer can't be reached any more.
inline bool _send_all(sock_fd fd, std::string_view data) {
  while (!data.empty()) {
    long n = sock_send(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

inline sock_fd _listen_loopback(int& port) {
  sock_fd fd = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
  // Left out on Windows, where this option would let another socket share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname then reads back, so tests running
  // side by side don't collide.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accept loop with one thread per connection; the destructor closes everything and joins.
class _Acceptor {
 public:
  // This destructor doesn't stop the threads. Each derived class calls shutdown_all() in its own,
  // because the threads run its serve() and use its members, which are gone by the time the base
  // is destroyed.
  virtual ~_Acceptor() = default;

 protected:
  // Called from the body of the derived constructor, when the members that serve() needs exist.
  void start() {
    listen_fd_ = _listen_loopback(port_);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Wakes every 50 ms to look at stop_, since a blocking accept would hold up the shutdown.
        if (sock_poll(&p, 1, 50) <= 0) continue;
        sock_fd fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd == SOCK_NONE) continue;
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        // fds_ is not shortened while the server runs, so its size after the push is the 1-based
        // number of the connection.
        int id = int(fds_.size());
        threads_.emplace_back([this, fd, id] { serve(fd, id); });
      }
    });
  }
  void shutdown_all() {
    stop_ = true;
    // The acceptor ends first, so no connection or thread can be added while the lists are taken
    // apart.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      // Shutdown wakes threads waiting on the socket but keeps the descriptor valid. Closing it
      // here could let its number be reused while serve() still holds it.
      for (sock_fd fd : fds_) ::shutdown(fd, SOCK_SHUT_BOTH);
      // Taken out under the lock and joined outside it, so a serve() that needs mu_ can't block
      // the join.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    std::lock_guard lk(mu_);
    for (sock_fd fd : fds_) sock_close(fd);
    fds_.clear();
    sock_close(listen_fd_);
  }
  // Runs on the connection's own thread. It must not close fd, which shutdown_all() does after the
  // join; to end a connection earlier it shuts the socket down.
  virtual void serve(sock_fd fd, int id) = 0;

  // Reads until the socket has data or stop; false when the peer is gone.
  bool wait_readable(sock_fd fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = sock_poll(&p, 1, 50);
      // A peer that has hung up may count as readable too; the receive that follows then returns 0
      // or an error.
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  // Sleeps in steps of 5 ms so that a long delay can't hold up the shutdown. False means that it
  // was cut short by the stop.
  bool sleep_for(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !stop_;
  }

 public:
  int port() const { return port_; }
  // Counts all connections accepted so far, ended ones included, so a test can tell whether a
  // client reused one.
  int connections() {
    std::lock_guard lk(mu_);
    return int(fds_.size());
  }

 protected:
  std::atomic<bool> stop_{false};
  sock_fd listen_fd_ = SOCK_NONE;
  int port_ = 0;
  std::mutex mu_;
  std::vector<sock_fd> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

class MiniServer : public _Acceptor {
 public:
  using Handler = std::function<MiniReply(const MiniRequest&)>;
  explicit MiniServer(Handler h) : handler_(std::move(h)) { start(); }
  ~MiniServer() override { shutdown_all(); }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy, as connection threads may add to the list at any time.
  std::vector<MiniRequest> requests() {
    std::lock_guard lk(req_mu_);
    return requests_;
  }
  MiniRequest last() {
    std::lock_guard lk(req_mu_);
    // Without any request yet this gives an empty MiniRequest, recognisable by connection 0.
    return requests_.empty() ? MiniRequest{} : requests_.back();
  }
  size_t request_count() {
    std::lock_guard lk(req_mu_);
    return requests_.size();
  }
  // Takes effect from the next request; a call already running keeps the handler it copied.
  void set_handler(Handler h) {
    std::lock_guard lk(req_mu_);
    handler_ = std::move(h);
  }

 private:
  void serve(sock_fd fd, int id) override {
    // Lives across requests on the connection: bytes received beyond one request are the start of
    // the next.
    std::string buf;
    char tmp[16384];
    while (true) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        long n = sock_recv(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, size_t(n));
      }
      MiniRequest req;
      req.connection = id;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t eol = head.find("\r\n");
      std::string first = head.substr(0, eol);
      // The target lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3
      // and 6, so two characters from 4 on give "/a".
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      req.method = first.substr(0, s1);
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      // Without a line end the head is just the request line, and the header loop is skipped.
      size_t pos = eol == std::string::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t c = line.find(':');
        if (c != std::string::npos) {
          std::string v = line.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, c), v);
        }
        pos = e + 2;
      }
      size_t len = 0;
      // A request without this header is taken to have no body.
      if (auto cl = req.header("Content-Length"); !cl.empty()) len = std::stoul(cl);
      while (buf.size() < len) {
        if (!wait_readable(fd)) return;
        long n = sock_recv(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, size_t(n));
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      Handler h;
      {
        std::lock_guard lk(req_mu_);
        // Recorded before the handler runs, so requests() called from a handler already includes
        // the current one.
        requests_.push_back(req);
        // Copied under the lock and called outside it, so a handler may use requests() or
        // set_handler() without a deadlock, and a slow one doesn't block other connections.
        h = handler_;
      }
      MiniReply rep = h(req);
      if (rep.delay > 0 && !sleep_for(rep.delay)) return;
      if (rep.drop) {
        ::shutdown(fd, SOCK_SHUT_BOTH);
        return;
      }
      if (!rep.raw.empty()) {
        _send_all(fd, rep.raw);
        ::shutdown(fd, SOCK_SHUT_BOTH);
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      bool has_len = false;
      for (auto& [k, v] : rep.headers) {
        out += k + ": " + v + "\r\n";
        // A handler can announce a length other than the real one, but only with this exact
        // spelling, as case counts here.
        has_len = has_len || k == "Content-Length";
      }
      if (!has_len) out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      out += "\r\n";
      // An answer to HEAD keeps the length of the body but must not carry the body itself.
      if (req.method != "HEAD") out += rep.body;
      if (!_send_all(fd, out)) return;
    }
  }

  Handler handler_;
  std::mutex req_mu_;
  std::vector<MiniRequest> requests_;
};

// SOCKS5 (RFC 1928) with optional login/password (RFC 1929); connects only to 127.0.0.1 / localhost targets.
class MiniSocks5 : public _Acceptor {
 public:
  // An empty user means that no login is asked for; the password is then not looked at.
  MiniSocks5(std::string user = {}, std::string password = {}) : user_(std::move(user)), pass_(std::move(password)) {
    start();
  }
  ~MiniSocks5() override { shutdown_all(); }

  struct Seen {
    std::string user, password;
    int atyp = 0;         // 1 IPv4, 3 domain name (remote resolution), 4 IPv6
    std::string host;
    int port = 0;
  };
  std::vector<Seen> seen() {
    std::lock_guard lk(seen_mu_);
    return seen_;
  }

 private:
  // Never takes more than n bytes, so whatever follows a field, such as the first tunnelled data,
  // stays in the socket for the next reader. For n = 0 it succeeds at once with an empty string.
  bool read_n(sock_fd fd, std::string& out, size_t n) {
    out.clear();
    char tmp[512];
    while (out.size() < n) {
      if (!wait_readable(fd)) return false;
      long r = sock_recv(fd, tmp, std::min(sizeof tmp, n - out.size()));
      if (r <= 0) return false;
      out.append(tmp, size_t(r));
    }
    return true;
  }
  void serve(sock_fd fd, int) override {
    std::string b;
    Seen s;
    // The greeting is the version and the number of login methods offered; that many method bytes
    // follow.
    if (!read_n(fd, b, 2) || b[0] != 5) return;
    if (!read_n(fd, b, size_t((unsigned char)b[1]))) return;
    bool need_auth = !user_.empty();
    if (need_auth) {
      if (b.find('\x02') == std::string::npos) {
        // 0xFF tells the client that none of its methods is accepted. The explicit length matters
        // for replies holding zero bytes, where a plain literal would end early.
        _send_all(fd, std::string("\x05\xff", 2));
        return;
      }
      _send_all(fd, std::string("\x05\x02", 2));
      if (!read_n(fd, b, 2)) return;
      if (!read_n(fd, s.user, size_t((unsigned char)b[1]))) return;
      if (!read_n(fd, b, 1)) return;
      if (!read_n(fd, s.password, size_t((unsigned char)b[0]))) return;
      bool ok = s.user == user_ && s.password == pass_;
      _send_all(fd, std::string("\x01", 1) + (ok ? '\x00' : '\x01'));
      if (!ok) {
        // Refused logins are recorded too, so a test can check what the client sent. Host and port
        // are still empty then.
        record(s);
        return;
      }
    } else {
      _send_all(fd, std::string("\x05\x00", 2));
    }
    if (!read_n(fd, b, 4)) return;
    s.atyp = (unsigned char)b[3];
    if (s.atyp == 1) {
      if (!read_n(fd, b, 4)) return;
      char ip[32];
      inet_ntop(AF_INET, b.data(), ip, sizeof ip);
      s.host = ip;
    } else if (s.atyp == 3) {
      if (!read_n(fd, b, 1)) return;
      if (!read_n(fd, s.host, size_t((unsigned char)b[0]))) return;
    } else {
      return;
    }
    if (!read_n(fd, b, 2)) return;
    // The port comes high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    s.port = ((unsigned char)b[0] << 8) | (unsigned char)b[1];
    // Recorded before the target is checked or connected, so seen() also lists requests that are
    // then refused.
    record(s);
    sock_fd up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(s.port));
    // Names are compared and not resolved: the connection goes to the loopback address in either
    // case.
    bool target_ok = s.host == "127.0.0.1" || s.host == "localhost";
    if (!target_ok || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      _send_all(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      sock_close(up);
      return;
    }
    _send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    char tmp[16384];
    while (!stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (sock_poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors are let through as well, so that the receive below notices the end
        // of that side.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        long n = sock_recv(p[i].fd, tmp, sizeof tmp);
        // The bytes go to the other entry of the pair, 1 - i. The sign of n is tested first, so a
        // negative n is never turned into a size. The end of either side ends the whole tunnel.
        if (n <= 0 || !_send_all(p[1 - i].fd, std::string_view(tmp, size_t(n)))) done = true;
      }
      if (done) break;
    }
    // This socket belongs to this call alone, unlike fd, which is closed at shutdown.
    sock_close(up);
  }
  void record(const Seen& s) {
    std::lock_guard lk(seen_mu_);
    seen_.push_back(s);
  }

  std::string user_, pass_;
  std::mutex seen_mu_;
  std::vector<Seen> seen_;
};

// Sends a fixed text to every connection and closes it (a peer that speaks another protocol).
class MiniRaw : public _Acceptor {
 public:
  explicit MiniRaw(std::string text) : text_(std::move(text)) { start(); }
  ~MiniRaw() override { shutdown_all(); }

 private:
  void serve(sock_fd fd, int) override {
    // Sent at once, without waiting for the client to say anything.
    _send_all(fd, text_);
    ::shutdown(fd, SOCK_SHUT_BOTH);
  }
  std::string text_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  // Binding briefly makes the system name a free port; once the socket is closed, a connect to it
  // should be refused.
  int port = 0;
  sock_fd fd = _listen_loopback(port);
  sock_close(fd);
  return port;
}

}  // namespace zf::testing
