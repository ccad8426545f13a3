/*
 * Checks the decoding of what arrives in an HTTP request: percent escapes, urlencoded forms,
 * header parameters and multipart bodies. The text decoders are lenient and keep or replace what
 * they cannot read, while the multipart parser returns nothing at all for a body that is cut short
 * or lacks its boundary. Multipart parts can be copied out or merely located in the body, and the
 * tests hold both ways to the same bytes.
 */
#include <gtest/gtest.h>

#include "base/http/forms.h"

using namespace zf::http;

TEST(UrlDecode, Cases) {
  // The flag says whether "+" means a blank, as it does in form data; without it the sign stays as
  // it is. The last case needs an explicit length, because a plain literal would end at its zero
  // byte.
  struct Case {
    const char* in;
    bool plus;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%D0%9F%d1%80", false, "\xD0\x9F\xD1\x80"},
      {"100%", false, "100%"},     // broken escapes stay as written
      {"%zz%4", false, "%zz%4"},
      {"%", false, "%"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in, c.plus), c.out) << c.in;
  // A blank is written as %20 and not as "+", so the result decodes correctly with the plus flag
  // off, as the next line does.
  EXPECT_EQ(url_encode("a b/ж~"), "a%20b%2F%D0%B6~");
  EXPECT_EQ(url_decode(url_encode("x=1&y=\xD0\xB6"), false), "x=1&y=\xD0\xB6");
}

TEST(Urlencoded, KeepsRepeatsAndOrder) {
  // Names are decoded before they are compared, so "node_ids%5B%5D" and "node_ids[]" are one name
  // with two values. The empty piece between the two ampersands must do no harm.
  Params p = parse_urlencoded("node_ids%5B%5D=1&a=x+y&node_ids[]=2&&flag&empty=&bad=%FF");
  EXPECT_EQ(p.all("node_ids[]"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.get("a"), "x y");
  EXPECT_TRUE(p.has("flag"));
  // The default stands in for a missing name, not for an empty value, and "flag" without an equals
  // sign is present with an empty value.
  EXPECT_EQ(p.get("flag", "def"), "");
  EXPECT_EQ(p.get("empty", "def"), "");
  EXPECT_EQ(p.get("missing", "def"), "def");
  EXPECT_EQ(p.get("bad"), "\xEF\xBF\xBD");  // invalid UTF-8 replaced at the edge
  EXPECT_EQ(p.items().front().first, "node_ids[]");
}

TEST(HeaderParam, QuotedAndPlain) {
  // A semicolon inside quotes does not end the value, a backslash keeps the quote after it, and
  // the name matches in any case. Asking for "name" must not find the end of "filename".
  struct Case {
    const char* value;
    const char* name;
    std::optional<std::string> out;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "boundary", "abc"},
      {"multipart/form-data; BOUNDARY=\"a;b=c d\"", "boundary", "a;b=c d"},
      {"form-data; name=\"f\\\"q\"; filename=\"x.png\"", "name", "f\"q"},
      {"form-data; name=\"f\"; filename=\"x.png\"", "filename", "x.png"},
      {"form-data; filename=\"x.png\"", "name", std::nullopt},
      {"form-data; flag; name=z", "name", "z"},
      {"boundary=abc", "boundary", std::nullopt},  // the first token is the media type
  };
  for (const auto& c : cases) EXPECT_EQ(header_param(c.value, c.name), c.out) << c.value;
}

TEST(Multipart, Parses) {
  // The image part holds a line that begins with the delimiter but runs on into other text, so it
  // must stay in the data.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"text\"\r\n"
      "\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "\x89PNG\r\n\x1a\n--XyZnot-a-delimiter\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"u\"; filename*=UTF-8''%D1%84.txt; filename=\"f.txt\"\r\n"
      "\r\n"
      "x\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto parts = parse_multipart(body, "XyZ");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "text");
  EXPECT_EQ((*parts)[0].data, "line1\r\nline2");  // inner CRLF kept, the one before the delimiter dropped
  EXPECT_FALSE((*parts)[0].has_filename);
  EXPECT_EQ((*parts)[1].filename, "a b.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n\x1a\n--XyZnot-a-delimiter");  // binary kept byte for byte
  EXPECT_EQ((*parts)[2].data, "");
  // The extended filename* is decoded from its percent escapes and wins over the plain filename
  // beside it.
  EXPECT_EQ((*parts)[3].filename, "\xD1\x84.txt");
  // Read in place: no data copied, and each part's place in the body holds exactly the bytes a copy would.
  auto placed = parse_multipart(body, "XyZ", false);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), parts->size());
  for (size_t i = 0; i < parts->size(); ++i) {
    EXPECT_TRUE((*placed)[i].data.empty());
    // Offsets count from the start of the whole body, so the body must outlive any use of parts
    // read this way.
    EXPECT_EQ(body.substr((*placed)[i].offset, (*placed)[i].size), (*parts)[i].data);
  }
}

TEST(Multipart, LineEndingsAndRefusals) {
  // Bare LF line ends are read too.
  auto lf = parse_multipart("--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b--\n", "b");
  ASSERT_TRUE(lf);
  ASSERT_EQ(lf->size(), 1u);
  EXPECT_EQ((*lf)[0].data, "1");
  auto none = parse_multipart("--b--\r\n", "b");
  // A closing delimiter alone is a valid body without parts, which is not the same as a refused
  // one: the result exists and is empty.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const char* broken[] = {
      "",                                                                       // nothing
      "no delimiter here",                                                      // no opening delimiter
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",         // missing closing boundary
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b",  // cut right after the delimiter
      "--b\r\nContent-Disposition: form-data; name=\"a\"",                      // cut inside the headers
      "--bb\r\n\r\nx\r\n--bb--",                                                // other boundary only
  };
  for (const char* b : broken) EXPECT_FALSE(parse_multipart(b, "b")) << b;
  // An empty boundary is refused outright, even though the body has lines that would match a bare
  // "--".
  EXPECT_FALSE(parse_multipart("--\r\n\r\n--", ""));
}
