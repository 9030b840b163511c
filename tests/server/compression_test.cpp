// Text answers travel gzip-compressed to a client that takes it; downloads,
// small answers and binary types as they are.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "platform/web/compression.h"
#include "platform/web/server.h"
#include "platform/web/static_files.h"
#include "testkit.h"

namespace web = platform::web;

namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Some kilobytes of page, as a list would make them.
std::string page_text() {
  std::string s = "<!doctype html><table>";
  for (int i = 0; i < 400; ++i) s += "<tr><td>Pratica n. " + std::to_string(i) + "</td><td>Rossi Mario</td></tr>";
  return s + "</table>";
}

}  // namespace

TEST(Compression, AcceptEncodingIsReadAsWritten) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},           {"GZIP", true},         {"deflate, gzip;q=0.5", true}, {"br;q=1.0, gzip; q=0.2", true},
      {"gzip;q=0", false},      {"gzip;q=0.000", false}, {"identity", false},          {"", false},
      {"*", true},              {"*;q=0", false},        {"gzip;q=0, *", false},        {"x-gzip", true},
      {"br, deflate", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(web::accepts_gzip(header), want) << header;
}

TEST(Compression, TextAnswersOnlyAndOnlyForClientsThatTakeIt) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "static");
  // Past the size the static files keep in memory: streamed from disk.
  const std::string css(web::StaticFiles::kMaxCachedFile + 4000, 'a');
  std::ofstream(dir.path() / "static" / "big.css") << css;
  const std::string text = page_text();
  web::Router router;
  router.get("/page", [&](web::Request&) { return web::Response::html(text); });
  router.get("/small", [](web::Request&) { return web::Response::html("<p>breve</p>"); });
  router.get("/download", [&](web::Request&) { return web::Response::download(text, "text/csv", "elenco.csv"); });
  router.get("/image", [&](web::Request&) { return web::Response::text(text, 200, "image/png"); });
  router.get("/encoded", [&](web::Request&) {
    return web::Response::text(text, 200, "text/plain").header("Content-Encoding", "br");
  });
  router.get("/missing", [&](web::Request&) -> web::Response { throw web::HttpError(404, text); });
  router.static_files("/static", (dir.path() / "static").string());
  testkit::TestServer server(router);
  auto c = server.client();
  const testkit::Fields takes = {{"Accept-Encoding", "gzip, deflate, br"}};

  struct Case {
    const char* target;
    bool compressed;
    bool varies;
    std::string body;
  } cases[] = {
      {"/page", true, true, text},
      {"/missing", true, true, R"({"detail":")" + text + R"("})"},
      {"/static/big.css", true, true, css},
      {"/small", false, false, "<p>breve</p>"},
      {"/download", false, false, text},
      {"/image", false, false, text},
      {"/encoded", false, false, text},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.target, takes);
    EXPECT_EQ(r.header("content-encoding").has_value() && *r.header("content-encoding") == "gzip", k.compressed)
        << k.target;
    EXPECT_EQ(r.header("vary").has_value(), k.varies) << k.target;
    EXPECT_EQ(k.compressed ? gunzip(r.body) : r.body, k.body) << k.target;
    if (k.compressed) {
      EXPECT_LT(r.body.size(), k.body.size() / 4) << k.target;
    }
    auto plain = c.get(k.target);
    EXPECT_NE(plain.header("content-encoding"), "gzip") << k.target;
    EXPECT_EQ(plain.body, k.body) << k.target;
    EXPECT_EQ(plain.header("vary").has_value(), k.varies) << k.target << ": caches must know it varies";
  }
  // A compressed file's validator is weak, and still revalidates.
  auto first = c.get("/static/big.css", takes);
  auto etag = first.header("etag").value_or("");
  EXPECT_EQ(etag.rfind("W/\"", 0), 0u) << etag;
  auto again = c.get("/static/big.css", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(c.get("/page", {{"Accept-Encoding", "gzip;q=0"}}).body, text);
}
