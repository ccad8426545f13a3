// mime.h over GMime 3.
#include <gmime/gmime.h>

#include <mutex>

#include "base/text.h"
#include "mail/header_words.h"
#include "mail/mime.h"

namespace zf::mail {

namespace {

// parse() runs this before any other GMime call; call_once makes threads that arrive together wait
// until the library is set up.
void _init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// A GObject released at the end of the scope.
template <typename T>
struct Owned {
  T* p;
  explicit Owned(T* ptr) : p(ptr) {}
  ~Owned() {
    if (p) g_object_unref(p);
  }
  // A copy would hold the same pointer, and the two destructors would give up one reference twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

std::string _decoded_content(GMimePart* part) {
  // Borrowed from the part, so it is not wrapped in Owned: releasing it here would take away the
  // part's own reference.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  Owned<GMimeStream> mem(g_mime_stream_mem_new());
  Owned<GMimeStream> filtered(g_mime_stream_filter_new(mem.p));
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // UTF-8 and ASCII need no converter. A charset that GMime cannot convert yields a null filter,
  // and its bytes pass through unchanged; either way sanitize() below has the last word.
  if (charset && *charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    if (GMimeFilter* f = g_mime_filter_charset_new(charset, "UTF-8")) {
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.p), f);
      // The filter stream holds its own reference by now, so only ours is dropped.
      g_object_unref(f);
    }
  }
  // Writing the wrapper undoes the transfer encoding (base64, quoted-printable).
  g_mime_data_wrapper_write_to_stream(content, filtered.p);
  // The charset filter may still hold back bytes; without the flush the end of the text could be
  // missing from the array read next.
  g_mime_stream_flush(filtered.p);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  std::string raw = bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
  return utf8::sanitize(raw);
}

// One encoded word's bytes through GMime's own decoder, a fresh state for each word.
std::string _decode(std::string_view in, GMimeContentEncoding encoding) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  // Sized for the largest possible output, since the decoder writes straight into the string;
  // resize() then cuts it to the n bytes produced.
  std::string out(g_mime_encoding_outlen(&state, in.size()) + 16, '\0');
  size_t n = g_mime_encoding_flush(&state, in.data(), in.size(), out.data());
  out.resize(n);
  return out;
}

std::string _base64(std::string_view in) { return _decode(in, GMIME_CONTENT_ENCODING_BASE64); }
std::string _quoted_printable(std::string_view in) { return _decode(in, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE); }

// The subject from its raw header: GMime's own decoding joins neighbouring base64 words as text and loses every
// word after one that ends in padding.
std::string _subject(GMimeMessage* msg) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg));
  GMimeHeader* h = headers ? g_mime_header_list_get_header(headers, "Subject") : nullptr;
  const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
  return raw ? decode_header(raw, WordCodecs{_base64, _quoted_printable}) : std::string();
}

// Called by g_mime_multipart_foreach for containers and leaves at every depth. Multiparts and
// attached mails are not GMimeParts, so they add nothing themselves, and the walk does not enter
// an attached mail.
void _collect(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* out = static_cast<std::vector<TextPart>*>(data);
  if (!GMIME_IS_PART(part)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  bool plain = g_mime_content_type_is_type(ct, "text", "plain");
  bool html = g_mime_content_type_is_type(ct, "text", "html");
  if (!plain && !html) return;
  out->push_back({html, _decoded_content(GMIME_PART(part))});
}

}  // namespace

Mail parse(std::string_view raw) {
  _init();
  Mail mail;
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  Owned<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
  if (!msg.p) return mail;
  mail.subject = _subject(msg.p);
  // The time zone is accounted for: 1 Jan 1970 02:00:00 +0200 gives 0. The GDateTime belongs to
  // the message and is not released here.
  if (GDateTime* d = g_mime_message_get_date(msg.p)) mail.date = static_cast<double>(g_date_time_to_unix(d));
  GMimeObject* body = g_mime_message_get_mime_part(msg.p);
  if (!body) return mail;
  if (GMIME_IS_MULTIPART(body)) {
    g_mime_multipart_foreach(GMIME_MULTIPART(body), _collect, &mail.parts);
  } else if (GMIME_IS_PART(body)) {
    GMimeContentType* ct = g_mime_object_get_content_type(body);
    // No type check here: a lone body of another type, such as application/pdf, is still added,
    // with html false.
    mail.parts.push_back({g_mime_content_type_is_type(ct, "text", "html") != 0, _decoded_content(GMIME_PART(body))});
  }
  return mail;
}

}  // namespace zf::mail
