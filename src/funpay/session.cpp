/*
 * Carries one account's requests to the marketplace and sorts the outcomes into typed errors. The
 * request methods build a request with an empty URL and pass it to Io::send, which takes hold of
 * the client, fills in the address, waits its turn in _pace, sends, and throws on a failed
 * outcome. What returns is decoded to text and, where JSON is expected, parsed. runner posts the
 * csrf token that bootstrap stores, so bootstrap has to come first. Client, pacing and identity
 * have separate mutexes, so a thread waiting its turn does not hold up readers of the token.
 */
#include "funpay/session.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/html.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "funpay/decode.h"

namespace zf::funpay {
namespace {

auto _log() {
  static auto l = zf::log::get("zf.funpay");
  return l;
}

// The steady clock never jumps, so a change of the system time cannot stretch or cancel a pause.
double _mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Paths begin with "/", so a slash left on the base would be doubled when the two are joined.
std::string _rstrip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Host of an origin such as "https://funpay.com" or "http://127.0.0.1:8080" (the cookie's domain).
std::string _host_of(std::string_view base) {
  size_t p = base.find("://");
  std::string_view rest = p == std::string_view::npos ? base : base.substr(p + 3);
  rest = rest.substr(0, rest.find('/'));
  // Login data ends at the last '@': "u:p@host:8080" becomes "host:8080" here, and the last line
  // then drops the port.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // The colons of such an address would be mistaken for the port separator, so the brackets set
  // the limits: "[::1]:8080" gives "::1".
  if (!rest.empty() && rest.front() == '[') {  // IPv6 literal
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Short Russian names of transport failures, as the seller reads them in the journal.
std::string _failure_name(const std::string& kind) {
  if (kind == "timeout") return "таймаут";
  if (kind == "dns") return "адрес не найден";
  if (kind == "connect") return "нет соединения";
  if (kind == "proxy") return "ошибка прокси";
  if (kind == "reset") return "соединение разорвано";
  if (kind == "tls") return "ошибка TLS";
  if (kind == "protocol") return "ошибка протокола";
  if (kind == "url") return "неверный адрес";
  return "сбой сети";
}

http::HeaderList _xhr_headers(const std::string& base, std::string_view accept) {
  return {{"X-Requested-With", "XMLHttpRequest"},
          {"Accept", std::string(accept)},
          {"Referer", base + "/"},
          {"Origin", base}};
}

}  // namespace

struct FunPaySession::Io {
  // Paces, sends and classifies; a status of 400 or more raises NetworkError "HTTP <status> на <path>".
  static http::ClientResponse send(FunPaySession& s, std::string_view path, http::ClientRequest req);
  static std::string text(const http::ClientResponse& resp) {
    return decode_body(resp.body, content_charset(resp.header("content-type").value_or("")));
  }
  static std::string send_text(FunPaySession& s, std::string_view path, http::ClientRequest req) {
    return text(send(s, path, std::move(req)));
  }
};

std::string default_base() {
  const char* env = std::getenv("ZF_FUNPAY");
  // A variable that is set but blank counts as unset and falls through to BASE.
  std::string b = env ? utf8::trim(env) : std::string();
  if (b.empty()) b = std::string(BASE);
  return _rstrip_slash(std::move(b));
}

namespace {
constexpr const char* BAD_PROXY = "Прокси не разобрать — нужен вид http://логин:пароль@хост:порт или socks5://хост:порт.";
}  // namespace

// Checks the trimmed key, the same form the constructor puts into the cookie. Bytes from 0x80 up
// pass here; if the client refuses the value later, the constructor turns that into SessionExpired
// as well.
std::string key_problem(std::string_view golden_key) {
  // What a Cookie header cannot carry: a key pasted with its attributes ("…; Path=/") holds a ';'.
  for (unsigned char c : utf8::trim(golden_key))
    if (c < 0x20 || c == 0x7f || c == ';')
      return "golden_key содержит «;» или служебные символы — скопируйте только значение cookie, без Path, Domain и "
             "прочего.";
  return {};
}

std::string proxy_problem(std::string_view proxy) {
  std::string p = utf8::trim(proxy);
  if (p.empty() || http::Client::proxy_usable(p)) return {};
  return BAD_PROXY;
}

// host_ is computed from base_. This works because the class declares base_ first and members are
// initialised in declaration order, so keep that order when moving fields.
FunPaySession::FunPaySession(std::string_view golden_key, SessionOptions options)
    : base_(_rstrip_slash(options.base.empty() ? default_base() : utf8::trim(options.base))),
      proxy_(utf8::trim(options.proxy)),
      host_(_host_of(base_)),
      min_gap_(options.min_gap),
      jitter_(options.jitter) {
  // uniform_real_distribution requires the lower bound not to exceed the upper one, so a reversed
  // pair is put in order before _pace uses it.
  if (jitter_.first > jitter_.second) std::swap(jitter_.first, jitter_.second);
  if (std::string why = key_problem(golden_key); !why.empty()) throw SessionExpired(why);
  if (std::string why = proxy_problem(proxy_); !why.empty()) throw FunPayError(why);
  std::random_device rd;
  // Two draws of the device fill the high and low halves of the 64-bit seed.
  rng_.seed((uint64_t(rd()) << 32) ^ rd());

  http::ClientOptions co;
  co.proxy = proxy_;
  co.connect_timeout = options.connect_timeout;
  co.timeout = options.timeout;
  co.default_headers = {{"User-Agent", std::string(UA)},
                        {"Accept-Language", "ru-RU,ru;q=0.9,en;q=0.7"},
                        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
  try {
    client_ = std::make_shared<http::Client>(std::move(co));
  } catch (const std::invalid_argument&) {
    // The client's message never holds the URL; ours neither, it may carry a password.
    throw FunPayError(BAD_PROXY);
  }
  http::Cookie c;
  c.domain = host_;
  c.name = "golden_key";
  c.value = utf8::trim(golden_key);
  // By the cookie rules a Secure cookie is not sent over plain http, so the flag is set only for
  // an https base.
  c.secure = base_.starts_with("https://");
  try {
    client_->set_cookie(c);
  } catch (const std::invalid_argument&) {
    throw SessionExpired("golden_key содержит недопустимые символы");
  }
}

FunPaySession::~FunPaySession() = default;

void FunPaySession::close() {
  std::shared_ptr<http::Client> old;
  {
    std::lock_guard lk(client_mu_);
    // Only the pointer is moved out under the lock. old lives outside this block, so if it is the
    // last reference, the client is destroyed after the mutex is released. A second call swaps in
    // null and changes nothing.
    old.swap(client_);
  }
  // Requests still in flight hold their own reference; the client goes with the last of them.
}

// Hands out a counted reference, so a client in use outlives close(). The result is null once the
// session is closed, and callers must check for that.
std::shared_ptr<http::Client> FunPaySession::_client() const {
  std::lock_guard lk(client_mu_);
  return client_;
}

std::string FunPaySession::csrf() const {
  std::lock_guard lk(id_mu_);
  return csrf_;
}

std::string FunPaySession::username() const {
  std::lock_guard lk(id_mu_);
  return username_;
}

std::optional<std::string> FunPaySession::cookie(std::string_view name) const {
  auto client = _client();
  if (!client) return std::nullopt;
  return client->cookie(name, host_);
}

void FunPaySession::_pace() {
  // The lock is held across the sleep so that the threads sharing this session start their requests one by one;
  // it is released before the request itself, so requests may still be in flight together.
  std::lock_guard lk(pace_mu_);
  // Drawn under the lock because the generator is shared state too.
  double j = std::uniform_real_distribution<double>(jitter_.first, jitter_.second)(rng_);
  if (last_start_ > 0) {
    // With a gap of 0.5, a draw of 0.3 and 0.2 seconds since the last start, the wait is 0.6
    // seconds. The first request finds last_start_ at 0 and goes at once.
    double wait = min_gap_ + j - (_mono() - last_start_);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  // Read again after the sleep, so that the next gap is counted from the actual start and not from
  // the moment this thread arrived.
  last_start_ = _mono();
}

http::ClientResponse FunPaySession::Io::send(FunPaySession& s, std::string_view path, http::ClientRequest req) {
  // A path that does not start with "/" would change the host the request goes to.
  if (path.empty() || path.front() != '/') throw std::invalid_argument("marketplace path must start with /");
  // Taken before pacing: a closed session fails at once instead of waiting first, and a close()
  // during the wait leaves this request its client.
  auto client = s._client();
  if (!client) throw NetworkError("сессия закрыта", "closed");
  req.url = s.base_ + std::string(path);
  s._pace();
  http::ClientResponse r;
  try {
    r = client->send(req);
  } catch (const http::TransportError& e) {
    _log()->debug("{} {}: {} ({})", req.method, path, e.kind(), e.detail());
    // Only the kind and its short name reach the caller; the detail stays in the debug log.
    throw NetworkError(_failure_name(e.kind()), e.kind());
  }
  // Must stand before the general check for 400 and above, which would otherwise report these
  // statuses as an ordinary NetworkError.
  if (r.status == 403 || r.status == 429 || r.status == 503) {
    bool cf = false;
    // Name and value are joined and lowercased, so a header "CF-Ray" with the value "abc" is
    // searched as "cf-ray:abc" and matches by its name.
    for (auto& [k, v] : r.headers) cf = cf || utf8::lower(k + ":" + v).find("cf-") != std::string::npos;
    _log()->warn("{} {}: HTTP {}{}", req.method, path, r.status, cf ? " (cloudflare)" : "");
    throw Challenge(r.status, cf ? "cloudflare" : "");
  }
  // Redirects to other places are not errors here: they are below 400 and are returned as they
  // are.
  if ((r.status == 301 || r.status == 302) && r.location().find("/account/login") != std::string::npos)
    throw SessionExpired("редирект на вход");
  if (r.status >= 400) throw NetworkError("HTTP " + std::to_string(r.status) + " на " + std::string(path), "http");
  return r;
}

std::string FunPaySession::get(std::string_view path) {
  return Io::send_text(*this, path, http::ClientRequest::get(""));
}

std::string FunPaySession::post_form(std::string_view path, const FormFields& fields) {
  return Io::send_text(*this, path, http::ClientRequest::form("", fields, _xhr_headers(base_, "*/*")));
}

Json FunPaySession::post_json(std::string_view path, const Json& body) {
  http::HeaderList h = _xhr_headers(base_, "application/json");
  h.emplace_back("Content-Type", "application/json");
  std::string text = Io::send_text(*this, path, http::ClientRequest::json("POST", "", body, std::move(h)));
  auto j = json::parse(text);
  if (!j) throw Challenge(200, std::string(path) + " вернул не JSON");
  // Valid JSON that is not an object, such as a list, becomes {}, so callers can rely on an
  // object. runner is stricter and throws in that case.
  return j->is_object() ? std::move(*j) : Json::object();
}

std::string FunPaySession::post_multipart(std::string_view path, const std::vector<FilePart>& files,
                                          const FormFields& fields) {
  std::vector<http::FormPart> parts;
  for (auto& f : files) parts.push_back({f.field, f.data, f.filename, f.content_type});
  // No filename marks the part as an ordinary form field; these follow the files.
  for (auto& [k, v] : fields) parts.push_back({k, v, std::nullopt, ""});
  return Io::send_text(*this, path,
                       http::ClientRequest::multipart("", std::move(parts), _xhr_headers(base_, "*/*")));
}

parse::AppData FunPaySession::bootstrap() {
  std::string page = get("/");
  parse::AppData ad = parse::app_data(page);
  // Thrown before anything is stored, so a failed bootstrap leaves the earlier token, name and id
  // in place.
  if (ad.userId == 0) throw SessionExpired("страница без userId");
  // The seller's name from the header's own profile link.
  std::string name;
  // Takes the text between the end of the opening tag and the closing link tag. If any of the
  // three searches fails, the name stays empty, and that empty name replaces the stored one; it is
  // not treated as an error.
  if (size_t p = page.find("class=\"user-link-name\""); p != std::string::npos)
    if (size_t gt = page.find('>', p); gt != std::string::npos)
      if (size_t end = page.find("</a>", gt); end != std::string::npos)
        name = utf8::trim(html::unescape(page.substr(gt + 1, end - gt - 1)));
  {
    std::lock_guard lk(id_mu_);
    csrf_ = ad.csrf;
    username_ = name;
  }
  user_id_.store(ad.userId);
  return ad;
}

std::string FunPaySession::tag() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 8) {
    // 252 is the largest multiple of 36 below 256: rejecting the rest keeps every character equally likely.
    for (unsigned char b : ids::random_bytes(16)) {
      // Byte 251 gives 251 % 36 = 35, the last character, '9'. The size test drops surplus bytes,
      // and the outer loop draws again when too many were rejected.
      if (b < 252 && out.size() < 8) out += ALPHABET[b % 36];
    }
  }
  return out;
}

Json FunPaySession::runner(const Json& objects, const std::optional<Json>& request) {
  FormFields f = {{"objects", json::dump(objects)},
                  {"request", request ? json::dump(*request) : std::string("false")},
                  {"csrf_token", csrf()}};
  // post_form has already thrown for transport and status failures, so what is left to check is
  // the shape of the reply.
  auto j = json::parse(post_form("/runner/", f));
  if (!j) throw Challenge(200, "runner вернул не JSON");
  if (!j->is_object()) throw Challenge(200, "runner: неожиданный ответ");
  return std::move(*j);
}

parse::RaiseResult FunPaySession::raise_lots(std::string_view game_id, std::string_view node_id,
                                             const std::vector<std::string>& node_ids) {
  FormFields f = {{"game_id", std::string(game_id)}, {"node_id", std::string(node_id)}};
  // The key is repeated for each id: "11" and "12" give two node_ids[] fields, and an empty list
  // adds none.
  for (auto& id : node_ids) f.emplace_back("node_ids[]", id);
  parse::RaiseResult r = parse::raise_response(post_form("/lots/raise", f));
  if (r.html) throw Challenge(200, "raise вернул не JSON");
  return r;
}

}  // namespace zf::funpay
