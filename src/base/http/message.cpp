/*
 * Holds the lookups on headers and parameters, the readers that turn a request's raw body, query
 * and cookies into typed values, and the builders for responses. The readers build on one another:
 * the multipart reader checks the media type, takes the boundary from the header and passes the
 * body to the form decoders. Input that cannot be read ends in an HttpError with a status and a
 * message, whereas a missing header, cookie or parameter gives a default or an empty value. The
 * request's methods here are const and cache nothing, so a repeated call parses again.
 */
#include "base/http/message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/http/forms.h"
#include "base/text.h"

namespace zf::http {

namespace {

bool _ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view _strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Removes all entries of that name and appends one, so a replaced header moves to the end of the
// list. The removal has to come first: it reads name, which the next call moves away.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return _ieq(i.first, name); });
}

// The first entry wins when a name repeats; all() returns the rest too.
std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (_ieq(k, name)) return v;
  return std::nullopt;
}

std::string Headers::get(std::string_view name, std::string_view def) const {
  auto v = find(name);
  return v ? *v : std::string(def);
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (_ieq(k, name)) out.push_back(v);
  return out;
}

// Unlike header names, parameter names are compared exactly, so "Id" and "id" are different
// parameters.
std::optional<std::string> Params::find(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Params::get(std::string_view name, std::string_view def) const {
  auto v = find(name);
  return v ? *v : std::string(def);
}

std::vector<std::string> Params::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == name) out.push_back(v);
  return out;
}

// An unknown name gives an empty string, which the caller cannot tell from an empty value.
std::string Request::param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

// Goes through the Cookie lines in order and returns the first match; the name is case-sensitive.
// From `a=1; b="2"`, asking for b gives 2 without the quotes. A missing cookie and an empty one
// both give "".
std::string Request::cookie(std::string_view name) const {
  for (const auto& line : headers.all("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view item = _strip(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = item.find('=');
      // An item without '=' is skipped, which also covers the empty piece after a trailing ';'.
      if (eq == std::string_view::npos) continue;
      if (_strip(item.substr(0, eq)) != name) continue;
      std::string_view v = _strip(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The views point into the temporary list the loop runs over, so the value must be copied
      // out.
      return std::string(v);
    }
  }
  return {};
}

std::string Request::media_type() const {
  std::string ct = headers.get("Content-Type");
  // Without a ';' find gives npos and the whole header is taken. "Text/HTML; charset=utf-8" ends
  // up as "text/html", so callers can compare with lower-case literals.
  std::string_view v = _strip(std::string_view(ct).substr(0, ct.find(';')));
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

long long Request::query_int(std::string_view name, long long def) const {
  auto v = query.find(name);
  // "n=" counts as not given and yields the default, not an error.
  if (!v || v->empty()) return def;
  long long out = 0;
  std::string_view s = *v;
  // std::from_chars accepts a minus sign but no plus sign, so a leading one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The second test rejects trailing text: "12abc" parses as 12 but stops before the end. A number
  // too large for long long is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size())
    throw HttpError(422, "bad_request", "параметр " + std::string(name) + " должен быть целым числом");
  return out;
}

Json Request::json() const {
  auto j = zf::json::parse(body);
  if (!j) throw HttpError(422, "bad_request", "тело запроса не JSON");
  return std::move(*j);
}

Json Request::json_object() const {
  Json j = json();
  // Valid JSON of another kind, such as an array or a number, is refused here, so callers can look
  // up keys directly.
  if (!j.is_object()) throw HttpError(422, "bad_request", "тело запроса должно быть JSON-объектом");
  return j;
}

// The Content-Type is not checked: a body of another kind is still split at '&' and '=' and raises
// no error.
Params Request::form() const { return parse_urlencoded(body); }

std::vector<Part> Request::multipart(bool copy_data) const {
  std::string ct = headers.get("Content-Type");
  if (media_type() != "multipart/form-data") throw HttpError(400, "bad_request", "ожидалась форма multipart/form-data");
  // Read from the header as received, not from media_type(), because that lower-cases its text and
  // a boundary is case-sensitive.
  auto boundary = header_param(ct, "boundary");
  if (!boundary || boundary->empty()) throw HttpError(400, "bad_request", "в форме нет границы частей");
  auto parts = parse_multipart(body, *boundary, copy_data);
  if (!parts) throw HttpError(400, "bad_request", "форма multipart повреждена или оборвана");
  return std::move(*parts);
}

// Gives the part's bytes whether or not multipart() copied them. With copy_data false, data is
// empty and the range is cut from this request's body, so p must come from the same request, and
// the view lasts no longer than that body. A part that is really empty has size 0 and gives an
// empty view either way.
std::string_view Request::part_data(const Part& p) const {
  // The offset test keeps substr from throwing std::out_of_range.
  if (!p.data.empty() || p.offset > body.size()) return p.data;
  return std::string_view(body).substr(p.offset, p.size);
}

Response Response::json(const Json& j, int status) {
  Response r;
  r.status = status;
  r.body = zf::json::dump(j);
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  return r;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.set("Location", std::move(location));
  return r;
}

Response Response::send_file(std::filesystem::path path, std::string content_type) {
  Response r;
  // The type is derived from path before the next statement moves path away. A type given by the
  // caller overrides the table.
  r.headers.set("Content-Type", content_type.empty() ? mime_type(path) : std::move(content_type));
  r.file = std::move(path);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::error(int status, std::string_view code, std::string_view message) {
  // The body has the shape {"error": {"code": ..., "message": ...}}, the one format for errors
  // built here.
  return json(Json{{"error", Json{{"code", std::string(code)}, {"message", std::string(message)}}}}, status);
}

// Sets just the flag; the other fields keep their defaults.
Response Response::dropped() {
  Response r;
  r.drop = true;
  return r;
}

std::string mime_type(const std::filesystem::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".zip", "application/zip"},           {".pdf", "application/pdf"},
  };
  // Lower-casing lets "A.PNG" match, so table entries must be lower case and include the dot. Just
  // the last extension counts: "a.tar.gz" is looked up as ".gz" and falls through to the generic
  // type, as does a name without an extension.
  std::string ext = utf8::lower(utf8::of_path(p.extension()));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace zf::http
