// The built-in methods, the operators and both string formats: each
// expected output is what Python (markupsafe for Markup) gives.
#include <gtest/gtest.h>

#include "platform/jinja/jinja.h"

using namespace platform::jinja;

namespace {

struct ExprCase {
  const char* expr;
  const char* out;
};

void PrintTo(const ExprCase& c, std::ostream* os) { *os << c.expr; }

Map context() {
  return Map{{"lines", "a\nb\r\nc\n"}, {"d", Map{{"a", 1}, {"b", 2}}}, {"l", List{1, 2, 1}}};
}

class PythonSemantics : public ::testing::TestWithParam<ExprCase> {};

TEST_P(PythonSemantics, RenderAsPythonDoes) {
  Environment env;
  const ExprCase& c = GetParam();
  EXPECT_EQ(env.render_string(std::string("{{ ") + c.expr + " }}", context()), c.out);
}

const ExprCase kMethods[] = {
    {"'ab cd'.upper()", "AB CD"},
    {"'ÀB'.lower()", "àb"},
    {"'hello wORLD'.title()", "Hello World"},
    {"'hELLO'.capitalize()", "Hello"},
    {"'  a b  '.strip()", "a b"},
    {"'xxaxx'.strip('x')", "a"},
    {"'  a '.lstrip()", "a "},
    {"'xya'.lstrip('xy')", "a"},
    {"'a  '.rstrip()", "a"},
    {"'ayx'.rstrip('xy')", "a"},
    {"'abc'.startswith('ab')", "True"},
    {"'abc'.startswith(('x', 'a'))", "True"},
    {"'abc'.endswith('bc')", "True"},
    {"'abc'.endswith(('x', 'y'))", "False"},
    {"'a b  c'.split()", "['a', 'b', 'c']"},
    {"'a,b,,c'.split(',')", "['a', 'b', '', 'c']"},
    {"'a,b,c'.split(',', 1)", "['a', 'b,c']"},
    {"'a,b,c'.split(',', maxsplit=1)", "['a', 'b,c']"},
    {"'a b c'.split(none, 1)", "['a', 'b c']"},
    {"'a,b,c'.rsplit(',', 1)", "['a,b', 'c']"},
    {"'a b c'.rsplit(none, 1)", "['a b', 'c']"},
    {"'a,b,c'.rsplit(',')", "['a', 'b', 'c']"},
    {"'a,b,c'.rsplit(',', 0)", "['a,b,c']"},
    {"'aaa'.replace('a', 'b')", "bbb"},
    {"'aaa'.replace('a', 'b', 2)", "bba"},
    {"'abc'.replace('', '-')", "-a-b-c-"},
    {"'{}-{}'.format(1, 'x')", "1-x"},
    {"'{a}'.format(a=2)", "2"},
    {"'{0!r}'.format('q')", "'q'"},
    {"', '.join(['a', 'b'])", "a, b"},
    {"'-'.join('abc')", "a-b-c"},
    {"'banana'.count('an')", "2"},
    {"'abc'.count('')", "4"},
    {"'banana'.find('na')", "2"},
    {"'banana'.rfind('na')", "4"},
    {"'abc'.find('z')", "-1"},
    {"'àbc'.find('c')", "2"},
    {"'123'.isdigit()", "True"},
    {"'12a'.isdigit()", "False"},
    {"''.isdigit()", "False"},
    {"'abè'.isalpha()", "True"},
    {"'ab1'.isalpha()", "False"},
    {"'ab1'.isalnum()", "True"},
    {"'ab-'.isalnum()", "False"},
    {"' \\t'.isspace()", "True"},
    {"' a'.isspace()", "False"},
    {"'abc'.islower()", "True"},
    {"'aBc'.islower()", "False"},
    {"'123'.islower()", "False"},
    {"'ABC'.isupper()", "True"},
    {"'A1'.isupper()", "True"},
    {"'1'.isupper()", "False"},
    {"lines.splitlines()", "['a', 'b', 'c']"},
    {"''.splitlines()", "[]"},
    {"'ab'.center(6, '*')", "**ab**"},
    {"'abc'.center(6)", " abc  "},
    {"'ab'.center(5)", "  ab "},
    {"'abc'.center(2)", "abc"},
    {"'ab'.ljust(4, '.')", "ab.."},
    {"'ab'.rjust(4)", "  ab"},
    {"'-42'.zfill(6)", "-00042"},
    {"'7'.zfill(3)", "007"},
    {"'abc'.zfill(2)", "abc"},
    {"d.items()|list", "[('a', 1), ('b', 2)]"},
    {"d.keys()|list", "['a', 'b']"},
    {"d.values()|list", "[1, 2]"},
    {"d.get('a')", "1"},
    {"d.get('z', 0)", "0"},
    {"d.get('z')", "None"},
    {"d.copy()", "{'a': 1, 'b': 2}"},
    {"l.index(2)", "1"},
    {"l.count(1)", "2"},
    {"l.count(5)", "0"},
};

const ExprCase kOperators[] = {
    {"1 + 2", "3"},
    {"1 + 2.5", "3.5"},
    {"'a' + 'b'", "ab"},
    {"[1] + [2]", "[1, 2]"},
    {"(1,) + (2,)", "(1, 2)"},
    {"'ab' * 3", "ababab"},
    {"3 * [0]", "[0, 0, 0]"},
    {"2 * (1,)", "(1, 1)"},
    {"'ab' * 0", ""},
    {"7 / 2", "3.5"},
    {"7 // 2", "3"},
    {"-7 // 2", "-4"},
    {"7.0 // 2", "3.0"},
    {"-7 % 3", "2"},
    {"7.5 % -2", "-0.5"},
    {"2 ** 10", "1024"},
    {"2 ** -1", "0.5"},
    {"2.0 ** 2", "4.0"},
    {"(-2) ** 3", "-8"},
    {"true + 1", "2"},
    {"3 - true", "2"},
    {"2 * 1.5", "3.0"},
    {"'%s-%s' % (1, 2)", "1-2"},
    {"'%(a)s' % {'a': 1}", "1"},
    {"'%s' % 5", "5"},
    {"'%s' % [1, 2]", "[1, 2]"},
};

const ExprCase kFormatSpecs[] = {
    {"'{:*^9}'.format('mid')", "***mid***"},
    {"'{:=+8d}'.format(42)", "+     42"},
    {"'{:+d}'.format(5)", "+5"},
    {"'{: d}'.format(5)", " 5"},
    {"'{:#x}'.format(255)", "0xff"},
    {"'{:#o}'.format(8)", "0o10"},
    {"'{:#b}'.format(5)", "0b101"},
    {"'{:X}'.format(255)", "FF"},
    {"'{:08.3f}'.format(-3.14159)", "-003.142"},
    {"'{:,.2f}'.format(1234567.891)", "1,234,567.89"},
    {"'{:_}'.format(1234567)", "1_234_567"},
    {"'{:.1%}'.format(0.256)", "25.6%"},
    {"'{:e}'.format(12345.678)", "1.234568e+04"},
    {"'{:.3g}'.format(0.000012345)", "1.23e-05"},
    {"'{:.3}'.format(3.14159)", "3.14"},
    {"'{:.2}'.format('abcdef')", "ab"},
    {"'{:>6.2}'.format('abcdef')", "    ab"},
    {"'{}'.format(1.5)", "1.5"},
    {"'{:g}'.format(2.0)", "2"},
    {"'{:10}'.format(3)", "         3"},
    {"'{:<5d}|'.format(3)", "3    |"},
    {"'{:€>5}'.format(1)", "€€€€1"},
    {"'{:05}'.format(-3)", "-0003"},
    {"'{:.0f}'.format(2.5)", "2"},
    {"'{:^7.1f}'.format(2.25)", "  2.2  "},
    {"'{:,}'.format(-1234567)", "-1,234,567"},
};

const ExprCase kPercentFormats[] = {
    {"'%5.1f|' % 3.14159", "  3.1|"},
    {"'%-6d|' % 42", "42    |"},
    {"'%+d' % 5", "+5"},
    {"'% d' % 5", " 5"},
    {"'%#x' % 255", "0xff"},
    {"'%#o' % 8", "0o10"},
    {"'%*d' % (5, 42)", "   42"},
    {"'%*d|' % (-4, 1)", "1   |"},
    {"'%.*f' % (2, 3.14159)", "3.14"},
    {"'%c' % 65", "A"},
    {"'%c' % 'z'", "z"},
    {"'%5s|' % 'ab'", "   ab|"},
    {"'%-5s|' % 'ab'", "ab   |"},
    {"'%.2s' % 'abcdef'", "ab"},
    {"'%r' % 'q'", "'q'"},
    {"'%a' % 'q'", "'q'"},
    {"'%i %u' % (3, 4)", "3 4"},
    {"'%x' % -255", "-ff"},
    {"'%05d' % -42", "-0042"},
    {"'%.3d' % 7", "007"},
    {"'%ld' % 3", "3"},
    {"'%(a)s and %(b)d' % {'a': 'x', 'b': 2}", "x and 2"},
    {"'%%' % ()", "%"},
    {"'%s' % none", "None"},
    {"'%d' % 3.9", "3"},
    {"'%d' % true", "1"},
    {"'%E' % 1234.5", "1.234500E+03"},
    {"'%G' % 0.00001", "1E-05"},
    {"'%08.2f' % -1.5", "-0001.50"},
    {"'%-8.2e|' % 1.5", "1.50e+00|"},
};

// Markup keeps its safety through methods and operators; the plain side
// is escaped.
const ExprCase kMarkup[] = {
    {"('<b>'|safe).upper()", "<B>"},
    {"'<b>'.upper()", "&lt;B&gt;"},
    {"('<b>{}</b>'|safe).format('<i>')", "<b>&lt;i&gt;</b>"},
    {"('<b>{}</b>'|safe).format('<i>'|safe)", "<b><i></b>"},
    {"('<b>'|safe).replace('b', '<i>')", "<&lt;i&gt;>"},
    {"('<b>'|safe).strip('<')", "b>"},
    {"('<b>'|safe).center(5)", " <b> "},
    {"('<b>'|safe) + '<i>'", "<b>&lt;i&gt;"},
    {"'<i>' + ('<b>'|safe)", "&lt;i&gt;<b>"},
    {"('<b>'|safe) * 2", "<b><b>"},
    {"('<br>'|safe).join(['<i>', 'a&b'])", "&lt;i&gt;<br>a&amp;b"},
    {"('<br>'|safe).join(['<i>'|safe, 'x'])", "<i><br>x"},
};

class MarkupSemantics : public ::testing::TestWithParam<ExprCase> {};

TEST_P(MarkupSemantics, EscapeOnlyThePlainSide) {
  Environment env;
  const ExprCase& c = GetParam();
  EXPECT_EQ(env.render_string(std::string("{{ ") + c.expr + " }}", context(), "<string>", true), c.out);
}

// A wrong call names what is wrong, as Python's message does.
const ExprCase kErrors[] = {
    {"'abc'.startswith()", "startswith() takes at least 1 argument"},
    {"'abc'.startswith(1)", "first arg must be str or a tuple of str"},
    {"', '.join([1])", "sequence item: expected str instance, int found"},
    {"'a'.join()", "join() takes exactly one argument"},
    {"'a'.replace('a')", "replace() takes at least 2 arguments"},
    {"'a'.find()", "find() takes at least 1 argument"},
    {"'a'.center()", "center() takes at least 1 argument"},
    {"'a'.center('x')", "width indices must be integers"},
    {"'x'.nosuch()", "'nosuch' is undefined"},
    {"d.get()", "get expected at least 1 argument"},
    {"d.nosuch()", "'nosuch' is undefined"},
    {"l.index(9)", "9 is not in list"},
    {"l.index()", "index() takes exactly one argument"},
    {"l.nosuch()", "'nosuch' is undefined"},
    {"missing.upper()", "'missing' is undefined"},
    {"[1] + (2,)", "unsupported operand type(s) for +: 'list' and 'tuple'"},
    {"1 + none", "unsupported operand type(s) for +: 'int' and 'NoneType'"},
    {"'a' - 'b'", "unsupported operand type(s) for -: 'str' and 'str'"},
    {"'a' * 'b'", "unsupported operand type(s) for *: 'str' and 'str'"},
    {"'a' / 2", "unsupported operand type(s) for /: 'str' and 'int'"},
    {"'a' // 2", "unsupported operand type(s) for //: 'str' and 'int'"},
    {"none % 2", "unsupported operand type(s) for %: 'NoneType' and 'int'"},
    {"'a' ** 2", "unsupported operand type(s) for ** or pow(): 'str' and 'int'"},
    {"missing + 1", "'missing' is undefined"},
    {"1 / 0", "division by zero"},
    {"1.0 // 0", "float floor division by zero"},
    {"1 // 0", "integer division or modulo by zero"},
    {"1 % 0", "integer division or modulo by zero"},
    {"1.0 % 0", "float modulo"},
    {"-'a'", "bad operand type for unary -: 'str'"},
    {"'{:q}'.format(1)", "unknown format code 'q'"},
    {"'{:5dd}'.format(1)", "invalid format specifier"},
    {"'{'.format(1)", "single '{' encountered in format string"},
    {"'{} {}'.format(1)", "format: index out of range"},
    {"'{x}'.format(y=1)", "format: missing key 'x'"},
    {"'%d' % 'a'", "%d format: a number is required"},
    {"'%*d' % ('a', 1)", "%* format: a number is required"},
    {"'%f' % 'a'", "a real number is required for %f"},
    {"'%s %s' % (1,)", "not enough arguments for format string"},
    {"'%s' % (1, 2)", "not all arguments converted during string formatting"},
    {"'%(k)s' % {}", "format key 'k' is missing"},
    {"'%(k)s' % (1,)", "format requires a mapping"},
    {"'%(k' % {}", "incomplete format key"},
    {"'%' % ()", "incomplete format"},
    {"'%q' % 1", "unsupported format character 'q'"},
};

class PythonErrors : public ::testing::TestWithParam<ExprCase> {};

TEST_P(PythonErrors, NameTheFault) {
  Environment env;
  const ExprCase& c = GetParam();
  try {
    std::string out = env.render_string(std::string("{{ ") + c.expr + " }}", context());
    FAIL() << "rendered " << out;
  } catch (const TemplateError& e) {
    EXPECT_NE(e.message().find(c.out), std::string::npos) << e.message();
  }
}

// Each attribute of `loop` at every step of a three-item loop, as Jinja gives
// it; a name it does not know is undefined.
const ExprCase kLoopAttributes[] = {
    {"index", "1 2 3 "},
    {"index0", "0 1 2 "},
    {"revindex", "3 2 1 "},
    {"revindex0", "2 1 0 "},
    {"first", "True False False "},
    {"last", "False False True "},
    {"length", "3 3 3 "},
    {"depth", "1 1 1 "},
    {"depth0", "0 0 0 "},
    {"previtem", " 10 20 "},
    {"nextitem", "20 30  "},
    {"previtem is defined", "False True True "},
    {"nextitem is defined", "True True False "},
    {"nosuch is defined", "False False False "},
    {"Index is defined", "False False False "},
};

class LoopAttributes : public ::testing::TestWithParam<ExprCase> {};

TEST_P(LoopAttributes, ReadAtEachStep) {
  Environment env;
  const ExprCase& c = GetParam();
  EXPECT_EQ(env.render_string(std::string("{% for x in [10, 20, 30] %}{{ loop.") + c.expr + " }} {% endfor %}", {}),
            c.out);
}

INSTANTIATE_TEST_SUITE_P(Methods, PythonSemantics, ::testing::ValuesIn(kMethods));
INSTANTIATE_TEST_SUITE_P(Operators, PythonSemantics, ::testing::ValuesIn(kOperators));
INSTANTIATE_TEST_SUITE_P(FormatSpecs, PythonSemantics, ::testing::ValuesIn(kFormatSpecs));
INSTANTIATE_TEST_SUITE_P(PercentFormats, PythonSemantics, ::testing::ValuesIn(kPercentFormats));
INSTANTIATE_TEST_SUITE_P(Markup, MarkupSemantics, ::testing::ValuesIn(kMarkup));
INSTANTIATE_TEST_SUITE_P(Wrong, PythonErrors, ::testing::ValuesIn(kErrors));
INSTANTIATE_TEST_SUITE_P(Loop, LoopAttributes, ::testing::ValuesIn(kLoopAttributes));

}  // namespace
