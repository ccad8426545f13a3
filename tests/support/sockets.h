// Plain TCP sockets for tests that talk to a peer byte by byte: POSIX, or Winsock in the Windows build.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace zf::testing {

#ifdef _WIN32
using sock_fd = SOCKET;
constexpr sock_fd SOCK_NONE = INVALID_SOCKET;
constexpr int SOCK_SHUT_BOTH = SD_BOTH;
inline int sock_poll(pollfd* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
inline void sock_close(sock_fd fd) { ::closesocket(fd); }
inline long sock_recv(sock_fd fd, char* buf, size_t n) { return ::recv(fd, buf, int(n), 0); }
inline long sock_send(sock_fd fd, const char* buf, size_t n) { return ::send(fd, buf, int(n), 0); }
inline void sock_recv_timeout(sock_fd fd, int seconds) {
  DWORD ms = DWORD(seconds) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// Winsock wants its start-up call once per process before any socket.
inline const bool sock_started = [] {
  WSADATA d;
  return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#else
using sock_fd = int;
constexpr sock_fd SOCK_NONE = -1;
constexpr int SOCK_SHUT_BOTH = SHUT_RDWR;
inline int sock_poll(pollfd* p, unsigned long n, int ms) { return ::poll(p, nfds_t(n), ms); }
inline void sock_close(sock_fd fd) { ::close(fd); }
inline long sock_recv(sock_fd fd, char* buf, size_t n) { return ::recv(fd, buf, n, 0); }
inline long sock_send(sock_fd fd, const char* buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }
inline void sock_recv_timeout(sock_fd fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

}  // namespace zf::testing
