#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pdf/pdf.h"

namespace fs = std::filesystem;
using platform::pdf::directory_file_url;
using platform::pdf::find_weasyprint;
using platform::pdf::PdfError;
using platform::pdf::WeasyPrintOptions;
using platform::pdf::WeasyPrintRenderer;
using ::testing::HasSubstr;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "novatrio-pdf-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    scratch_ = root_ / "scratch";
    base_ = root_ / "base";
    fs::create_directories(scratch_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A stand-in for weasyprint: a shell script run through the configured path.
  fs::path fake_program(const std::string& body, const std::string& name = "fake-weasyprint") {
    fs::path p = root_ / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  WeasyPrintRenderer renderer(std::optional<fs::path> program, std::chrono::milliseconds timeout) {
    WeasyPrintOptions o;
    o.program = std::move(program);
    o.timeout = timeout;
    o.temp_dir = scratch_;
    return WeasyPrintRenderer(o);
  }

  bool scratch_empty() const { return fs::is_empty(scratch_); }

  fs::path root_, scratch_, base_;
};

TEST_F(PdfTest, FindWeasyprintHonoursConfiguredPathThenPath) {
  fs::path exe = fake_program("exit 0", "weasyprint");
  fs::path plain = root_ / "not-executable";
  write_file(plain, "#!/bin/sh\n");

  EXPECT_EQ(find_weasyprint(exe), exe);
  EXPECT_EQ(find_weasyprint(plain), std::nullopt);
  EXPECT_EQ(find_weasyprint(root_ / "missing"), std::nullopt);
  // A directory named like the program is not the program.
  EXPECT_EQ(find_weasyprint(root_), std::nullopt);

  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent::" + root_.string() + ":/usr/bin").c_str(), 1);
  auto found = find_weasyprint(std::nullopt);
  ::setenv("PATH", "/nonexistent", 1);
  auto none = find_weasyprint(std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, exe);
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(PdfTest, MissingProgramIsUnavailableAndRenderThrows) {
  auto r = renderer(root_ / "no-such-weasyprint", std::chrono::seconds(5));
  EXPECT_FALSE(r.available());
  try {
    r.render("<p>x</p>", base_);
    FAIL() << "expected PdfError";
  } catch (const PdfError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no-such-weasyprint"));
  }
}

TEST(DirectoryFileUrl, EncodesAndEndsInSlash) {
  struct Case {
    const char* dir;
    const char* url;
  } cases[] = {
      {"/srv/modelli", "file:///srv/modelli/"},
      {"/srv/modelli/", "file:///srv/modelli/"},
      {"/srv/a b/Società", "file:///srv/a%20b/Societ%C3%A0/"},
      {"/srv/x#y?z%", "file:///srv/x%23y%3Fz%25/"},
      {"/srv/./a/../b", "file:///srv/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_file_url(c.dir), c.url) << c.dir;
}

// Each failure of the program maps to a PdfError naming the cause, within
// the time limit, and leaves no temporary files behind.
TEST_F(PdfTest, ProgramFailuresBecomePdfErrors) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<const char*> expected;
  } cases[] = {
      {"exit status with stderr",
       "echo 'Traceback (most recent call last):' >&2; echo '  File x' >&2; echo 'ValueError: bad page' >&2; exit 3",
       {"exit status 3", "ValueError: bad page"}},
      // Far more than the kept tail: the last lines still make the message.
      {"a flood on stderr",
       "i=0; while [ $i -lt 3000 ]; do echo \"noise line $i of a long traceback\" >&2; i=$((i+1)); done; "
       "echo 'ValueError: the last line' >&2; exit 4",
       {"exit status 4", "noise line 2999", "ValueError: the last line"}},
      {"success without output", "exit 0", {"produced no PDF"}},
      {"output that is not a PDF", "for a; do out=$a; done; echo '<html>' > \"$out\"", {"produced no PDF"}},
      {"killed by a signal", "kill -9 $$", {"signal 9"}},
      {"hangs", "sleep 30", {"timed out after 300 ms"}},
      // The script exits but a child keeps stderr open: must not wait for it.
      {"background child holds stderr", "sleep 30 & exit 0", {"produced no PDF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = renderer(fake_program(c.script), std::chrono::milliseconds(300));
    ASSERT_TRUE(r.available());
    auto start = std::chrono::steady_clock::now();
    try {
      r.render("<p>x</p>", base_);
      ADD_FAILURE() << "expected PdfError";
    } catch (const PdfError& e) {
      for (const char* s : c.expected) EXPECT_THAT(e.what(), HasSubstr(s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(scratch_empty());
  }
}

TEST_F(PdfTest, BaseDirMustExist) {
  auto r = renderer(fake_program("exit 0"), std::chrono::seconds(5));
  EXPECT_THROW(r.render("<p>x</p>", root_ / "missing"), PdfError);
  EXPECT_TRUE(scratch_empty());
}

// The HTML travels as a file, never on the command line, and the child
// gets proxies that keep remote fetches on loopback.
TEST_F(PdfTest, PassesHtmlAsFileWithBaseUrlAndDeadProxies) {
  fs::path log = root_ / "log";
  fs::create_directories(log);
  std::string script = "L='" + log.string() + "'\n" +
                       "for a; do echo \"$a\"; done > \"$L/args\"\n"
                       "for a; do in=$out; out=$a; done\n"
                       "env | grep -i _proxy | sort > \"$L/env\"\n"
                       "cp \"$in\" \"$L/html\"\n"
                       "printf '%%PDF-1.7 fake' > \"$out\"\n";
  auto r = renderer(fake_program(script), std::chrono::seconds(5));
  const std::string html = "<h1>Società \"$(touch /tmp/pwned)\" `id` ; rm -rf x</h1>\n";

  ::setenv("https_proxy", "http://proxy.invalid:3128", 1);
  ::setenv("NO_PROXY", "*", 1);
  std::string pdf = r.render(html, base_);
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");

  EXPECT_EQ(pdf, "%PDF-1.7 fake");
  EXPECT_TRUE(scratch_empty());
  EXPECT_EQ(slurp(log / "html"), html);

  std::string args = slurp(log / "args");
  EXPECT_THAT(args, HasSubstr("--encoding\nutf-8\n"));
  EXPECT_THAT(args, HasSubstr("--base-url\n" + directory_file_url(base_) + "\n"));
  EXPECT_THAT(args, ::testing::Not(HasSubstr("Società")));

  std::string env = slurp(log / "env");
  EXPECT_THAT(env, HasSubstr("https_proxy=http://127.0.0.1:9\n"));
  EXPECT_THAT(env, HasSubstr("http_proxy=http://127.0.0.1:9\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("proxy.invalid")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("NO_PROXY")));
}

// With the real program. A loopback listener stands for a remote host: the
// page asks for it, and nothing may arrive.
class RealWeasyPrint : public PdfTest {
 protected:
  void SetUp() override {
    PdfTest::SetUp();
    if (!find_weasyprint(std::nullopt)) GTEST_SKIP() << "weasyprint is not installed (Debian package weasyprint)";
    if (!on_path("pdftotext") || !on_path("pdfinfo")) GTEST_SKIP() << "pdftotext/pdfinfo missing (poppler-utils)";
  }

  std::string text_of(const std::string& pdf) {
    fs::path p = root_ / "out.pdf";
    write_file(p, pdf);
    return command_output("pdftotext -enc UTF-8 '" + p.string() + "' -");
  }
  std::string info_of(const std::string& pdf) {
    fs::path p = root_ / "info.pdf";
    write_file(p, pdf);
    return command_output("pdfinfo '" + p.string() + "'");
  }
};

TEST_F(RealWeasyPrint, RendersA4PageWithLocalStylesAndNoRemoteFetch) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string remote = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  write_file(base_ / "stampa.css", "h1::after { content: \" (css)\"; }\n");
  const std::string html = R"(<!DOCTYPE html>
<html lang="it"><head><meta charset="utf-8">
<link rel="stylesheet" href="stampa.css">
<link rel="stylesheet" href=")" + remote + R"(/remoto.css">
<style>
@page { size: A4; margin: 2cm; @bottom-center { content: "Pagina " counter(page); } }
table { border-collapse: collapse; } td { border: 1px solid black; padding: 4px; }
</style></head>
<body>
<h1>Parcella n. 3 — Società Rossi</h1>
<img src=")" + remote + R"(/logo.png" alt="">
<table>
<tr><td>Onorari</td><td>1.200,00</td></tr>
<tr><td>Spese generali</td><td>180,00</td></tr>
</table>
</body></html>
)";
  auto r = renderer(std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(r.available());
  std::string pdf = r.render(html, base_);
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");

  std::string text = text_of(pdf);
  EXPECT_THAT(text, HasSubstr("Parcella n. 3 — Società Rossi (css)"));
  EXPECT_THAT(text, HasSubstr("Onorari"));
  EXPECT_THAT(text, HasSubstr("Spese generali"));
  EXPECT_THAT(text, HasSubstr("1.200,00"));
  EXPECT_THAT(text, HasSubstr("Pagina 1"));
  EXPECT_THAT(info_of(pdf), HasSubstr("(A4)"));
  EXPECT_TRUE(scratch_empty());

  int conn = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(conn, 0) << "the renderer connected to " << remote;
  if (conn >= 0) ::close(conn);
  ::close(listener);
}

TEST_F(RealWeasyPrint, BrokenHtmlStillRenders) {
  auto r = renderer(std::nullopt, std::chrono::seconds(60));
  std::string pdf =
      r.render("<table><tr><td>Voce<td>Importo</table><p>Testo non chiuso <b>grassetto <div></span>fine", base_);
  std::string text = text_of(pdf);
  EXPECT_THAT(text, HasSubstr("Voce"));
  EXPECT_THAT(text, HasSubstr("Importo"));
  EXPECT_THAT(text, HasSubstr("grassetto"));
  EXPECT_THAT(text, HasSubstr("fine"));
}

}  // namespace
