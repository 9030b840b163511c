// Differential test: every corpus case must render exactly as Jinja2 did
// when scripts/jinja-expectations wrote expected.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/jinja/jinja.h"

namespace fs = std::filesystem;
using namespace platform::jinja;

namespace {

const fs::path kCorpus = fs::path(NOVATRIO_SOURCE_DIR) / "tests/unit/jinja/corpus";

// The context defaults to an empty JSON object, so a case without that section still parses. The
// first entry in templates is the one rendered; the others are there for it to load.
struct Case {
  std::string name;
  std::vector<std::string> options;
  std::string context = "{}";
  std::vector<std::pair<std::string, std::string>> templates;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps line endings exactly as
// stored, since the output is compared byte by byte.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Same format as scripts/jinja-expectations parses.
std::vector<Case> parse_cases(const std::string& text) {
  std::vector<Case> cases;
  std::string section;
  std::vector<std::string> lines;
  // Stores the lines gathered so far into the latest case, and does nothing while no section is
  // open. It must run before section and lines are reset, and once more after the last line, or
  // the final section would be lost.
  auto flush = [&] {
    if (cases.empty() || section.empty()) return;
    std::string body;
    // Newlines go between lines, not after the last, so a body ends with a newline only if an
    // empty line precedes the next header.
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    Case& c = cases.back();
    if (section == "options") {
      std::istringstream ws(body);
      for (std::string w; ws >> w;) c.options.push_back(w);
    } else if (section == "context") {
      c.context = body.find_first_not_of(" \n\t") == std::string::npos ? "{}" : body;
    } else if (section.rfind("template ", 0) == 0) {
      // The prefix "template " is 9 characters long, and what follows is the name.
      std::string name = section.substr(9);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      c.templates.emplace_back(name, body);
    }
  };
  std::size_t pos = 0;
  // The <= lets a text that ends in a newline yield one last empty line, so the final section
  // keeps its trailing newline: "a\n" splits into "a" and "", joined again as "a\n".
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.rfind("=== ", 0) == 0) {
      flush();
      cases.push_back({});
      cases.back().name = line.substr(4);
      section.clear();
      lines.clear();
    } else if (line.rfind("--- ", 0) == 0 && !cases.empty()) {
      flush();
      section = line.substr(4);
      while (!section.empty() && section.back() == ' ') section.pop_back();
      lines.clear();
    } else if (!section.empty()) {
      lines.push_back(line);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  flush();
  return cases;
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.path().extension() == ".cases") files.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting keeps the test order stable between runs.
  std::sort(files.begin(), files.end());
  return files;
}

const nlohmann::json& expected() {
  static const nlohmann::json j = nlohmann::json::parse(read(kCorpus / "expected.json"));
  return j;
}

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, MatchesJinja2) {
  auto cases = parse_cases(read(kCorpus / GetParam()));
  // Without this, a missing or empty file would pass with nothing checked.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(GetParam() + "/" + c.name);
    std::string key = GetParam() + "/" + c.name;
    // A missing key ends the test for the whole file, whereas a wrong output below lets the
    // remaining cases run.
    ASSERT_TRUE(expected().contains(key)) << "expected.json is stale: run scripts/jinja-expectations";
    const auto& want = expected()[key];
    Options opt;
    for (const auto& o : c.options) {
      if (o == "trim_blocks") opt.trim_blocks = true;
      if (o == "lstrip_blocks") opt.lstrip_blocks = true;
      if (o == "keep_trailing_newline") opt.keep_trailing_newline = true;
    }
    // Each case gets its own environment, so options and templates do not carry over to the next
    // one.
    Environment env(opt);
    for (const auto& [name, src] : c.templates) env.add_template(name, src);
    // Key order is kept because a template that loops over a mapping shows it in the output.
    Value ctx = Value::from_json(nlohmann::ordered_json::parse(c.context));
    if (want.contains("error")) {
      // Only the fact of an error is compared; the Jinja2 message is printed for help and need not
      // match.
      EXPECT_THROW(env.render(c.templates.front().first, ctx), TemplateError)
          << "Jinja2 raised " << want["error"];
      continue;
    }
    try {
      EXPECT_EQ(env.render(c.templates.front().first, ctx), want["output"].get<std::string>());
    } catch (const TemplateError& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
    }
  }
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  // Drops the 6 characters of ".cases", an ending that corpus_files() guarantees. Test names may
  // hold only letters, digits and underscores, so the rest is replaced.
  std::string n = info.param.substr(0, info.param.size() - 6);
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(corpus_files()), param_name);

}  // namespace
