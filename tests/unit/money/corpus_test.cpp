// Replays decimal_corpus.tsv, whose expectations come from Python's decimal
// (see gen_corpus.py), one test per operation.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/money/decimal.h"

namespace {

using platform::money::Decimal;
using platform::money::Rounding;

// The operands stay text because their meaning depends on op: b is a decimal for add, but a whole
// number of places or an exponent for fixed and quantize. The expected field holds either the
// printed result or an error, marked by a leading exclamation mark.
struct Row {
  int line;
  std::string op, rounding, a, b, expected;
};

// Reads the file once, on first use, and hands every test the same rows, which live until the
// program ends. A file that cannot be opened gives an empty list, not an error here; the count at
// the end of each test catches that.
const std::vector<Row>& corpus() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    std::ifstream in(NOVATRIO_SOURCE_DIR "/tests/unit/money/decimal_corpus.tsv");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      // Counted before comments and blank lines are skipped, so a reported number matches the line
      // in an editor.
      ++n;
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
      // Only rows split into exactly five fields are kept. An empty field between two tabs still
      // counts as one.
      if (f.size() == 5) out.push_back({n, f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
  }();
  return rows;
}

// An unknown name makes at() throw std::out_of_range, which run does not turn into a result, so
// the test fails. Only quantize and fixed look the name up; the other operations ignore that
// field.
Rounding rounding_named(const std::string& name) {
  static const std::map<std::string, Rounding> names = {
      {"half_even", Rounding::HalfEven}, {"half_up", Rounding::HalfUp}, {"half_down", Rounding::HalfDown},
      {"down", Rounding::Down},          {"up", Rounding::Up},          {"ceiling", Rounding::Ceiling},
      {"floor", Rounding::Floor},
  };
  return names.at(name);
}

// A refused operand throws a plain runtime_error, which run lets through, so it cannot be compared
// as if it were the result of the operation.
Decimal must_parse(const std::string& s) {
  auto d = Decimal::parse(s);
  if (!d) throw std::runtime_error("corpus operand refused: " + s);
  return *d;
}

// Performs one row and gives its result as text, so that sign, trailing zeros and errors are all
// compared by one string comparison.
std::string run(const Row& r) {
  try {
    const Decimal a = must_parse(r.a);
    if (r.op == "str") return a.to_string();
    if (r.op == "neg") return (-a).to_string();
    if (r.op == "abs") return a.abs().to_string();
    if (r.op == "quantize") return a.quantize(std::stoi(r.b), rounding_named(r.rounding)).to_string();
    if (r.op == "fixed") return a.to_fixed(std::stoi(r.b), rounding_named(r.rounding));
    // Parsed only now: the operations above have returned already, and their b is not a decimal
    // operand.
    const Decimal b = must_parse(r.b);
    if (r.op == "add") return (a + b).to_string();
    if (r.op == "sub") return (a - b).to_string();
    if (r.op == "mul") return (a * b).to_string();
    if (r.op == "div") return (a / b).to_string();
    if (r.op == "cmp") {
      const auto c = a <=> b;
      // The equality operator must agree with the ordering.
      if ((c == 0) != (a == b)) return "== disagrees with <=>";
      return c < 0 ? "-1" : c > 0 ? "1" : "0";
    }
    return "unknown op " + r.op;
  } catch (const platform::money::DivisionByZero&) {
    // The specific errors are caught before their base DecimalError, whose handler would otherwise
    // take them and yield its message in place of the name.
    return "!DivisionByZero";
  } catch (const platform::money::InvalidOperation&) {
    return "!InvalidOperation";
  } catch (const platform::money::DecimalError& e) {
    return std::string("!") + e.what();
  }
}

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, MatchesPython) {
  int checked = 0, failed = 0;
  for (const Row& r : corpus()) {
    if (r.op != GetParam()) continue;
    ++checked;
    const std::string got = run(r);
    // The counter goes up on each mismatch, but only the first 20 are printed; the check after the
    // loop still fails with the full number.
    if (got != r.expected && ++failed <= 20) {
      ADD_FAILURE() << "line " << r.line << ": " << r.op << " " << r.rounding << " " << r.a << " " << r.b
                    << "\n  expected " << r.expected << "\n  got      " << got;
    }
  }
  EXPECT_EQ(failed, 0);
  // Without a minimum, a missing file or a misspelt operation would check nothing and pass.
  EXPECT_GT(checked, 100) << "corpus missing or short";
}

// The operation is both the filter on the rows and the test's name. A new one needs a branch in
// run and an entry here, or its rows are never checked.
INSTANTIATE_TEST_SUITE_P(Ops, Corpus,
                         testing::Values("str", "add", "sub", "mul", "div", "neg", "abs", "cmp", "quantize",
                                         "fixed"),
                         [](const auto& info) { return info.param; });

}  // namespace
