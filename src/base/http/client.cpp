/*
 * Runs HTTP requests on pooled libcurl handles that share cookies, DNS results, TLS sessions and
 * connections. send, stream and download all lead to Impl::perform, which leases a handle, sets
 * the options of this request, runs the transfer and returns the response. During the transfer
 * libcurl calls _on_header and _on_write, which fill a Transfer or pass body pieces to the
 * caller's functions. Failed transfers are thrown as TransportError, with a short kind and a
 * detail from which the proxy login is blanked.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/text.h"

namespace zf::http {
namespace {

// Both the Client constructor and proxy_usable come through here, as either may be the first use
// of libcurl; call_once makes simultaneous first callers wait for one initialisation.
void _global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool _iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Header names and values travel verbatim: a line break in either would let a caller's text inject headers.
bool _header_ok(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  // Tabs and bytes above 0x7f are allowed in values. NUL is refused because the line is later
  // handed to libcurl as a C string and would end there.
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// Cookies are passed to libcurl as tab-separated lines, so a tab would shift the fields, and a
// semicolon would end the pair in a Cookie header. Empty text passes, which is why set_cookie
// tests name and domain for emptiness itself.
bool _cookie_text_ok(std::string_view s, bool is_name) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ';' || c == '\t') return false;
    if (is_name && (c == ' ' || c == '=' || c == ',')) return false;
  }
  return true;
}

std::string _kind_of(CURLcode code, bool via_proxy) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "proxy";
    case CURLE_COULDNT_CONNECT:
      // With a proxy every connection goes to the proxy, so a refused connection is the proxy's.
      return via_proxy ? "proxy" : "connect";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "reset";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_URL_MALFORMAT:
      return "url";
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before: here it is an HTTP/0.9-like answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return "protocol";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    // A body callback that takes fewer bytes than offered ends up here. perform looks at the
    // cancelled flag first, so a caller's refusal is not reported as "io".
    case CURLE_WRITE_ERROR:
      return "io";
    default:
      return "other";
  }
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never finish, hence
// the early return.
void _replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// State of one request, shared with the libcurl callbacks through their user pointer. The function
// pointers are borrowed from the arguments of stream and stay null for send.
struct Transfer {
  ClientResponse resp;
  const std::function<bool(const ClientResponse&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  bool head_done = false;
  bool cancelled = false;

  // Calls on_head at most once, from the first body piece or, for an answer without a body, from
  // perform after the transfer. A refusal is kept in cancelled, because a repeated call returns
  // true.
  bool finish_head() {
    if (head_done) return true;
    head_done = true;
    if (on_head && *on_head && !(*on_head)(resp)) {
      cancelled = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one header line per call, without a terminating NUL. The return value must equal
// the number of bytes received, or the transfer is aborted.
size_t _on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new answer (after "100 Continue" or an interim answer).
    t->resp.headers.clear();
    t->resp.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int st = 0;
      // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" gives 4, 40, 404.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) st = st * 10 + (line[i] - '0');
      t->resp.status = st;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t _on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The head is settled before any body byte is delivered, so that on_head can prepare the
  // destination, as download does when it opens its file.
  if (!t->finish_head()) return 0;
  std::string_view piece(data, size * n);
  if (t->on_data && *t->on_data) {
    if (!(*t->on_data)(piece)) {
      t->cancelled = true;
      return 0;
    }
  } else {
    t->resp.body.append(piece);
  }
  return size * n;
}

// curl_easy_perform cannot be interrupted from another thread: a stoppable request runs in a multi handle of its
// own, whose wait a stop request wakes at once.
CURLcode _perform_stoppable(CURL* h, const std::stop_token& stop, Transfer& t) {
  // A request stopped beforehand ends here without touching the network.
  if (stop.stop_requested()) {
    t.cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  // The easy handle must leave the multi handle before that is destroyed, since it goes back to
  // the pool and serves later requests.
  struct MultiFree {
    CURLM* m;
    CURL* h;
    ~MultiFree() {
      curl_multi_remove_handle(m, h);
      curl_multi_cleanup(m);
    }
  } multi_free{m, h};
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // Declared after the multi handle: it is gone (and any call of it finished) before the handle is cleaned up.
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    // No running transfer means this one has ended. Its result arrives as a message and not as the
    // return value of curl_multi_perform, which reports only on the multi handle.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
      return CURLE_FAILED_INIT;
    }
    // Checked after the transfer was advanced, so a request that finishes at the moment of the
    // stop still returns its result.
    if (stop.stop_requested()) {
      t.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Sleeps until there is socket activity, a wakeup or a second has passed. A wakeup sent just
    // before this call makes it return at once, so a stop between the check and the wait is not
    // lost.
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
}

}  // namespace

// The base class is initialised first and copies kind before kind_ takes it over, so what() and
// kind_ hold the same word.
TransportError::TransportError(std::string kind, std::string detail)
    : std::runtime_error(kind), kind_(std::move(kind)), detail_(std::move(detail)) {}

// ---- ClientRequest / ClientResponse helpers ----

ClientRequest ClientRequest::get(std::string url, HeaderList headers) {
  ClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

ClientRequest ClientRequest::form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                      HeaderList headers) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.body = url_encode_form(fields);
  return r;
}

ClientRequest ClientRequest::json(std::string method, std::string url, const Json& body, HeaderList headers) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  // A Content-Type given by the caller, in any letter case, takes the place of the default.
  bool has_type = false;
  for (auto& [k, v] : r.headers) has_type = has_type || _iequal(k, "content-type");
  if (!has_type) r.headers.emplace_back("Content-Type", "application/json");
  r.body = zf::json::dump(body);
  return r;
}

ClientRequest ClientRequest::multipart(std::string url, std::vector<FormPart> parts, HeaderList headers) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // No Content-Type is added here: libcurl writes it, together with the boundary it picks.
  r.parts = std::move(parts);
  return r;
}

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (_iequal(k, name)) return v;
  return std::nullopt;
}

// Keeps the order of arrival and repeated names, which matters for headers such as Set-Cookie;
// header returns only the first match.
std::vector<std::string> ClientResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (_iequal(k, name)) out.push_back(v);
  return out;
}

std::string url_escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!e) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

// Blanks become %20 and not "+": the fields q = "a b" and n = "1&2" give "q=a%20b&n=1%262".
// Testing out for emptiness is enough to place the "&", because even an empty pair adds "=".
std::string url_encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_escape(k);
    out += '=';
    out += url_escape(v);
  }
  return out;
}

// ---- Client ----

struct Client::Impl {
  // Only default_headers changes after construction, so the other options are read without
  // opts_mu.
  ClientOptions opts;
  mutable std::mutex opts_mu;  // default headers may change while requests run
  std::vector<std::string> secrets;  // proxy login and password, raw and decoded, blanked out of error details

  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the number libcurl passes to lock_cb and
  // unlock_cb.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  mutable std::mutex pool_mu;
  // Holds idle handles only. A leased handle is absent, so two threads cannot run requests on the
  // same one; the pool grows to the largest number leased at once.
  std::vector<CURL*> pool;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  CURL* take() {
    {
      std::lock_guard lk(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    // Created outside the lock, so other threads can take and return handles meanwhile.
    CURL* h = curl_easy_init();
    if (!h) throw TransportError("other", "curl_easy_init failed");
    setup_handle(h);
    return h;
  }

  // Handles are not reset between requests (curl_easy_reset would drop the cookie-engine list and leak it): what
  // is the same for every request of this client is set once here, the rest by each request and undone on return.
  void setup_handle(CURL* h) {
    // The share carries the cookie store; the empty cookie "file" switches the cookie engine on.
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; the caller gets the 3xx answer itself.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // An empty proxy turns off the environment's http_proxy/https_proxy/all_proxy; an empty no-proxy list keeps
    // NO_PROXY from routing around the configured proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, opts.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Otherwise the proxy's answer to CONNECT would reach _on_header and look like an answer of
    // the server.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
      // Without a directory, only the certificates in the given file count as trust roots.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(opts.connect_timeout * 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // The shared cache keeps one idle connection per thread that used it; libcurl's default of 5 would churn.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 64L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &_on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &_on_write);
  }

  void give_back(CURL* h) {
    // Nothing may point at the finished request's memory.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    // All request pointers are cleared before this point, because another thread may take the
    // handle as soon as it is in the pool.
    std::lock_guard lk(pool_mu);
    pool.push_back(h);
  }

  // RAII holder so every exit returns the handle.
  struct Lease {
    Impl* impl;
    CURL* h;
    explicit Lease(Impl* i) : impl(i), h(i->take()) {}
    ~Lease() { impl->give_back(h); }
  };

  std::string scrub(std::string s) const {
    for (auto& secret : secrets) _replace_all(s, secret, "***");
    return s;
  }

  ClientResponse perform(const ClientRequest& req, Transfer& t, bool decode_body);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  _global_init();
  auto& im = *impl_;
  im.opts = std::move(options);
  if (!im.opts.proxy.empty()) {
    CURLU* u = curl_url();
    // The flag lets the parser accept schemes that libcurl cannot fetch from, such as socks5;
    // proxy_usable then decides which are allowed.
    bool ok = u && curl_url_set(u, CURLUPART_URL, im.opts.proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (ok) {
      for (auto which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        // Each part is stored as written and percent-decoded, so scrub blanks a password "p%40ss"
        // as well as its decoded form "p@ss".
        for (unsigned flags : {0u, unsigned(CURLU_URLDECODE)}) {
          char* v = nullptr;
          if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v && *v) im.secrets.emplace_back(v);
          curl_free(v);
        }
      }
    }
    if (u) curl_url_cleanup(u);
    // Never put the URL itself into the message: it may hold the proxy password.
    if (!ok || !proxy_usable(im.opts.proxy))
      throw std::invalid_argument("proxy URL must start with http://, https://, socks5:// or socks5h://");
  }
  im.share = curl_share_init();
  if (!im.share) throw std::runtime_error("curl_share_init failed");
  curl_share_setopt(im.share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(im.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  // The lock callbacks receive the heap-allocated Impl, so this address must stay valid until the
  // share is cleaned up.
  curl_share_setopt(im.share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Lets a request reuse a connection that another pooled handle opened.
  curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

Client::~Client() {
  // Handles go before the share, which libcurl refuses to free while a handle is attached. No
  // request may still be running, since its handle would be missing from the pool.
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  impl_->pool.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

bool Client::has_proxy() const { return !impl_->opts.proxy.empty(); }

bool Client::proxy_usable(std::string_view url) {
  _global_init();
  std::string text(url);
  // c_str() would end at a NUL, so only the beginning of the text would be checked.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  std::string scheme, host;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = utf8::lower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return !host.empty() && (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h");
}

void Client::set_default_header(std::string_view name, std::string_view value) {
  if (!_header_ok(name, value)) throw std::invalid_argument("header name or value not allowed");
  std::lock_guard lk(impl_->opts_mu);
  auto& hs = impl_->opts.default_headers;
  // Removes every spelling of the name first, so "user-agent" replaces "User-Agent". Requests that
  // have already merged their headers keep the old value.
  for (auto it = hs.begin(); it != hs.end();) it = _iequal(it->first, name) ? hs.erase(it) : it + 1;
  hs.emplace_back(std::string(name), std::string(value));
}

ClientResponse Client::Impl::perform(const ClientRequest& req, Transfer& t, bool decode_body) {
  // Acquired first and therefore released last, after the header list and the MIME data are freed;
  // each exception below also returns the handle this way.
  Lease lease(this);
  CURL* h = lease.h;

  // HeaderList: the client's defaults unless the request names the same header, then the request's own.
  HeaderList merged;
  {
    // Held only while the defaults are copied, so a slow transfer does not block
    // set_default_header.
    std::lock_guard lk(opts_mu);
    for (auto& [k, v] : opts.default_headers) {
      bool overridden = false;
      // A default "Accept" is dropped when the request brings its own "accept". Repeated names
      // within the request itself are all sent.
      for (auto& [rk, rv] : req.headers) overridden = overridden || _iequal(rk, k);
      if (!overridden) merged.emplace_back(k, v);
    }
  }
  for (auto& kv : req.headers) merged.push_back(kv);
  bool has_expect = false;
  curl_slist* hl = nullptr;
  struct SlistFree {
    // A reference to the pointer, because hl changes as lines are appended and the final list is
    // the one to free.
    curl_slist*& l;
    ~SlistFree() { curl_slist_free_all(l); }
  } slist_free{hl};
  for (auto& [k, v] : merged) {
    if (!_header_ok(k, v)) throw TransportError("bad_request", "header not allowed: " + k);
    has_expect = has_expect || _iequal(k, "expect");
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // On failure the append returns null and leaves the old list intact, so hl is overwritten only
    // on success and slist_free can still release it.
    curl_slist* nl = curl_slist_append(hl, line.c_str());
    if (!nl) throw TransportError("other", "out of memory");
    hl = nl;
  }
  if (!has_expect) {  // no 100-continue round trip on uploads
    // A name with a bare colon removes the header libcurl would add by itself. If the append
    // fails, the request still goes out with libcurl's default.
    if (curl_slist* nl = curl_slist_append(hl, "Expect:")) hl = nl;
  }

  double timeout = opts.timeout;
  if (req.timeout) timeout = *req.timeout;

  // libcurl may leave this buffer empty, hence the zeroing here and the fallback to
  // curl_easy_strerror below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Only web addresses: a manifest or a caller must never make us open file://, ftp:// or the like.
  {
    std::string_view u = req.url;
    auto colon = u.find("://");
    std::string scheme = colon == std::string_view::npos ? "" : utf8::lower(u.substr(0, colon));
    if (scheme != "http" && scheme != "https") throw TransportError("url", "not an http(s) address");
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Limits the whole transfer, not just a pause in it; libcurl takes 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout * 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.idle_timeout > 0 ? 1L : 0L);
  // Less than one byte per second for this long ends the request as a timeout. An idle_timeout of
  // 0.5 is raised to the one-second minimum, and 0 switches the check off, which must be said each
  // time because the handle remembers the previous request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.idle_timeout > 0 ? std::max(1L, long(req.idle_timeout)) : 0L);
  // An empty string offers every encoding libcurl can decode. Null asks for none and leaves the
  // body as it was sent, so the byte counts and offsets of download match what is written to the
  // file.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, decode_body ? "" : nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // Borrowed part data is read through a callback, so libcurl never copies a large upload; the readers outlive mime.
  struct ViewReader {
    std::string_view data;
    size_t pos = 0;
    static size_t read(char* buf, size_t size, size_t items, void* arg) {
      auto* r = static_cast<ViewReader*>(arg);
      // Ten bytes read through a four-byte buffer come as 4, 4, 2 and then 0, which libcurl takes
      // as the end.
      size_t n = std::min(size * items, r->data.size() - r->pos);
      std::memcpy(buf, r->data.data() + r->pos, n);
      r->pos += n;
      return n;
    }
    // libcurl rewinds through this when it has to send the body again. An offset equal to the size
    // is valid and means the end.
    static int seek(void* arg, curl_off_t offset, int origin) {
      auto* r = static_cast<ViewReader*>(arg);
      if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->data.size()) return CURL_SEEKFUNC_FAIL;
      r->pos = static_cast<size_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
  };
  // libcurl keeps raw pointers to the readers, so each has its own allocation: growing the vector
  // must not move them.
  std::vector<std::unique_ptr<ViewReader>> readers;
  curl_mime* mime = nullptr;
  struct MimeFree {
    curl_mime*& m;
    ~MimeFree() { curl_mime_free(m); }
  } mime_free{mime};
  // Back to a plain GET first: the handle may come from a POST, a HEAD or a DELETE.
  const std::string& method = req.method;
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (!req.parts.empty()) {
    mime = curl_mime_init(h);
    for (auto& p : req.parts) {
      curl_mimepart* mp = curl_mime_addpart(mime);
      curl_mime_name(mp, p.name.c_str());
      if (p.borrowed) {
        // Only a view is stored, so the caller's bytes must stay valid until the request ends.
        readers.push_back(std::make_unique<ViewReader>(ViewReader{*p.borrowed}));
        curl_mime_data_cb(mp, static_cast<curl_off_t>(p.borrowed->size()), &ViewReader::read, &ViewReader::seek, nullptr,
                          readers.back().get());
      } else {
        curl_mime_data(mp, p.data.data(), p.data.size());
      }
      if (p.filename) {
        curl_mime_filename(mp, p.filename->c_str());
        curl_mime_type(mp, p.content_type.empty() ? "application/octet-stream" : p.content_type.c_str());
      } else if (!p.content_type.empty()) {
        curl_mime_type(mp, p.content_type.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    // A MIME body makes the request a POST; this changes only the method word that is sent.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
  } else if (method == "HEAD") {
    // Setting HEAD as a custom word instead would make libcurl wait for the body that
    // Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST sets its body even when empty, so that it is sent with length 0; other methods get
    // one only if there is something to send.
    if (method == "POST" || !req.body.empty()) {
      // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
      // req.body must stay unchanged during the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = req.stop.stop_possible() ? _perform_stoppable(h, req.stop, t) : curl_easy_perform(h);
  if (rc == CURLE_OK && !t.finish_head()) rc = CURLE_ABORTED_BY_CALLBACK;  // answer without a body
  if (rc != CURLE_OK) {
    // The flag comes first because libcurl reports a callback's refusal as a write error, which
    // would read as "io".
    std::string kind = t.cancelled ? "cancelled" : _kind_of(rc, !opts.proxy.empty());
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw TransportError(kind, scrub(detail));
  }
  if (t.resp.status == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = int(code);
  }
  return std::move(t.resp);
}

ClientResponse Client::send(const ClientRequest& req) {
  Transfer t;
  return impl_->perform(req, t, true);
}

// Both functions are borrowed by address until perform returns. With an on_data the returned body
// is empty; without one it is collected as in send.
ClientResponse Client::stream(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& on_head,
                        const std::function<bool(std::string_view)>& on_data) {
  Transfer t;
  t.on_head = &on_head;
  t.on_data = &on_data;
  return impl_->perform(req, t, false);
}

// offset is the number of bytes the file already holds. With 1000 the request asks for
// "bytes=1000-": a 206 answer is appended, while any other 2xx is taken as the whole content and
// overwrites the file.
ClientResponse Client::download(ClientRequest req, const std::filesystem::path& file, uint64_t offset,
                          const std::function<bool(uint64_t, uint64_t)>& progress) {
  constexpr size_t ERROR_BODY_MAX = 64 * 1024;
  for (auto it = req.headers.begin(); it != req.headers.end();)
    it = _iequal(it->first, "range") ? req.headers.erase(it) : it + 1;
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  std::ofstream out;
  bool to_file = false, io_failed = false;
  uint64_t done = 0, total = 0;
  std::string error_body;
  std::function<bool(const ClientResponse&)> on_head = [&](const ClientResponse& head) {
    if (head.status < 200 || head.status > 299) return true;  // the error body is kept, the file untouched
    to_file = true;
    if (auto cl = head.header("content-length")) {
      try {
        // For a 206 this counts only the remaining part: resuming a 5000-byte file at 1000 gives a
        // total of 4000, with done starting at 0. A missing or unreadable length leaves 0.
        total = std::stoull(*cl);
      } catch (...) {
        total = 0;
      }
    }
    auto mode = std::ios::binary | (head.status == 206 ? std::ios::app : std::ios::trunc);
    out.open(file, mode);
    if (!out) {
      io_failed = true;
      return false;
    }
    return true;
  };
  std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
    if (!to_file) {
      // Anything beyond the limit is dropped, but the transfer goes on so that the caller still
      // gets the status and headers.
      if (error_body.size() < ERROR_BODY_MAX)
        error_body.append(piece.substr(0, ERROR_BODY_MAX - error_body.size()));
      return true;
    }
    out.write(piece.data(), std::streamsize(piece.size()));
    if (!out) {
      io_failed = true;
      return false;
    }
    done += piece.size();
    return !progress || progress(done, total);
  };
  ClientResponse r;
  try {
    r = stream(req, on_head, on_data);
  } catch (const TransportError& e) {
    out.close();
    // A failed open or write makes a callback return false, which arrives here as "cancelled"; the
    // flag restores the real cause.
    if (io_failed) throw TransportError("io", "cannot write " + utf8::of_path(file));
    throw;
  }
  // A 2xx answer with an empty body still creates (or empties) the file.
  out.close();
  // Closing flushes buffered bytes, so a full disk may show only now. The to_file test matters
  // because closing a stream that was never opened also sets the fail bit.
  if (io_failed || (to_file && out.fail())) throw TransportError("io", "cannot write " + utf8::of_path(file));
  r.body = std::move(error_body);
  return r;
}

// ---- cookies ----

void Client::set_cookie(const Cookie& c) {
  if (c.domain.empty() || c.name.empty() || !_cookie_text_ok(c.name, true) || !_cookie_text_ok(c.value, false) ||
      !_cookie_text_ok(c.domain, true) || !_cookie_text_ok(c.path, false))
    throw std::invalid_argument("cookie name, value or domain not allowed");
  std::string domain = c.domain;
  // Whether subdomains match is carried by the separate flag, so ".example.com" is stored as
  // "example.com".
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  // Netscape cookie-file line: domain, subdomains, path, secure, expiry, name, value.
  std::string line = (c.http_only ? "#HttpOnly_" : "") + domain + "\t" + (c.include_subdomains ? "TRUE" : "FALSE") +
                     "\t" + (c.path.empty() ? "/" : c.path) + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" +
                     std::to_string(c.expires) + "\t" + c.name + "\t" + c.value;
  // Any handle will do: the cookie goes into the shared store, which all handles of this client
  // use.
  Impl::Lease lease(impl_.get());
  curl_easy_setopt(lease.h, CURLOPT_COOKIELIST, line.c_str());
}

void Client::set_cookie(std::string_view domain, std::string_view name, std::string_view value) {
  Cookie c;
  c.domain = std::string(domain);
  c.name = std::string(name);
  c.value = std::string(value);
  set_cookie(c);
}

std::vector<Cookie> Client::cookies() const {
  std::vector<Cookie> out;
  Impl::Lease lease(impl_.get());
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(lease.h, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* it = list; it; it = it->next) {
    std::string_view line(it->data);
    Cookie c;
    if (line.substr(0, 10) == "#HttpOnly_") {
      c.http_only = true;
      line.remove_prefix(10);
    }
    std::vector<std::string_view> f;
    size_t start = 0;
    // Runs one step past the end so that the last field, which has no tab behind it, is added too:
    // "a<tab>b" is cut at 1 and at 3.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    // The six fields up to the name are required; a missing seventh is read as an empty value.
    if (f.size() < 6) continue;
    c.domain = std::string(f[0]);
    if (!c.domain.empty() && c.domain.front() == '.') c.domain.erase(0, 1);
    c.include_subdomains = f[1] == "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    try {
      // In this format 0 marks a session cookie, and an unreadable expiry is treated the same way.
      c.expires = std::stoll(std::string(f[4]));
    } catch (...) {
      c.expires = 0;
    }
    c.name = std::string(f[5]);
    c.value = f.size() > 6 ? std::string(f[6]) : std::string();
    out.push_back(std::move(c));
  }
  curl_slist_free_all(list);
  return out;
}

// Returns the first match and ignores the path. The domain must be equal apart from letter case
// and a leading dot, so "example.com" does not find a cookie of "shop.example.com"; an empty
// domain accepts any.
std::optional<std::string> Client::cookie(std::string_view name, std::string_view domain) const {
  std::string want_domain(domain);
  if (!want_domain.empty() && want_domain.front() == '.') want_domain.erase(0, 1);
  for (auto& c : cookies())
    if (c.name == name && (want_domain.empty() || _iequal(c.domain, want_domain))) return c.value;
  return std::nullopt;
}

void Client::clear_cookies() {
  Impl::Lease lease(impl_.get());
  // libcurl takes "ALL" as a command to erase every cookie, here in the store shared by all
  // handles.
  curl_easy_setopt(lease.h, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace zf::http
