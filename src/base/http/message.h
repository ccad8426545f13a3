// HTTP messages as the program's handlers see them: no Beast types leak out of src/base/http.
#pragma once
#include <filesystem>
#include <map>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zf::http {

// Header fields in arrival order; names compare without ASCII case, repeats (Set-Cookie) are kept.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  void remove(std::string_view name);
  std::optional<std::string> find(std::string_view name) const;  // first field
  std::string get(std::string_view name, std::string_view def = "") const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

// Decoded name/value pairs of a query string or URL-encoded form; repeated keys ("node_ids[]") are kept in order.
class Params {
 public:
  using Item = std::pair<std::string, std::string>;
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string> find(std::string_view name) const;  // first value
  std::string get(std::string_view name, std::string_view def = "") const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<Item> items_;
};

// One part of a multipart/form-data body. The data is kept byte for byte (files are binary).
struct Part {
  std::string name;          // from Content-Disposition, UTF-8
  std::string filename;      // empty when the part is no file; filename* (RFC 5987) wins over filename
  bool has_filename = false;  // filename="" still marks a file field
  std::string content_type;  // as sent, empty when absent
  Headers headers;
  std::string data;  // empty when the parts were read without copying their data
  // Where the data lies in the body it was read from, so a large upload can be used in place.
  size_t offset = 0, size = 0;
};

// Raised by handlers (and by the Request helpers) for a refusal with a status: translated to
// {"error": {"code", "message"}} unless the router's error hook says otherwise.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

struct Request {
  std::string method;        // upper case as sent: "GET", "POST"
  std::string target;        // request target as received: "/chat/?node=5"
  std::string path;          // percent-decoded path without the query: "/chat/"
  std::string query_string;  // raw text after "?"
  Params query;              // decoded query parameters
  std::map<std::string, std::string, std::less<>> path_params;  // "{id}" captures of the matched route
  Headers headers;
  std::string body;
  std::string peer;  // "127.0.0.1:54321"
  uint16_t local_port = 0;  // the server's port the request came in on
  // Set by a guard that recognised the caller (Router::guard): only such a connection may idle long between requests.
  bool trusted = false;

  std::string param(std::string_view name) const;  // path parameter, "" when absent
  std::string header(std::string_view name) const { return headers.get(name); }
  std::string cookie(std::string_view name) const;  // from the Cookie header(s), "" when absent
  std::string media_type() const;  // Content-Type without parameters, lower case: "application/json"

  std::optional<std::string> query_param(std::string_view name) const { return query.find(name); }
  std::string query_value(std::string_view name, std::string_view def = "") const { return query.get(name, def); }
  // Integer query parameter: def when absent or empty, HttpError 422 when present but no integer.
  long long query_int(std::string_view name, long long def) const;

  Json json() const;         // the body as JSON; HttpError 422 when it is none
  Json json_object() const;  // same, and it must be an object (422 otherwise)
  Params form() const;       // application/x-www-form-urlencoded body
  // multipart/form-data parts; HttpError 400 when the body is not a complete multipart body. copy_data false leaves
  // each part's data in the body (Part::offset, Part::size): a large upload then stays in memory once.
  std::vector<Part> multipart(bool copy_data = true) const;
  // The data of a part read from this request's body.
  std::string_view part_data(const Part& p) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::filesystem::path file;  // when set, the answer's body is this file (streamed), 404 if it cannot be opened
  bool drop = false;           // close the connection without answering (simulating a reset)
  // Content-Length announced instead of the body's own; the body goes out (cut to it) and the connection closes.
  // Simulates a peer that breaks off mid-body or lies about the size.
  std::optional<uint64_t> stated_length;

  static Response json(const Json& j, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 302);
  // content_type "" guesses it from the extension.
  static Response send_file(std::filesystem::path path, std::string content_type = "");
  static Response empty(int status);
  // The program's error body: {"error": {"code": ..., "message": ...}}.
  static Response error(int status, std::string_view code, std::string_view message);
  static Response dropped();

  Response& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  Response& set_cookie(std::string line) { return header("Set-Cookie", std::move(line)); }
};

// Content type for a file name by its extension ("application/octet-stream" when unknown).
std::string mime_type(const std::filesystem::path& p);

}  // namespace zf::http
