/*
 * Pins the reading and writing of HTTP header values: content types, form part dispositions,
 * cookies, download names and the type derived from a file name. The parsers are lenient and skip
 * pieces they can't use, while the cookie builder throws instead of emitting a value that would
 * break the header. Built headers are compared as whole strings, so attribute order and spacing
 * are part of the contract. The tests share no state and can run in any order.
 */
#include "platform/http/headers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::http {
namespace {

TEST(ParseContentType, Table) {
  struct Case {
    std::string input;
    std::string mime;
    HeaderParams params;
  };
  // Type and parameter names are lower-cased, but values keep their case: "UTF-8" stays as sent.
  // Pieces lacking a name or an '=' vanish without an error, and an empty header gives an empty
  // type.
  const Case cases[] = {
      {"Text/HTML; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC",
       "multipart/form-data",
       {{"boundary", "----WebKitFormBoundaryAbC"}}},
      {"  text/plain ;charset = utf-8 ; format=flowed", "text/plain",
       {{"charset", "utf-8"}, {"format", "flowed"}}},
      // Quotes protect ';' and honour backslash escapes.
      {R"(a/b; x="q\"uo;te\\"; y=2)", "a/b", {{"x", R"(q"uo;te\)"}, {"y", "2"}}},
      {"application/json", "application/json", {}},
      {"text/plain; ; novalue; =x", "text/plain", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const ContentType ct = parse_content_type(c.input);
    EXPECT_EQ(ct.mime, c.mime) << c.input;
    EXPECT_EQ(ct.params, c.params) << c.input;
  }
  // The name is folded on both sides, at parsing (CHARSET) and at lookup (Charset).
  EXPECT_EQ(parse_content_type("text/html; CHARSET=x").param("Charset"), "x");
}

TEST(ParseContentDisposition, FileNameForms) {
  struct Case {
    std::string input;
    std::string filename;  // what filename* (if any) or filename yields
  };
  // A backslash counts as an escape before a quote but stays literal before a letter, which keeps
  // Windows paths whole. Extended values are converted to UTF-8 from their declared charset: E8 in
  // iso-8859-1 becomes C3 A8.
  const Case cases[] = {
      {R"(form-data; name="f"; filename="parere.pdf")", "parere.pdf"},
      // Old browsers send the whole path with unescaped backslashes.
      {R"(form-data; name="f"; filename="C:\Users\avv\atto.pdf")", R"(C:\Users\avv\atto.pdf)"},
      {R"(form-data; name="f"; filename="a \"b\".txt")", R"(a "b".txt)"},
      {"form-data; name=\"f\"; filename=\"perizia \xC3\xA8.pdf\"", "perizia \xC3\xA8.pdf"},
      {"form-data; name=\"f\"; filename=\"x\xFF.pdf\"", "x\xEF\xBF\xBD.pdf"},
      {"form-data; name=\"f\"; filename=\"fallback.pdf\"; filename*=UTF-8''%E2%82%AC%20x.pdf",
       "\xE2\x82\xAC x.pdf"},
      {"form-data; name=\"f\"; filename*=iso-8859-1'it'%E8.txt", "\xC3\xA8.txt"},
      // An undecodable extended value gives way to the plain one.
      {"form-data; name=\"f\"; filename=\"plain.txt\"; filename*=%E2%82%AC", "plain.txt"},
  };
  for (const auto& c : cases) {
    const ContentDisposition cd = parse_content_disposition(c.input);
    EXPECT_EQ(cd.type, "form-data");
    EXPECT_EQ(cd.param("name"), "f");
    auto name = cd.param("filename*");
    // The extended form wins when it decodes. Both a missing and an empty result lead to the plain
    // name, so the test doesn't fix which of the two a failed decoding gives.
    if (!name || name->empty()) name = cd.param("filename");
    EXPECT_EQ(name, c.filename) << c.input;
  }
}

TEST(ParseCookieHeader, Table) {
  using Cookies = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string input;
    Cookies expected;
  };
  // Only the first '=' splits, so "d=e=f" gives the value "e=f". An empty value is kept, as in
  // "c=", but an empty name is dropped together with its value.
  const Case cases[] = {
      {"sid=abc; theme=dark", {{"sid", "abc"}, {"theme", "dark"}}},
      {"  a = 1 ;b=\"quoted\";c=", {{"a", "1"}, {"b", "quoted"}, {"c", ""}}},
      {"novalue; =x; d=e=f", {{"d", "e=f"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_header(c.input), c.expected) << c.input;
}

TEST(BuildSetCookie, Attributes) {
  // With no options given, HttpOnly and SameSite=Lax are on and Secure is off.
  EXPECT_EQ(build_set_cookie("sid", "abc"), "sid=abc; Path=/; HttpOnly; SameSite=Lax");

  CookieOptions o;
  o.max_age = 3600;
  o.secure = true;
  o.same_site = SameSite::strict;
  o.path = "/app";
  EXPECT_EQ(build_set_cookie("sid", "abc", o),
            "sid=abc; Path=/app; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");

  CookieOptions del;
  // Deletion sends both Max-Age=0 and a date in the past, and it overrides the 3600 set on the
  // next line.
  del.expire = true;
  del.max_age = 3600;  // ignored when deleting
  EXPECT_EQ(build_set_cookie("sid", "", del),
            "sid=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");

  CookieOptions cross;
  // SameSite=None brings Secure with it although o.secure's counterpart is left unset here,
  // because browsers reject such a cookie without Secure.
  cross.same_site = SameSite::none;
  cross.http_only = false;
  EXPECT_EQ(build_set_cookie("t", "1", cross), "t=1; Path=/; Secure; SameSite=None");
}

TEST(BuildSetCookie, RefusesHeaderBreakingInput) {
  EXPECT_THROW(build_set_cookie("", "v"), std::invalid_argument);
  EXPECT_THROW(build_set_cookie("a b", "v"), std::invalid_argument);
  EXPECT_THROW(build_set_cookie("a", "x;Domain=evil"), std::invalid_argument);
  EXPECT_THROW(build_set_cookie("a", "x\r\nSet-Cookie: y=1"), std::invalid_argument);
  EXPECT_THROW(build_set_cookie("a", "with space"), std::invalid_argument);
  CookieOptions o;
  // The path is checked like the value, as a ';' in it would start a new attribute.
  o.path = "/;HttpOnly";
  EXPECT_THROW(build_set_cookie("a", "v", o), std::invalid_argument);
}

TEST(ContentDisposition, PlainAndEncodedNames) {
  struct Case {
    std::string filename, expected;
  };
  // The plain name is an ASCII fallback in which quotes, backslashes, percent signs, control
  // characters and non-ASCII characters become '_'. The encoded form is added only when that
  // changed something. CR and LF turn into two underscores, so a name can't start a new header
  // line. The euro sign is a separate literal because the hex escape would otherwise swallow the
  // digits of "100".
  const Case cases[] = {
      {"parere pro veritate.pdf", R"(attachment; filename="parere pro veritate.pdf")"},
      {"perizia \xC3\xA8.pdf",
       R"(attachment; filename="perizia _.pdf"; filename*=UTF-8''perizia%20%C3%A8.pdf)"},
      // One '_' per character, not per byte.
      {"\xE2\x82\xAC" "100.pdf", R"(attachment; filename="_100.pdf"; filename*=UTF-8''%E2%82%AC100.pdf)"},
      {R"(atto "bis".pdf)", R"(attachment; filename="atto _bis_.pdf"; filename*=UTF-8''atto%20%22bis%22.pdf)"},
      {R"(a\b.txt)", R"(attachment; filename="a_b.txt"; filename*=UTF-8''a%5Cb.txt)"},
      {"100%.pdf", R"(attachment; filename="100_.pdf"; filename*=UTF-8''100%25.pdf)"},
      {"a\r\nX-Injected: 1", R"(attachment; filename="a__X-Injected: 1"; filename*=UTF-8''a%0D%0AX-Injected%3A%201)"},
      {"", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition_attachment(c.filename), c.expected);
  EXPECT_EQ(content_disposition_inline("a.pdf"), R"(inline; filename="a.pdf")");
}

TEST(MimeTypeFor, Table) {
  struct Case {
    std::string input, expected;
  };
  // The text after the last dot decides, ignoring case, so "atto.pdf.p7m" is typed by p7m. Without
  // a dot the whole string is looked up: "pdf" matches, "dir/pdf" doesn't and falls back to the
  // generic binary type.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"static/css/app.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"p.JPG", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},
      {"p.gif", "image/gif"},
      {"p.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"note.txt", "text/plain; charset=utf-8"},
      {"export.csv", "text/csv; charset=utf-8"},
      {"fattura.xml", "application/xml"},
      {"C:\\docs\\atto.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.odt", "application/vnd.oasis.opendocument.text"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pec.eml", "message/rfc822"},
      {"atto.pdf.p7m", "application/pkcs7-mime"},
      {"m.wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {".pdf", "application/pdf"},
      {"dir/pdf", "application/octet-stream"},
      {"archive.unknown", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace platform::http
