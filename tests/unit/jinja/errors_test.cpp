// Errors name the template and the line where they happen.
#include <gtest/gtest.h>

#include "platform/jinja/jinja.h"

using namespace platform::jinja;

namespace {

// The label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. Lines count from 1.
struct ErrorCase {
  const char* label;
  const char* source;
  const char* message;  // a part of the message
  int line;
};

class TemplateErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateErrors, CarryNameAndLine) {
  const ErrorCase& c = GetParam();
  Environment env;
  env.add_template("page.html", c.source);
  try {
    // Only items and d are defined here; the cases rely on other names, such as missing and
    // url_for, being undefined.
    env.render("page.html", Map{{"items", List{1, 2}}, {"d", Map{{"a", 1}}}});
    FAIL() << "no error raised";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "page.html");
    EXPECT_EQ(e.line(), c.line) << e.what();
    // The message is matched by a fragment, so its wording may grow around it, but what() must
    // also hold the location in the form page.html:2:.
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("page.html:" + std::to_string(c.line) + ":"), std::string::npos);
  }
}

const ErrorCase kCases[] = {
    {"unclosed_if", "a\n{% if true %}\nbody\n", "'if' block opened on line 2 was never closed", 2},
    {"unclosed_for_in_block", "{% block b %}\n{% for x in items %}\n{{ x }}\n{% endblock %}", "endblock", 4},
    {"unclosed_block", "x\n\n{% block b %}", "'block' block opened on line 3", 3},
    {"unknown_filter", "a\n\n{{ 1 | nosuch }}", "no filter named 'nosuch'", 3},
    {"unknown_test", "{% if x is odd %}{% endif %}\n{{ x is nosuch }}", "no test named 'nosuch'", 2},
    {"attribute_of_undefined", "{% for x in items %}\n{{ x }}\n{{ missing.attr }}{% endfor %}", "'missing' is undefined", 3},
    {"attribute_of_missing_key", "\n{{ d.nokey.deeper }}", "'nokey' is undefined", 2},
    {"elif_condition", "{% if false %}\n{% elif missing.x %}\n{% endif %}", "'missing' is undefined", 2},
    {"call_of_undefined", "\n\n\n{{ url_for('x') }}", "'url_for' is undefined", 4},
    {"unknown_tag", "ok\n{% frobnicate %}", "unknown tag 'frobnicate'", 2},
    {"mismatched_end", "{% if true %}\n{% endfor %}", "unknown tag 'endfor'", 2},
    {"missing_include", "\n{% include 'nope.html' %}", "template 'nope.html' not found", 2},
    {"unterminated_comment", "a\n{# never closed", "comment", 2},
    {"bad_expression", "{{ 1 + }}", "unexpected end of print statement", 1},
    {"type_error", "\n{{ 1 ~ 2 + 3 }}", "unsupported operand", 2},
    {"division_by_zero", "{% set x = 1 %}\n{{ x // 0 }}", "division", 2},
    // Integers are 64 bits: past that an error, never another number.
    {"literal_beyond_64_bits", "ok\n{{ 100000000000000000000 }}", "integer literal 100000000000000000000 is beyond 64 bits", 2},
    {"hex_literal_beyond_64_bits", "\n\n{{ 0x1_0000_0000_0000_0000 }}", "beyond 64 bits", 3},
    {"sum_beyond_64_bits", "\n{{ 9223372036854775807 + 1 }}", "integer result beyond 64 bits", 2},
    {"difference_beyond_64_bits", "{{ -9223372036854775807 - 2 }}", "beyond 64 bits", 1},
    {"power_beyond_64_bits", "\n{% set n = 2 ** 64 %}", "beyond 64 bits", 2},
    {"product_beyond_64_bits", "{{ 4294967296 * 4294967296 }}", "beyond 64 bits", 1},
    {"int_filter_beyond_64_bits", "\n{{ '99999999999999999999'|int }}", "beyond 64 bits", 2},
    {"float_to_int_beyond_64_bits", "\n{{ 1e30|int }}", "beyond 64 bits", 2},
    {"percent_d_beyond_64_bits", "{{ '%d' % 1e19 }}", "beyond 64 bits", 1},
};

// The prefix makes this suite Cases/TemplateErrors, so the plain tests below can use the name
// TemplateErrors without a clash.
INSTANTIATE_TEST_SUITE_P(Cases, TemplateErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// An error inside an included template or an imported macro names that
// template, not the one that included it.
TEST(TemplateErrors, NameTheInnermostTemplate) {
  Environment env;
  env.add_template("main.txt", "one\n{% include 'part.txt' %}");
  env.add_template("part.txt", "fine\nfine\n{{ nope.x }}");
  env.add_template("uses_macro.txt", "{% import 'macros.txt' as m %}\n{{ m.broken() }}");
  env.add_template("macros.txt", "{% macro broken() %}\n\n{{ 1 | int + none }}{% endmacro %}");
  try {
    env.render("main.txt");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "part.txt");
    EXPECT_EQ(e.line(), 3);
  }
  try {
    env.render("uses_macro.txt");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "macros.txt");
    EXPECT_EQ(e.line(), 3);
  }
}

TEST(TemplateErrors, RenderStringUsesGivenName) {
  Environment env;
  try {
    // The third argument only names the text in errors; no template of that name is registered.
    env.render_string("<w:t>\n{{ x.y }}</w:t>", {}, "word/document.xml");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "word/document.xml");
    EXPECT_EQ(e.line(), 2);
  }
}

TEST(TemplateErrors, UserFilterExceptionsAreLocated) {
  Environment env;
  // The body only throws, so without the explicit return type the lambda would be deduced as
  // returning void and would not fit a filter.
  env.add_filter("explode", [](const Value&, Positional, Keywords) -> Value {
    throw std::runtime_error("boom");
  });
  try {
    env.render_string("\n{{ 1 | explode }}", {}, "t");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.line(), 2);
    // A standard exception from the host is turned into a TemplateError: its text is kept
    // unchanged in message(), and the location is added separately.
    EXPECT_EQ(e.message(), "boom");
  }
}

TEST(TemplateErrors, RunawayRecursionIsAnError) {
  Environment env;
  // Neither the macro nor the include below has an end condition, so the engine must stop them by
  // its own limit. Running out of stack would kill the whole test program instead of failing one
  // test.
  EXPECT_THROW(env.render_string("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"), TemplateError);
  env.add_template("self.txt", "{% include 'self.txt' %}");
  EXPECT_THROW(env.render("self.txt"), TemplateError);
}

}  // namespace

namespace {

// Templates may come from outside (DOCX files): misuse must end in an
// error, never in a crash.
TEST(HostileTemplates, FailCleanly) {
  Environment env;
  // The namespace outlives the loop, so loop is read here after the loop has ended. It still
  // answers with the state of the last of the two items: index 2, last True.
  EXPECT_EQ(env.render_string("{% set ns = namespace() %}{% for x in [5, 6] %}{% set ns.l = loop %}{% endfor %}"
                              "{{ ns.l.index }} {{ ns.l.last }}"),
            "2 True");
  // A macro defined in the loop body and called once the loop is over gives an error, unlike the
  // stored loop object above.
  EXPECT_THROW(env.render_string("{% set ns = namespace() %}{% for x in [1] %}{% macro m() %}{{ x }}{% endmacro %}"
                                 "{% set ns.m = m %}{% endfor %}{{ ns.m() }}"),
               TemplateError);
  // The parentheses are balanced, so the expression is valid and only its depth of 5000 can be the
  // reason for the error.
  EXPECT_THROW(env.render_string("{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}"),
               TemplateError);
  std::string deep;
  // These blocks are never closed, so an error is due in any case; the point is that 5000 open
  // levels end in a TemplateError rather than an exhausted stack.
  for (int i = 0; i < 5000; ++i) deep += "{% if true %}";
  EXPECT_THROW(env.render_string(deep), TemplateError);
  // A result of a billion characters, or of two trillion list items below, must be refused as a
  // TemplateError; a plain allocation failure would be another exception type and fail the check.
  EXPECT_THROW(env.render_string("{{ 'x' * 1000000000 }}"), TemplateError);
  EXPECT_THROW(env.render_string("{{ [1, 2] * 1000000000000 }}"), TemplateError);
}

}  // namespace
