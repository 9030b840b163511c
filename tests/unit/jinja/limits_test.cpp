// A template from a user cannot exhaust memory or the stack: past the caps
// of the environment the render fails with a located limit error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/jinja/jinja.h"
#include "platform/jinja/limits.h"

using namespace platform::jinja;
using ::testing::HasSubstr;

namespace {

struct HostileCase {
  // Becomes the end of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* label;
  std::string source;
  const char* message;  // a part of the message
  // Line of the template, counted from 1, at which the error must be reported.
  int line;
};

std::string ns_loop(const std::string& n, const std::string& body) {
  return "{% set ns = namespace(s='x', l=[1], x=none) %}\n{% for i in range(" + n + ") %}" + body + "{% endfor %}";
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, FailsWithALimitErrorInItsPlace) {
  const HostileCase& c = GetParam();
  Environment env;
  try {
    // Gives the cases a ready string of 1 MiB, so they can aim for huge results in a few steps.
    env.render_string(c.source, Map{{"big", std::string(1 << 20, 'a')}}, "atto.xml");
    FAIL() << "no error raised";
  } catch (const TemplateError& e) {
    // The kind matters: a syntax or type error would also be a TemplateError, but would not show
    // that a cap was reached.
    EXPECT_EQ(e.kind(), ErrorKind::limit) << e.what();
    EXPECT_THAT(e.message(), HasSubstr(c.message));
    EXPECT_EQ(e.template_name(), "atto.xml");
    EXPECT_EQ(e.line(), c.line) << e.what();
  }
}

const HostileCase kHostile[] = {
    {"percent_width", "\n{{ '%999999999d' % 1 }}", "string too large", 2},
    {"percent_star_width", "{{ '%*s' % (999999999, 'x') }}", "string too large", 1},
    {"percent_precision", "{{ '%.999999999f' % 1.5 }}", "string too large", 1},
    {"format_width", "{{ '{:>999999999}'.format(1) }}", "string too large", 1},
    {"string_method_width", "{{ 'x'.ljust(999999999) }}", "string too large", 1},
    {"center_filter", "{{ 'x'|center(999999999) }}", "string too large", 1},
    {"indent_filter", "{{ ('a\\n' * 1000)|indent(1000000) }}", "string too large", 1},
    {"repeat", "{{ 'ab' * 100000000 }}", "string too large", 1},
    {"list_repeat", "{% set l = [1, 2] * 100000000 %}", "list too large", 1},
    {"nested_loops_output",
     "{% for i in range(10000) %}\n{% for j in range(10000) %}" + std::string(100, 'x') + "{% endfor %}{% endfor %}",
     "output too large", 2},
    {"doubling_string", ns_loop("100", "{% set ns.s = ns.s ~ ns.s %}"), "string too large", 2},
    {"doubling_with_plus", ns_loop("100", "{% set ns.s = ns.s + ns.s %}"), "string too large", 2},
    {"doubling_list", ns_loop("100", "{% set ns.l = ns.l + ns.l %}"), "list too large", 2},
    {"replace_growth", "{{ big|replace('a', 'aaaaaaaaaaaaaaaaaaaaaaaa') }}", "string too large", 1},
    {"join_growth", "{{ ([big] * 100)|join(',') }}", "string too large", 1},
    {"shared_list_printed", ns_loop("60", "{% set ns.l = [ns.l, ns.l] %}") + "\n{{ ns.l }}", "string too large", 3},
    {"shared_list_as_json", ns_loop("60", "{% set ns.l = [ns.l, ns.l] %}") + "\n{{ ns.l|tojson }}", "string too large", 3},
    {"deep_list", ns_loop("100000", "{% set ns.l = [ns.l] %}"), "nested too deeply", 2},
    {"deep_namespaces", ns_loop("100000", "{% set ns.x = namespace(x=ns.x) %}"), "nested too deeply", 2},
    {"deep_loop_objects", ns_loop("100000", "{% for y in [ns.x] %}{% set ns.x = loop %}{% endfor %}"),
     "nested too deeply", 2},
    {"namespace_holding_itself", "{% set ns = namespace() %}{% set ns.me = ns %}\n{{ ns }}", "too deeply to print", 2},
    {"string_as_list", "{{ (big * 15)|list|length }}", "list too large", 1},
    {"big_range", "\n{{ range(999999)|length }}", "list too large", 2},
    {"batch_fill", "{{ [1]|batch(1000000000, 0)|list }}", "list too large", 1},
    {"slice_count", "{{ [1]|slice(1000000000)|list }}", "list too large", 1},
    {"nested_loops_without_output", "{% for i in range(100000) %}{% for j in range(100000) %}\n{% endfor %}{% endfor %}",
     "too much work", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Limits, AreOptionsOfTheEnvironment) {
  // Twelve doublings of one character give 2^12 = 4096. The line break in front of the expected
  // number is the one ns_loop puts between its two statements.
  const std::string doubling = ns_loop("12", "{% set ns.s = ns.s ~ ns.s %}") + "{{ ns.s|length }}";
  EXPECT_EQ(Environment().render_string(doubling), "\n4096");
  Options small;
  // The tenth doubling reaches 1024 and passes this cap.
  small.max_value = 1000;
  EXPECT_THROW(Environment(small).render_string(doubling), TemplateError);

  const std::string text = "{% for i in range(300) %}x{% endfor %}";
  EXPECT_EQ(Environment().render_string(text).size(), 300u);
  Options tight;
  // The loop writes 300 single bytes, so the cap has to apply to their sum. The macro below has
  // just 150 bytes of text, but counted twice it comes to 300.
  tight.max_output = 200;
  try {
    Environment(tight).render_string(text);
    FAIL() << "no error raised";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::limit);
    EXPECT_THAT(e.message(), HasSubstr("at most 200 bytes"));
  }
  // A macro's output counts as written too, and again where it is printed.
  EXPECT_THROW(Environment(tight).render_string("{% macro m() %}" + std::string(150, 'y') + "{% endmacro %}{{ m() }}"),
               TemplateError);

  // Macros calling themselves twice do exponential work within the depth cap.
  Options few;
  few.max_steps = 100000;
  // Each call with n above 0 makes two more, so f(n) takes 2^(n+1) - 1 calls: f(2) takes 7, f(60)
  // about 2^61. The depth stays near 60 and nothing is printed, which leaves the step count to
  // stop it.
  const std::string fanout = "{% macro f(n) %}{% if n %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(60) }}";
  try {
    Environment(few).render_string(fanout);
    FAIL() << "no error raised";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::limit);
    EXPECT_THAT(e.message(), HasSubstr("at most 100000 loop iterations, macro calls and inclusions"));
  }

  Options off;
  // Zero switches a cap off instead of allowing nothing.
  off.max_value = 0;
  off.max_output = 0;
  EXPECT_EQ(Environment(off).render_string("{{ ('x' * 20000000)|length }}"), "20000000");
}

// Renders that make up one piece of work share one budget: each stays
// under its own caps, together they pass the budget's.
TEST(Limits, ABudgetSpansEveryRenderOfItsScope) {
  Environment env;
  struct Case {
    const char* label;
    // A case sets one cap and leaves the rest at their defaults, so the message shows which one
    // was hit.
    Budget::Caps caps;
    std::string source;  // rendered ten times
    const char* message;
  } cases[] = {
      {"steps", {.max_steps = 50000}, "{% for i in range(10000) %}{% endfor %}", "at most 50000 loop iterations"},
      {"output", {.max_output = 50000}, std::string(10000, 'x'), "the whole document may be at most 50000 bytes"},
      {"processor time",
       {.max_cpu = std::chrono::milliseconds(100)},
       "{% for i in range(6) %}{{ ('x' * 4000000)|replace('x', 'y')|length }}{% endfor %}",
       "at most 100 ms of processor time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = env.compile(c.source, "parte.xml", false);
    // Runs before the budget exists, so a template that fails by itself would be noticed here and
    // not be mistaken for a spent budget.
    env.render(*t);  // alone, within the environment's caps
    Budget budget(c.caps);
    // Applies the budget to the renders that follow until the end of this round. Being declared
    // after budget, the scope is destroyed first.
    BudgetScope scope(budget);
    auto start = std::chrono::steady_clock::now();
    try {
      // Steps and output add up by 10000 per render, so five renders just reach 50000 and the
      // sixth goes over.
      for (int i = 0; i < 10; ++i) env.render(*t);
      ADD_FAILURE() << "no error raised";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::limit);
      EXPECT_THAT(e.message(), HasSubstr(c.message));
    }
    // Measures elapsed time, so a cap noticed only long after it was passed would fail too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Outside the scope the budget no longer counts.
  EXPECT_EQ(env.render_string(std::string(60000, 'x')).size(), 60000u);
}

// The two ranges give 400000 elements, of which 200000 differ. In the second list 1, 1.0 and true
// count as equal and the first one stays, 'a' and 'A' match regardless of case, and the two [1]
// lists are compared by content.
TEST(Limits, LongListsOfScalarsAreMadeUniqueInLinearTime) {
  // Quadratic, this would take minutes.
  EXPECT_EQ(Environment().render_string("{{ (range(200000)|list + range(200000)|list)|unique|list|length }} "
                                        "{{ [1, 1.0, true, 'a', 'A', none, none, [1], [1]]|unique|list }}"),
            "200000 [1, 'a', None, [1]]");
}

TEST(Limits, DoNotReachValuesBuiltOutsideARender) {
  // The host may hand templates large values; only what a render builds is capped.
  Value big(std::string(20 << 20, 'z'));
  Environment env;
  // 20 << 20 is 20971520. The template just asks for the length, so the render itself builds
  // nothing large.
  EXPECT_EQ(env.render_string("{{ big|length }}", Map{{"big", big}}), "20971520");
  List many(700000, Value(1));
  EXPECT_EQ(env.render_string("{{ many|length }} {{ many|first }}", Map{{"many", Value(std::move(many))}}), "700000 1");
}

}  // namespace
