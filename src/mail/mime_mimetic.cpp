// mime.h over mimetic, for builds without GMime (Windows). mimetic splits the mail into parts and undoes base64 and
// quoted-printable; encoded words, dates and charsets, which it lacks, come from header_words.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>

// mimetic's headers predate C++17: `register` variables and std::unary_function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <mimetic/mimetic.h>
#pragma GCC diagnostic pop

#include "base/text.h"
#include "mail/header_words.h"
#include "mail/mime.h"

namespace zf::mail {

namespace {

// mimetic's parser recurses once per nested multipart or attached mail; in a mail with more nesting headers than this
// the parts of its top multipart are skipped, so a crafted mail cannot exhaust a worker thread's stack.
constexpr int MAX_NESTED = 40;

// Over a random-access range mimetic picks a parser that looks for boundaries anywhere in a line and reads before
// the start of a part of one byte; this single-pass view gets its line-by-line parser instead.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  reference operator*() const { return *p; }
  Cursor& operator++() {
    ++p;
    return *this;
  }
  Cursor operator++(int) {
    Cursor old = *this;
    ++p;
    return old;
  }
  bool operator==(const Cursor& o) const { return p == o.p; }
};

// Content-Type lines that open a nesting level (a multipart or an attached mail).
int _nesting_headers(std::string_view raw) {
  int n = 0;
  constexpr std::string_view CT = "content-type:";
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (line.size() > CT.size() && utf8::iequals(line.substr(0, CT.size()), CT)) {
      std::string_view v = line.substr(CT.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (utf8::iequals(v.substr(0, 10), "multipart/") || utf8::iequals(v.substr(0, 8), "message/")) ++n;
    }
    pos = end + 1;
  }
  return n;
}

std::string _base64(std::string_view in) {
  // Only the alphabet goes to the decoder: it skips other bytes itself, but looks one of them up past its table.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  std::string out;
  mimetic::Base64::Decoder dec;
  mimetic::decode(clean.begin(), clean.end(), dec, std::back_inserter(out));
  return out;
}

// One line of quoted-printable text, without its line end. mimetic's decoder turns every line end into "\n", drops a
// line end that follows blanks and writes "=" for blanks at the end of its input; so it gets the text between the
// line end and the trailing blanks only, and both stay as the sender wrote them.
std::string _qp_line(std::string_view in) {
  size_t text_end = in.find_last_not_of(" \t");
  text_end = text_end == std::string_view::npos ? 0 : text_end + 1;
  std::string out;
  mimetic::QP::Decoder dec;
  mimetic::decode(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(text_end), dec, std::back_inserter(out));
  out += in.substr(text_end);
  return out;
}

std::string _quoted_printable(std::string_view in) {
  std::string out;
  for (size_t pos = 0; pos < in.size();) {
    size_t nl = in.find('\n', pos);
    size_t next = nl == std::string_view::npos ? in.size() : nl + 1;
    std::string_view line = in.substr(pos, next - pos);
    size_t text_end = line.find_last_not_of("\r\n");
    text_end = text_end == std::string_view::npos ? 0 : text_end + 1;
    std::string_view text = line.substr(0, text_end);
    size_t last = text.find_last_not_of(" \t");
    if (last != std::string_view::npos && text[last] == '=') {
      out += _qp_line(text.substr(0, last));  // soft line break: the line goes on
    } else {
      out += _qp_line(text);
      out += line.substr(text_end);
    }
    pos = next;
  }
  return out;
}

std::string _content(const mimetic::MimeEntity& e) {
  const std::string& body = e.body();
  const auto& mechanism = e.header().contentTransferEncoding().mechanism();
  std::string decoded;
  if (mechanism == mimetic::ContentTransferEncoding::base64) {
    decoded = _base64(body);
  } else if (mechanism == mimetic::ContentTransferEncoding::quoted_printable) {
    decoded = _quoted_printable(body);
  } else {
    decoded = body;
  }
  return charset_text(decoded, e.header().contentType().param("charset"));
}

// A part without a Content-Type is plain text.
bool _is_text(const mimetic::ContentType& ct, const char* subtype) {
  if (ct.type().empty()) return std::string_view(subtype) == "plain";
  return ct.type() == "text" && ct.subtype() == subtype;
}

void _collect(const mimetic::MimeEntity& e, std::vector<TextPart>& out) {
  const auto& ct = e.header().contentType();
  if (ct.isMultipart()) {
    if (ct.param("boundary").empty()) return;  // nothing can be told apart
    for (const mimetic::MimeEntity* child : e.body().parts()) {
      if (child) _collect(*child, out);
    }
    return;
  }
  // An attached mail (message/rfc822) is another mail: its texts are not this mail's.
  bool html = _is_text(ct, "html");
  if (html || _is_text(ct, "plain")) out.push_back({html, _content(e)});
}

std::string _field(const mimetic::Header& h, const char* name) {
  return h.hasField(name) ? h.field(name).value() : std::string();
}

const WordCodecs CODECS{_base64, _qp_line};

}  // namespace

Mail parse(std::string_view raw) {
  Mail mail;
  if (raw.empty()) return mail;  // no message at all, not one with an empty body
  try {
    mimetic::MimeEntity me;
    int mask = _nesting_headers(raw) > MAX_NESTED ? mimetic::imChildParts : mimetic::imNone;
    me.load(Cursor{raw.data()}, Cursor{raw.data() + raw.size()}, mask);
    const mimetic::Header& h = me.header();
    mail.subject = decode_header(_field(h, "Subject"), CODECS);
    if (h.hasField("Date")) mail.date = parse_date(_field(h, "Date"));
    const auto& ct = h.contentType();
    if (ct.isMultipart()) {
      _collect(me, mail.parts);
    } else if (ct.type() != "message") {
      mail.parts.push_back({_is_text(ct, "html"), _content(me)});
    }
  } catch (...) {
    // What was read so far stands.
  }
  return mail;
}

}  // namespace zf::mail
