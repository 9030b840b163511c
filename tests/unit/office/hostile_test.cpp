// Templates built to crash or exhaust the server are refused, in bounded
// time and memory, for a cause the template error page words.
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

const std::string kLongNote(kLongNoteChars, 'n');

class HostileDocuments : public ::testing::TestWithParam<HostileDocument> {};

TEST_P(HostileDocuments, AreRefusedInBoundedTimeAndMemory) {
  const HostileDocument& c = GetParam();
  std::string bytes = c.build();
  EXPECT_LT(bytes.size(), 256u << 10) << "the file itself is small";
  Environment env;
  Value context = Map{{"cliente", Map{{"nome", "Mario"}, {"note", kLongNote}}}};
  office::Replacements values = {{"{{ cliente.nome }}", "Mario"}, {"{{ cliente.note }}", kLongNote}};
  std::optional<office::Cause> cause;
  std::string detail;
  auto start = std::chrono::steady_clock::now();
  std::uint64_t growth = peak_resident_growth([&] {
    try {
      if (std::string(c.ext) == "docx") office::render_docx(bytes, env, context);
      else office::fill_odt(bytes, values);
    } catch (const office::Error& e) {
      cause = e.cause;
      detail = e.detail;
    }
  });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cause, c.cause);
  if (c.cause == office::Cause::limit) {
    EXPECT_THAT(detail, HasSubstr(c.refusal)) << "the limit passed";
  }
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_LT(growth, kResidentScale * (256u << 20)) << (growth >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDocuments, ::testing::ValuesIn(hostile_documents()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
