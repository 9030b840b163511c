/*
 * Checks a multipart/form-data parser by building request bodies in memory and comparing what
 * comes out with the fields, files or error status expected. Bodies are put together by make_body
 * around one shared boundary, then go either whole through parse_multipart or in slices through
 * MultipartParser::feed, closed by finish(). The MultipartSpill tests add a private temporary
 * folder and a low memory threshold, so that counting folder entries shows when file content goes
 * to disk and when it is removed. Failures are expected as BodyError: 400 for a malformed body,
 * 413 for a passed limit, 500 when the temporary folder cannot be used.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// The four leading dashes belong to the boundary itself. A delimiter line puts two more in front,
// so it starts with six dashes in the body.
const std::string kBoundary = "----NovatrioForm7MA4YWxk";

// Headers are raw lines without their line end, and nothing checks them, so a test can also write
// broken, folded or missing headers.
struct Part {
  std::vector<std::string> headers;
  std::string content;
};

// The name goes between the quotes unescaped, so a test that needs an escaped name has to pass it
// already escaped, as in nota%22a%22.
Part field(const std::string& name, const std::string& value) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, value};
}

Part file_part(const std::string& name, const std::string& filename, const std::string& content,
               const std::string& type = "application/pdf") {
  return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
           "Content-Type: " + type},
          content};
}

// Writes each part as delimiter line, header lines, blank line, content and line end. That last
// line end belongs to the following delimiter, not to the content: field a=1 ends in "1", CRLF,
// "--", boundary, "--". Without an epilogue the body stops right after the closing dashes, and the
// truncation cases count on this when they cut bytes off the end.
std::string make_body(const std::vector<Part>& parts, const std::string& eol = "\r\n",
                      const std::string& preamble = "", const std::string& epilogue = "") {
  std::string out = preamble;
  for (const auto& p : parts) {
    out += "--" + kBoundary + eol;
    for (const auto& h : p.headers) out += h + eol;
    out += eol + p.content + eol;
  }
  out += "--" + kBoundary + "--" + epilogue;
  return out;
}

// Feeds consecutive slices of at most chunk bytes, the last one possibly shorter, then calls
// finish(). The chunk must not be 0, or the loop would never advance. An empty body feeds nothing
// and goes straight to finish().
MultipartResult parse_in_chunks(const std::string& body, std::size_t chunk,
                                const MultipartLimits& limits = {}) {
  MultipartParser parser(kBoundary, limits);
  for (std::size_t i = 0; i < body.size(); i += chunk)
    parser.feed(std::string_view(body).substr(i, chunk));
  return parser.finish();
}

// Bytes that look like delimiters without being one.
std::string tricky_content() {
  // The explicit lengths 7 and 5 are needed because these literals hold NUL bytes, at which the
  // plain constructor would stop. In between come near misses: the boundary in mid-line, with an X
  // appended, cut to 9 characters, followed by a single dash and x, and followed by spaces and
  // more words.
  return std::string("%PDF\0\x01\xFF", 7) + "--" + kBoundary + " mid-line\r\n" + "\r\n--" +
         kBoundary + "X longer boundary\r\n" + "\r\n--" + kBoundary.substr(0, 9) + "\r\n" +
         "\n--" + kBoundary + "-x\r\n" + "\r\n--" + kBoundary + "  words after padding\n" +
         std::string("\0\0end", 5);
}

// A summary that makes results comparable with EXPECT_EQ.
std::string describe(const MultipartResult& r) {
  // Fields are written before files, so the summary shows the order within each group but not how
  // fields and files were interleaved in the body.
  std::string out;
  for (const auto& [k, v] : r.fields) out += "field " + k + "=" + v + "\n";
  for (const auto& f : r.files)
    out += "file " + f.field_name + " '" + f.filename + "' " + f.content_type + " " +
           std::to_string(f.size) + ":" + f.bytes() + "\n";
  return out;
}

TEST(Multipart, FieldsAndFilesWithCrlfOrBareLf) {
  for (const std::string eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol == "\n" ? "LF" : "CRLF");
    // The preamble holds a line that starts with the delimiter but goes on with "nope", and the
    // epilogue has the boundary in mid-line. Neither may open or close a part.
    const std::string body = make_body(
        {field("oggetto", "Ricorso \xC3\xA8 urgente"), field("tag", "a"), field("tag", ""),
         file_part("allegato", "atto.pdf", tricky_content()), field("note", "riga 1" + eol + "riga 2"),
         file_part("vuoto", "nulla.txt", "", "text/plain")},
        eol, "preamble text" + eol + "--" + kBoundary + "nope" + eol, eol + "epilogue --" + kBoundary);
    const MultipartResult r = parse_multipart(body, kBoundary);
    // Repeated names stay separate entries in the order sent, and an empty value is kept: tag
    // appears once with "a" and once with "".
    const Fields expected = {{"oggetto", "Ricorso \xC3\xA8 urgente"},
                             {"tag", "a"},
                             {"tag", ""},
                             {"note", "riga 1" + eol + "riga 2"}};
    EXPECT_EQ(r.fields, expected);
    ASSERT_EQ(r.files.size(), 2u);
    const UploadedFile* f = r.file("allegato");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "atto.pdf");
    EXPECT_EQ(f->content_type, "application/pdf");
    EXPECT_EQ(f->size, tricky_content().size());
    EXPECT_EQ(f->bytes(), tricky_content());
    EXPECT_FALSE(f->spilled());
    // A named file without content is still listed, and read_all() gives an empty string for it
    // rather than failing.
    EXPECT_EQ(r.files[1].size, 0u);
    EXPECT_EQ(r.files[1].read_all(), "");
  }
}

TEST(Multipart, SameResultForEveryChunkSplit) {
  // CRLF only: a CR ending the content is kept, as it is not part of the delimiter.
  const std::string body =
      make_body({field("a", "x\r"), file_part("f", "n.bin", tricky_content() + "\r"),
                 field("b", "--" + kBoundary)});
  // The unsplit parse is the reference for all the splits below, so an error common to both would
  // go unseen. The next assertion therefore checks its hardest value directly.
  const std::string expected = describe(parse_multipart(body, kBoundary));
  // The value of b is the delimiter text itself, right after the blank line that ends the headers.
  // It must stay content, because that line break belongs to the headers and a delimiter needs one
  // of its own.
  ASSERT_NE(expected.find("field b=--" + kBoundary), std::string::npos);
  // Starts at 0 and includes body.size(), so the first or the second feed is empty at the two
  // ends. Between them the cut falls once at each position, including inside a CRLF, a delimiter
  // and a header.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    MultipartParser parser(kBoundary);
    parser.feed(std::string_view(body).substr(0, i));
    parser.feed(std::string_view(body).substr(i));
    ASSERT_EQ(describe(parser.finish()), expected) << "split at " << i;
  }
  // One split cuts a delimiter at most once. Slices of 1 and 7 bytes are shorter than the
  // boundary, so here it is spread over several feeds.
  EXPECT_EQ(describe(parse_in_chunks(body, 1)), expected);
  EXPECT_EQ(describe(parse_in_chunks(body, 7)), expected);
}

TEST(Multipart, FileNames) {
  struct Case {
    std::string disposition;
    // The name as sent, after unescaping and with invalid UTF-8 replaced by U+FFFD. Folders and
    // control characters are still in it, so it is not yet a plain file name.
    std::string filename;
    // What safe_basename() makes of it: the part after the last slash or backslash, without
    // control characters, and empty when that leaves "..". For "dir/..%0D%0A" the line end has to
    // go before the dots are judged, otherwise the result would not be empty.
    std::string basename;
  };
  const Case cases[] = {
      {R"(form-data; name="f"; filename="parere.pdf")", "parere.pdf", "parere.pdf"},
      {R"(form-data; name="f"; filename="C:\Users\avv\Desktop\atto.pdf")",
       R"(C:\Users\avv\Desktop\atto.pdf)", "atto.pdf"},
      {R"(form-data; name="f"; filename="/home/avv/perizia.odt")", "/home/avv/perizia.odt",
       "perizia.odt"},
      {R"(form-data; name="f"; filename="atto \"bis\"; v2.pdf")", R"(atto "bis"; v2.pdf)",
       R"(atto "bis"; v2.pdf)"},
      {"form-data; name=\"f\"; filename=\"Citt\xC3\xA0 e \xE2\x82\xAC.pdf\"",
       "Citt\xC3\xA0 e \xE2\x82\xAC.pdf", "Citt\xC3\xA0 e \xE2\x82\xAC.pdf"},
      {"form-data; name=\"f\"; filename*=UTF-8''perizia%20%C3%A8.pdf", "perizia \xC3\xA8.pdf",
       "perizia \xC3\xA8.pdf"},
      {"form-data; name=\"f\"; filename=\"bad\xFF.pdf\"", "bad\xEF\xBF\xBD.pdf",
       "bad\xEF\xBF\xBD.pdf"},
      {R"(form-data; name="f"; filename="dir/..")", "dir/..", ""},
      {"form-data; name=\"f\"; filename*=garbage", "", ""},
      {"form-data; name=\"f\"; filename=\"a\tb.txt\"", "a\tb.txt", "ab.txt"},
      // What browsers write for '"', CR and LF is decoded, then the rules apply.
      {R"(form-data; name="f"; filename="atto %22bis%22.pdf")", R"(atto "bis".pdf)", R"(atto "bis".pdf)"},
      {R"(form-data; name="f"; filename="riga%0D%0Adue.pdf")", "riga\r\ndue.pdf", "rigadue.pdf"},
      {R"(form-data; name="f"; filename="a.pdf%0D%0AContent-Type: image")",
       "a.pdf\r\nContent-Type: image", "a.pdfContent-Type: image"},
      {R"(form-data; name="f"; filename="dir/..%0D%0A")", "dir/..\r\n", ""},
      {R"(form-data; name="f"; filename="%22%22%0A")", "\"\"\n", "\"\""},
      // Any other '%' is the user's own: browsers leave it as it is.
      {R"(form-data; name="f"; filename="100% a%20b %2F..%2F %0d %2 %.pdf")",
       "100% a%20b %2F..%2F %0d %2 %.pdf", "100% a%20b %2F..%2F %0d %2 %.pdf"},
      {R"(form-data; name="f"; filename="%250A.pdf")", "%250A.pdf", "%250A.pdf"},
  };
  for (const auto& c : cases) {
    const std::string body = make_body({{{"Content-Disposition: " + c.disposition}, "data"}});
    const MultipartResult r = parse_multipart(body, kBoundary);
    ASSERT_EQ(r.files.size(), 1u) << c.disposition;
    EXPECT_EQ(r.files[0].filename, c.filename);
    EXPECT_EQ(r.files[0].safe_basename(), c.basename);
    // The part has no Content-Type header, so this is the parser's default.
    EXPECT_EQ(r.files[0].content_type, "application/octet-stream");
    // A filename parameter makes the part a file even when its value is empty or cannot be
    // decoded, as with filename*=garbage.
    EXPECT_TRUE(r.fields.empty());
  }
}

TEST(Multipart, FieldNamesDecodeWhatBrowsersEscape) {
  // Only %22, %0D and %0A are decoded. The second name keeps %25 as it is, so "100%25" does not
  // turn into "100%".
  const std::string body = make_body({field("nota%22a%22%0D%0A", "1"), field("100%25", "2")});
  EXPECT_EQ(parse_multipart(body, kBoundary).fields, (Fields{{"nota\"a\"\r\n", "1"}, {"100%25", "2"}}));
}

TEST(Multipart, EmptyFileInputCountsAsNotSent) {
  // A part is dropped only when file name and content are both empty, which is what a form sends
  // for a file input left blank. Either one alone is enough to keep it.
  const std::string body = make_body({file_part("none", "", ""), file_part("nameless", "", "abc"),
                                      file_part("zero", "vuoto.txt", "")});
  const MultipartResult r = parse_multipart(body, kBoundary);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.file("none"), nullptr);
  EXPECT_EQ(r.file("nameless")->bytes(), "abc");
  EXPECT_EQ(r.file("zero")->size, 0u);
  EXPECT_TRUE(r.fields.empty());
}

TEST(Multipart, LenientHeaderSpacingAndFolding) {
  // Covers lower and upper case header names, an unquoted value, spaces around colon, equals sign
  // and semicolons, and a header continued on a line that starts with a tab. An unrelated header
  // ahead of Content-Disposition is skipped.
  const std::string body = make_body({
      {{"content-disposition:form-data;name=a"}, "1"},
      {{"Content-Disposition :  form-data ;", "\tname = \"b\" ;  filename = \"x.txt\"",
        "CONTENT-TYPE:   text/plain;  charset=utf-8  "},
       "2"},
      {{"X-Other: 1", "Content-Disposition: form-data; name=\"c\""}, "3"},
  }, "\r\n", "", "\r\n");
  const MultipartResult r = parse_multipart(body, kBoundary);
  EXPECT_EQ(r.fields, (Fields{{"a", "1"}, {"c", "3"}}));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].field_name, "b");
  EXPECT_EQ(r.files[0].filename, "x.txt");
  // Blanks are trimmed at the ends only; the two spaces before charset stay as sent.
  EXPECT_EQ(r.files[0].content_type, "text/plain;  charset=utf-8");
}

TEST(Multipart, ZeroPartsAndBoundaryAtTheVeryStart) {
  // A closing delimiter on its own is a valid form with no parts, unlike the empty body, which is
  // an error.
  EXPECT_TRUE(parse_multipart("--" + kBoundary + "--\r\n", kBoundary).fields.empty());
  const std::string no_trailing_eol = "--" + kBoundary +
                                      "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" +
                                      kBoundary + "--";
  EXPECT_EQ(parse_multipart(no_trailing_eol, kBoundary).fields, (Fields{{"a", "v"}}));
}

// Passes only if fn throws BodyError with this status and a non-empty detail. A missing error is
// recorded without ending the test, so the remaining cases of a loop still run; what names the
// case in the output.
void expect_body_error(const std::function<void()>& fn, int status, const std::string& what) {
  try {
    fn();
    ADD_FAILURE() << what << ": no error";
  } catch (const BodyError& e) {
    EXPECT_EQ(e.status, status) << what << ": " << e.detail;
    EXPECT_FALSE(e.detail.empty());
  }
}

TEST(Multipart, MalformedBodiesAre400) {
  const std::string good = make_body({field("a", "1")});
  struct Case {
    std::string name, body;
  };
  // The cuts rely on good ending in the closing delimiter. Taking off 2 + boundary + 2 bytes
  // removes it whole, while taking off 2 leaves a delimiter without its final dashes. The blank
  // line is 4 bytes long, so find() + 5 keeps exactly the one content byte "1" and nothing after
  // it.
  const Case cases[] = {
      {"empty body", ""},
      {"no boundary at all", "just some text"},
      {"missing final boundary", good.substr(0, good.size() - 2 - kBoundary.size() - 2)},
      {"cut inside a part", good.substr(0, good.find("\r\n\r\n") + 5)},
      {"cut inside headers", "--" + kBoundary + "\r\nContent-Disposition: form"},
      {"final boundary without dashes", good.substr(0, good.size() - 2)},
      {"header without colon", make_body({{{"Content-Disposition form-data; name=\"a\""}, "1"}})},
      {"continuation first", make_body({{{" name=\"a\""}, "1"}})},
      {"no Content-Disposition", make_body({{{"Content-Type: text/plain"}, "1"}})},
      {"no headers", make_body({{{}, "1"}})},
      {"no name", make_body({{{"Content-Disposition: form-data; filename=\"a.txt\""}, "1"}})},
  };
  for (const auto& c : cases)
    expect_body_error([&] { parse_in_chunks(c.body, 5); }, 400, c.name);
  // The constructor itself has to throw here; no body is fed.
  expect_body_error([] { MultipartParser p(""); }, 400, "empty boundary");
  expect_body_error([] { MultipartParser p("a\r\nb"); }, 400, "boundary with CRLF");
}

TEST(Multipart, LimitsAre413WhileFeeding) {
  const std::string big_text(5000, 'x');
  struct Case {
    std::string name;
    // Lowers one limit and leaves the others at their defaults, so that the error can be put down
    // to that limit.
    std::function<void(MultipartLimits&)> limit;
    std::string body;
  };
  std::vector<Part> many;
  for (int i = 0; i < 11; ++i) many.push_back(field("f" + std::to_string(i), "v"));
  // The text is 5000 bytes, above each single cap it is set against. For the combined cap of 8000
  // each field fits alone, but the two together make 10000. The header line without end never
  // completes, so its size has to be checked while it is still growing.
  const Case cases[] = {
      {"total size", [](MultipartLimits& l) { l.max_total_bytes = 4000; },
       make_body({file_part("f", "a.bin", big_text)})},
      {"epilogue counts too", [](MultipartLimits& l) { l.max_total_bytes = 4000; },
       make_body({field("a", "1")}, "\r\n", "", big_text)},
      {"part count", [](MultipartLimits& l) { l.max_parts = 10; }, make_body(many)},
      {"header size", [](MultipartLimits& l) { l.max_header_bytes = 200; },
       make_body({{{"Content-Disposition: form-data; name=\"a\"", "X-Pad: " + big_text}, "1"}})},
      {"header line without end", [](MultipartLimits& l) { l.max_header_bytes = 200; },
       "--" + kBoundary + "\r\nX-Pad: " + big_text},
      {"text field size", [](MultipartLimits& l) { l.max_field_bytes = 4096; },
       make_body({field("a", big_text)})},
      {"text fields together", [](MultipartLimits& l) { l.max_text_bytes = 8000; },
       make_body({field("a", big_text), file_part("f", "a.bin", big_text), field("b", big_text)})},
  };
  for (const auto& c : cases) {
    MultipartLimits limits;
    c.limit(limits);
    MultipartParser parser(kBoundary, limits);
    // Detected before the body ends, so the server can stop reading.
    expect_body_error(
        [&] {
          // finish() is not called in this step, so the error has to come from feed() itself.
          for (std::size_t i = 0; i < c.body.size(); i += 64)
            parser.feed(std::string_view(c.body).substr(i, 64));
        },
        413, c.name);
    // Later calls keep failing the same way.
    expect_body_error([&] { parser.feed("more"); }, 413, c.name + " (again)");
    // The first error stays in force: finish() reports 413 again, not the 400 it gives for a body
    // that was cut short.
    expect_body_error([&] { parser.finish(); }, 413, c.name + " (finish)");
  }
  // A file far over the field limit is fine.
  MultipartLimits limits;
  limits.max_field_bytes = 100;
  EXPECT_EQ(parse_multipart(make_body({file_part("f", "a.txt", big_text)}), kBoundary, limits)
                .files.at(0)
                .size,
            big_text.size());
}

// Each test gets a new folder and its own limits_, so a test may change a limit without affecting
// the others. Parsers must be given limits_, or their temporary files would not be in the folder
// that files_in_dir() counts.
class MultipartSpill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "http-multipart-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so tmpl holds the real
    // path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    limits_.temp_dir = dir_;
    limits_.memory_threshold = 1024;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts whatever lies directly in the folder, including copies a test saved there itself.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
  MultipartLimits limits_;
};

TEST_F(MultipartSpill, TempFileLivesAsLongAsItsLastOwner) {
  std::string content;
  for (int i = 0; i < 500; ++i) content += "riga " + std::to_string(i) + "\r\n";
  content += tricky_content();
  const std::string small(1024, 's');  // exactly the threshold: stays in memory
  const std::string body = make_body(
      {file_part("big", "fascicolo.pdf", content), file_part("small", "s.txt", small)});

  // Declared outside the block so that it outlives the parse result, which is how the test
  // separates the two owners.
  std::optional<UploadedFile> kept;
  fs::path temp;
  {
    MultipartResult r = parse_in_chunks(body, 100, limits_);
    ASSERT_EQ(r.files.size(), 2u);
    const UploadedFile& big = *r.file("big");
    ASSERT_TRUE(big.spilled());
    EXPECT_FALSE(r.file("small")->spilled());
    EXPECT_EQ(r.file("small")->bytes(), small);
    temp = *big.temp_path();
    EXPECT_EQ(temp.parent_path(), dir_);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(fs::file_size(temp), content.size());
    EXPECT_EQ(big.size, content.size());
    EXPECT_EQ(big.read_all(), content);
    EXPECT_EQ(big.bytes(), content);
    big.save_to(dir_ / "copy.pdf");
    // Copying an UploadedFile shares the temporary file instead of duplicating it. The file must
    // outlive r and disappear when kept is reset.
    kept = big;
  }
  EXPECT_TRUE(fs::exists(temp));  // the copy still owns it
  EXPECT_EQ(kept->read_all(), content);
  kept.reset();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(fs::file_size(dir_ / "copy.pdf"), content.size());
  // What is left is copy.pdf: save_to() made an independent file that does not go away with the
  // upload.
  EXPECT_EQ(files_in_dir(), 1u);
}

// Many small files cannot hold more memory than their share: the ones
// past it go to disk like large files, and what a spilled file had in
// memory is given back to the share.
TEST_F(MultipartSpill, SmallFilesSpillOnceTheirMemoryShareIsUsed) {
  // Each file is below the threshold of 1024, so only this share can push one to disk. Files a and
  // b use 2000 bytes, and c would bring that to 3000 and spills. Then e fits, as 2000 + 499 is
  // 2499, but only if the memory c had taken was given back.
  limits_.max_file_memory_bytes = 2500;
  const std::string small(1000, 's');
  const std::string body = make_body({file_part("a", "a.txt", small), file_part("b", "b.txt", small),
                                      file_part("c", "c.txt", small), file_part("e", "e.txt", std::string(499, 'e'))});
  MultipartResult r = parse_in_chunks(body, 300, limits_);
  ASSERT_EQ(r.files.size(), 4u);
  EXPECT_FALSE(r.file("a")->spilled());
  EXPECT_FALSE(r.file("b")->spilled());
  EXPECT_TRUE(r.file("c")->spilled());
  EXPECT_FALSE(r.file("e")->spilled());
  EXPECT_EQ(r.file("c")->bytes(), small);
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(MultipartSpill, NothingLeftBehindOnError) {
  const std::string content(10000, 'z');
  const std::string body = make_body({file_part("f", "a.bin", content)});
  {
    // Cut before the final boundary: the spilled part is dropped at once.
    MultipartParser parser(kBoundary, limits_);
    // The closing delimiter and its line break take 30 bytes, so this cut also removes the last 70
    // bytes of content. What remains is well over 1024 and already on disk.
    parser.feed(std::string_view(body).substr(0, body.size() - 100));
    EXPECT_EQ(files_in_dir(), 1u);
    expect_body_error([&] { parser.finish(); }, 400, "truncated");
    // The parser is still alive here, so the file was removed by the failing finish() and not by
    // the destructor.
    EXPECT_EQ(files_in_dir(), 0u);
  }
  {
    // A completed spilled file is dropped as well when a later part fails.
    const std::string two = make_body({file_part("f", "a.bin", content), {{"Bad header"}, ""}});
    MultipartParser parser(kBoundary, limits_);
    expect_body_error([&] { parser.feed(two); }, 400, "bad second part");
    EXPECT_EQ(files_in_dir(), 0u);
  }
  {
    MultipartParser parser(kBoundary, limits_);
    parser.feed(std::string_view(body).substr(0, 5000));
    EXPECT_EQ(files_in_dir(), 1u);
  }  // abandoned without finish()
  // Here the destructor alone has to remove the file.
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(MultipartSpill, UnwritableTempDirIs500) {
  // The parser does not create the folder. The request is well formed, so the failure counts as
  // the server's and gives 500.
  limits_.temp_dir = dir_ / "missing";
  expect_body_error(
      [&] { parse_multipart(make_body({file_part("f", "a.bin", std::string(5000, 'z'))}), kBoundary, limits_); },
      500, "no temp dir");
}

TEST_F(MultipartSpill, FiftyMegabytesInChunksIsFast) {
  std::string content(50u << 20, '\0');
  // Fills the content with scattered but repeatable bytes, so a failure can be reproduced.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);  // includes '\n', '\r', '-'
  const std::string body =
      make_body({field("descrizione", "backup"), file_part("archivio", "backup.zip", content)});
  // Started after the body is built, so only parsing and spilling are timed.
  const auto start = std::chrono::steady_clock::now();
  const MultipartResult r = parse_in_chunks(body, 64 * 1024, limits_);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].size, content.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 50 MB strings on a mismatch.
  EXPECT_TRUE(r.files[0].read_all() == content);
  // Generous for slow CI; a per-byte or quadratic parser takes far longer.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 3000);
}

TEST(MultipartBoundary, FromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundaryX1"),
            "----WebKitFormBoundaryX1");
  // Media type is matched without regard to case, and a quoted boundary may contain a space and a
  // colon.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\""), "a b:c");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  // An empty boundary counts as none, in line with the parser, which refuses one.
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
  EXPECT_FALSE(multipart_boundary("application/x-www-form-urlencoded; boundary=x"));
}

}  // namespace
}  // namespace platform::http
