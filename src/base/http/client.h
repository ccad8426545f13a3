// The program's HTTP client (libcurl): one persistent object per peer (the hub, one marketplace account), shared by
// every thread that talks to that peer. Cookies, DNS answers, TLS sessions and open connections are shared between
// the threads' requests; redirects are never followed; the environment's proxy settings are never used.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// The server's message types (message.h) live in the same namespace: the client's names must stay distinct from them.
namespace zf::http {

// Header lists keep order and repeats (several Set-Cookie lines stay several entries).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A transport failure: no HTTP answer was received (or it broke off). what() is the short kind name only, so it is
// safe to show and to log; detail() adds libcurl's explanation with any proxy login and password blanked out.
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string kind, std::string detail);
  // "timeout", "dns", "connect", "proxy", "reset", "tls", "protocol", "url", "cancelled", "io", "bad_request",
  // "other".
  const std::string& kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string kind_;
  std::string detail_;
};

// One part of a multipart form: a plain field when filename is absent, else a file part.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::string content_type;  // file parts: "application/octet-stream" when empty
  // Data the caller keeps alive until the request returns, sent in place of `data` without a copy (large uploads).
  std::optional<std::string_view> borrowed = std::nullopt;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // added to the client's defaults; a header named here replaces the default of the same name
  std::string body;
  std::vector<FormPart> parts;  // when not empty the body is this multipart form (method POST unless told)
  std::optional<double> timeout;  // total time-out for this request, seconds; the client's when absent, 0 = none
  // Abort when no byte has arrived for this long (long downloads that have no total limit); 0 = never.
  double idle_timeout = 0;
  // Ends the request at once when stop is requested, also while the peer holds the answer back (long polls);
  // TransportError "cancelled" then.
  std::stop_token stop;

  static ClientRequest get(std::string url, HeaderList headers = {});
  // URL-encoded form body (UTF-8); a key may repeat, pairs keep their order.
  static ClientRequest form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                      HeaderList headers = {});
  static ClientRequest json(std::string method, std::string url, const Json& body, HeaderList headers = {});
  static ClientRequest multipart(std::string url, std::vector<FormPart> parts, HeaderList headers = {});
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // as received, in order; names as the server wrote them
  std::string body;

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> header_all(std::string_view name) const;
  // The Location header of a redirect, empty when absent.
  std::string location() const { return header("location").value_or(""); }
};

struct ClientOptions {
  // http://, https://, socks5:// or socks5h:// with an optional login:password@ before the host; empty = direct.
  std::string proxy;
  double connect_timeout = 10;
  double timeout = 30;  // whole request
  HeaderList default_headers;
  // Trusted certificates (PEM file) instead of the system's store; tests with their own CA use it.
  std::string ca_file;
};

struct Cookie {
  std::string domain;  // host without a leading dot
  bool include_subdomains = false;
  std::string path = "/";
  bool secure = false;
  int64_t expires = 0;  // Unix time, 0 for a session cookie
  std::string name;
  std::string value;
  bool http_only = false;
};

// Thread-safe: any number of threads may call send/stream/download and the cookie functions at once.
class Client {
 public:
  // Throws std::invalid_argument for a proxy URL of another scheme.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and returns the answer whatever its status (redirects included).
  // Throws TransportError when no complete answer arrives.
  ClientResponse send(const ClientRequest& req);

  // Streams the body: on_head is called once with the status and headers (body empty) before the first piece, and
  // on_data for each piece; either returning false cancels the transfer (TransportError "cancelled").
  ClientResponse stream(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& on_head,
                  const std::function<bool(std::string_view)>& on_data);

  // Downloads into file, resuming at offset when offset > 0 (header Range: bytes=<offset>-). A 206 answer is
  // appended to the file, any other 2xx answer replaces its content; a non-2xx answer leaves the file untouched and
  // comes back with its body (up to 64 KiB). progress(done bytes of this answer, Content-Length or 0) may return false
  // to cancel. A connection broken mid-body throws TransportError, keeping the bytes written so far in the file.
  ClientResponse download(ClientRequest req, const std::filesystem::path& file, uint64_t offset = 0,
                    const std::function<bool(uint64_t, uint64_t)>& progress = {});

  // Cookie store (shared by every request of this client). Throws std::invalid_argument for a name or value that
  // cannot travel in a Cookie header (control characters, ';', blanks in the name).
  void set_cookie(const Cookie& c);
  void set_cookie(std::string_view domain, std::string_view name, std::string_view value);
  // Value of the first cookie with this name (and domain, when given), or nullopt.
  std::optional<std::string> cookie(std::string_view name, std::string_view domain = {}) const;
  std::vector<Cookie> cookies() const;
  void clear_cookies();

  // Replaces (or adds) a default header for later requests.
  void set_default_header(std::string_view name, std::string_view value);

  bool has_proxy() const;
  // True when the proxy URL parses and has a scheme the client speaks (http, https, socks5, socks5h).
  static bool proxy_usable(std::string_view url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// URL-encodes one text (RFC 3986 unreserved characters kept) and a whole form.
std::string url_escape(std::string_view s);
std::string url_encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zf::http
