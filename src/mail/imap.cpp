#include "mail/imap.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace zf::mail {

namespace {

size_t _append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t _discard(char*, size_t size, size_t n, void*) { return size * n; }

// A mailbox on this machine (a local mail bridge): what goes to it never leaves the machine.
bool _loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char ch) { return ch == '.' || (ch >= '0' && ch <= '9'); });
}

}  // namespace

struct ImapReader::Curl {
  CURL* h = nullptr;
  std::string lines;  // every response line of the last command, as the server sent it
  char error[CURL_ERROR_SIZE] = {};
  ~Curl() {
    if (h) curl_easy_cleanup(h);  // sends LOGOUT on a connection that is still up
  }
};

std::string imap_quote(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

ImapReader::ImapReader(const Mailbox& box) : c_(std::make_unique<Curl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  c_->h = curl_easy_init();
  if (!c_->h) throw ImapError("libcurl не запустился");
  url_ = std::string(box.tls ? "imaps://" : "imap://") + box.host + ":" + std::to_string(box.port > 0 ? box.port : 993) +
         "/";
  CURL* h = c_->h;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, box.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, box.password.c_str());
  long secs = static_cast<long>(box.timeout > 0 ? box.timeout : 20);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, secs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, secs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!box.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, box.ca_file.c_str());
  // Without TLS from the start the password would cross the network in the clear: the connection must turn to TLS
  // (STARTTLS) before the login, or no login is sent at all. Only a mailbox on this machine may go without.
  plain_refused_ = !box.tls && !_loopback(box.host);
  if (plain_refused_) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c_->error);
  // libcurl hands every response line of a custom command to the header callback; the body callback only gets
  // the lines it recognises, which leaves out a fetched mail.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c_->lines);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _discard);
  // Logs in and asks nothing else: the URL names no folder.
  _command("NOOP");
}

ImapReader::~ImapReader() = default;

std::string ImapReader::_command(const std::string& command) {
  c_->lines.clear();
  c_->error[0] = 0;
  curl_easy_setopt(c_->h, CURLOPT_CUSTOMREQUEST, command.c_str());
  CURLcode rc = curl_easy_perform(c_->h);
  if (rc != CURLE_OK) {
    std::string why = c_->error[0] ? c_->error : curl_easy_strerror(rc);
    if (rc == CURLE_LOGIN_DENIED) why = "вход отклонён: " + why;
    if (rc == CURLE_USE_SSL_FAILED && plain_refused_)
      why = "сервер не предлагает шифрование (STARTTLS), пароль не отправлен открытым текстом — включите SSL/TLS "
            "(обычно порт 993): " + why;
    throw ImapError(why);
  }
  return c_->lines;
}

void ImapReader::examine(const std::string& folder) { _command("EXAMINE " + imap_quote(folder.empty() ? "INBOX" : folder)); }

std::vector<int64_t> search_ids(std::string_view lines) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("* SEARCH")) continue;
    line.remove_prefix(8);
    while (!line.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      if (ec != std::errc()) break;
      ids.push_back(v);
      line.remove_prefix(static_cast<size_t>(p - line.data()));
    }
  }
  return ids;
}

std::optional<std::string> fetched_mail(std::string_view lines) {
  // "* <seq> FETCH (BODY[] {<size>}\r\n" then exactly <size> bytes of the mail.
  size_t open = lines.find("BODY[] {");
  if (open == std::string_view::npos) return std::nullopt;
  size_t num = open + 8;
  size_t close = lines.find('}', num);
  if (close == std::string_view::npos) return std::nullopt;
  size_t size = 0;
  auto [p, ec] = std::from_chars(lines.data() + num, lines.data() + close, size);
  if (ec != std::errc() || p != lines.data() + close) return std::nullopt;
  size_t start = close + 1;
  if (lines.substr(start, 2) == "\r\n") start += 2;
  else if (lines.substr(start, 1) == "\n") start += 1;
  return std::string(lines.substr(std::min(start, lines.size()), size));
}

std::vector<int64_t> ImapReader::search(const std::string& from) {
  return search_ids(_command(from.empty() ? std::string("SEARCH ALL") : "SEARCH FROM " + imap_quote(from)));
}

std::string ImapReader::fetch(int64_t seq) {
  // BODY.PEEK leaves the \Seen flag as it is (the folder is read-only anyway).
  auto mail = fetched_mail(_command("FETCH " + std::to_string(seq) + " BODY.PEEK[]"));
  if (!mail) throw ImapError("сервер не отдал письмо " + std::to_string(seq));
  return *mail;
}

}  // namespace zf::mail
