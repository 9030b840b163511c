// A document is bounded as a whole: its parts are counted once each, the
// processor time of all of them together is capped, and the largest part
// allowed is filled in bounded memory; nesting within the limit is read
// through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "hostile_documents.h"
#include "platform/jinja/jinja.h"
#include "platform/office/office.h"

namespace {

using namespace officetest;
using platform::jinja::Environment;
using platform::jinja::Map;
using platform::jinja::Value;
using ::testing::HasSubstr;
namespace office = platform::office;
namespace zip = platform::zip;

Value context() { return Map{{"cliente", Map{{"nome", "Mario"}}}}; }

// The error the document is refused with.
std::optional<office::Error> error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const office::Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(DocumentLimits, PartsAreCountedOnceHoweverOftenListed) {
  Environment env;
  office::DocumentLimits two;
  two.max_parts = 2;
  std::string header = text_para("Roma, {{ cliente.nome }}");
  std::string out = office::render_docx(docx_with_headers(text_para("x"), {header}, 300), env, context(), two);
  EXPECT_THAT(zip::Reader::from_bytes(out).read("word/header1.xml", 1 << 20), HasSubstr("Roma, Mario"));
  auto e = error_of([&] { office::render_docx(docx_with_headers(text_para("x"), {header, header}), env, context(), two); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cause, office::Cause::too_many_parts);
  EXPECT_EQ(e->limit, 2u);
}

TEST(DocumentLimits, TheProcessorTimeOfEveryPartIsSummed) {
  // Each part alone stays within the cap; the document does not.
  std::string costly = text_para("{% for i in range(2) %}{{ ('x' * 4000000)|replace('x', 'y')|length }}{% endfor %}");
  office::DocumentLimits tight;
  tight.max_cpu = std::chrono::milliseconds(300);
  Environment env;
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] {
    office::render_docx(docx_with_headers(costly, std::vector<std::string>(20, costly)), env, context(), tight);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cause, office::Cause::limit);
  EXPECT_THAT(e->detail, HasSubstr("at most 300 ms of processor time"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(DocumentLimits, TheLargestPartAllowedIsFilledInBoundedMemory) {
  // Paragraphs as small as they come, each with a tag: the costliest kind.
  std::string p = text_para("{{ cliente.nome }}");
  std::string bytes = docx_with_headers(repeated(p, (office::DocumentLimits{}.max_part_bytes - 200) / p.size()), {});
  Environment env;
  std::string out;
  auto growth = peak_resident_growth([&] { out = office::render_docx(bytes, env, context()); });
  EXPECT_LT(growth, kResidentScale * (256u << 20)) << (growth >> 20) << " MiB";
  EXPECT_THAT(zip::Reader::from_bytes(out).read("word/document.xml", 16 << 20).substr(0, 400), HasSubstr(">Mario<"));
}

TEST(DocumentLimits, NestingWithinTheLimitIsReadThrough) {
  Environment env;
  std::string body = nested("<w:sdt><w:sdtContent>", para({run("Sig. {{ cliente."), run("nome }}", "<w:b/>")}),
                            "</w:sdtContent></w:sdt>", 100);
  std::string out = office::render_docx(docx_with_headers(body, {}), env, context());
  EXPECT_THAT(zip::Reader::from_bytes(out).read("word/document.xml", 1 << 20), HasSubstr(">Sig. Mario<"));
  std::string odt =
      odt_with_body("<text:p>" + nested("<text:span>", "{{ cliente.nome }}", "</text:span>", 100) + "</text:p>");
  std::string filled = office::fill_odt(odt, {{"{{ cliente.nome }}", "Mario"}});
  EXPECT_THAT(zip::Reader::from_bytes(filled).read("content.xml", 1 << 20), HasSubstr(">Mario<"));
}

}  // namespace
