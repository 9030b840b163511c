// The C++ side: host objects, hooks, loader, cache and threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "platform/jinja/jinja.h"

namespace fs = std::filesystem;
using namespace platform::jinja;

namespace {

struct Persona {
  std::string cognome;
  std::string nome;
  int anno;
};

// The table is built on the first call and shared by the tests that wrap a Persona. The str()
// entry decides how a whole record prints, here surname first.
const Fields<Persona>& persona_fields() {
  static const Fields<Persona> f = Fields<Persona>()
                                       .add("cognome", [](const Persona& p) { return Value(p.cognome); })
                                       .add("nome", [](const Persona& p) { return Value(p.nome); })
                                       .add("anno", [](const Persona& p) { return Value(p.anno); })
                                       .str([](const Persona& p) { return p.cognome + " " + p.nome; });
  return f;
}

// Stands in for the app's Decimal: rendered through str(), ordered.
class Amount final : public Object {
 public:
  explicit Amount(long cents) : cents_(cents) {}
  std::string str() const override {
    // The cents are padded to two digits: 122912 gives 1229,12 and 500 gives 5,00.
    return std::to_string(cents_ / 100) + "," + (cents_ % 100 < 10 ? "0" : "") + std::to_string(cents_ % 100) + " €";
  }
  // Negative, zero or positive as in a three-way comparison; nullopt means the other object is not
  // an Amount and has no order against this one.
  std::optional<int> compare(const Object& o) const override {
    auto* a = dynamic_cast<const Amount*>(&o);
    if (!a) return std::nullopt;
    return cents_ < a->cents_ ? -1 : cents_ > a->cents_;
  }
  // An empty optional never equals 0, so an object of another type compares as different without a
  // separate check.
  bool equals(const Object& o) const override { return compare(o) == 0; }
  Value to_value() const override { return std::to_string(cents_ / 100) + "." + std::to_string(cents_ % 100); }
  Value call_method(std::string_view name, Positional args, Keywords kw) const override {
    // Returns a new Amount and leaves this one unchanged: 122912 plus 8 is 122920, printed as
    // 1229,20 €. Other names go to the base class.
    if (name == "plus") return Value(std::make_shared<Amount>(cents_ + args[0].as_int()));
    return Object::call_method(name, args, kw);
  }

 private:
  long cents_;
};

Value amount(long c) { return Value(std::make_shared<Amount>(c)); }

// Overrides items() alone, which is enough for the loop, the length filter and the in operator in
// IterableObject.
class Rows final : public Object {
 public:
  std::optional<List> items() const override { return List{"r1", "r2", "r3"}; }
};

class Badge final : public Object {
 public:
  std::string str() const override { return "<span class=\"badge\">ok</span>"; }
  bool html_safe() const override { return true; }
};

TEST(HostObjects, RecordFieldsThroughAdapter) {
  Environment env;
  Value p = persona_fields().wrap(Persona{"Rossi", "Mario", 1970});
  Map ctx{{"persona", p}};
  // Dot and bracket access reach the same field table, and anno arrives as a number, so adding 1
  // to 1970 gives 1971.
  EXPECT_EQ(env.render_string("{{ persona.cognome }}, {{ persona['nome'] }} ({{ persona.anno + 1 }})", ctx),
            "Rossi, Mario (1971)");
  // Unknown attributes of a known object render empty and are undefined.
  EXPECT_EQ(env.render_string("[{{ persona.codice_fiscale }}]{{ persona.codice_fiscale is defined }}", ctx),
            "[]False");
  EXPECT_EQ(env.render_string("{{ persona }}", ctx), "Rossi Mario");
  // One missing attribute is tolerated and prints as nothing, but reading a further attribute from
  // that undefined value raises.
  EXPECT_THROW(env.render_string("{{ persona.codice_fiscale.x }}", ctx), TemplateError);
}

TEST(HostObjects, LambdaWrapper) {
  Environment env;
  // The explicit return type is required: one branch returns a string and the other a Value, so
  // the compiler could not deduce a common type.
  Value v = wrap(Persona{"Bianchi", "Anna", 1980}, [](const Persona& p, std::string_view f) -> Value {
    if (f == "cognome") return p.cognome;
    return Value::undefined(std::string(f));
  });
  EXPECT_EQ(env.render_string("{{ p.cognome|upper }}[{{ p.nome }}]", Map{{"p", v}}), "BIANCHI[]");
}

TEST(HostObjects, RecordsInLoopsSortsAndFilters) {
  Environment env;
  List people{persona_fields().wrap({"Verdi", "Luca", 1990}), persona_fields().wrap({"Bianchi", "Anna", 1980}),
              persona_fields().wrap({"Rossi", "Mario", 1970})};
  Map ctx{{"people", people}};
  // The list is given out of order, and sorting by anno yields 1970, 1980, 1990. Each item is
  // still the wrapped record, so its other fields remain readable.
  EXPECT_EQ(env.render_string("{% for p in people|sort(attribute='anno') %}{{ p.cognome }} {% endfor %}", ctx),
            "Rossi Bianchi Verdi ");
  EXPECT_EQ(env.render_string("{{ people|map(attribute='nome')|join(',') }}", ctx), "Luca,Anna,Mario");
  EXPECT_EQ(env.render_string("{{ people|selectattr('anno', 'gt', 1975)|list|length }}", ctx), "2");
}

TEST(HostObjects, ValueTypesRenderThroughStr) {
  Environment env;
  Map ctx{{"a", amount(122912)}, {"b", amount(500)}, {"badge", Value(std::make_shared<Badge>())}};
  // Both the > operator and the max filter rely on compare(), here 122912 against 500.
  EXPECT_EQ(env.render_string("{{ a }} {{ a > b }} {{ [a, b]|max }} {{ a.plus(8) }}", ctx),
            "1229,12 € True 1229,12 € 1229,20 €");
  // JSON takes its text from to_value(), hence a quoted string with a point, while printing uses
  // str() with a comma and the euro sign.
  EXPECT_EQ(env.render_string("{{ a|tojson }}", ctx), "\"1229.12\"");
  // Autoescaping applies to str(), unless the object is markup itself.
  env.add_template("t.html", "{{ badge }}|{{ x }}");
  // The .html name turns autoescaping on. Both values are Badge objects, whose html_safe() is
  // true, so their tags come out unchanged.
  EXPECT_EQ(env.render("t.html", Map{{"badge", ctx.get("badge")}, {"x", Value(std::make_shared<Badge>())}}),
            "<span class=\"badge\">ok</span>|<span class=\"badge\">ok</span>");
}

TEST(HostObjects, IterableObject) {
  Environment env;
  Map ctx{{"rows", Value(std::make_shared<Rows>())}};
  EXPECT_EQ(env.render_string("{% for r in rows %}{{ loop.index }}{{ r }} {% endfor %}{{ rows|length }} {{ 'r2' in rows }}", ctx),
            "1r1 2r2 3r3 3 True");
}

TEST(Hooks, FiltersTestsAndGlobals) {
  Environment env;
  env.add_filter("money", [](const Value& v, Positional args, Keywords kw) {
    std::string sym = "€";
    // find_arg accepts the argument either at position 0 or under the name symbol, and gives a
    // null pointer when it is absent, which leaves the default € in place.
    if (const Value* s = find_arg(args, kw, 0, "symbol")) sym = s->str();
    return Value(v.str() + " " + sym);
  });
  env.add_test("positive", [](const Value& v, Positional, Keywords) { return v.to_double() > 0; });
  env.add_global("url_for", Value::function([](Positional args, Keywords kw) {
    std::string url = "/" + args[0].str();
    // Keywords are appended in call order. The first finds no question mark in the URL and adds
    // one, the later ones add &, so id=4 and page=2 give /pratiche?id=4&page=2.
    for (const auto& k : kw) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(k.name) + "=" + k.value.str();
    return Value(url);
  }));
  env.add_global("app_name", "Novatrio");
  EXPECT_EQ(env.render_string("{{ 5|money }} {{ 5|money('$') }} {{ 5|money(symbol='£') }}"), "5 € 5 $ 5 £");
  // A registered test serves both the is operator and the select filter, which keeps 1 and 3 and
  // drops -2.
  EXPECT_EQ(env.render_string("{{ 3 is positive }} {{ -1 is positive }} {{ [1, -2, 3]|select('positive')|list }}"),
            "True False [1, 3]");
  EXPECT_EQ(env.render_string("{{ url_for('pratiche', id=4, page=2) }} {{ app_name }}"), "/pratiche?id=4&page=2 Novatrio");
  // Context values shadow globals.
  EXPECT_EQ(env.render_string("{{ app_name }}", Map{{"app_name", "other"}}), "other");
  // Filters may be used in map().
  EXPECT_EQ(env.render_string("{{ [1, 2]|map('money')|join(', ') }}"), "1 €, 2 €");
}

TEST(Values, JsonRoundTripKeepsOrderAndTypes) {
  // ordered_json keeps keys in the order of the text. The plain json type would sort them, putting
  // a before z, and the order could not be checked.
  auto j = nlohmann::ordered_json::parse(R"({"z": 1, "a": [true, null, 2.5, "s"], "m": {"k": -3}})");
  Value v = Value::from_json(j);
  EXPECT_EQ(v.to_json().dump(), j.dump());
  EXPECT_EQ(v.repr(), "{'z': 1, 'a': [True, None, 2.5, 's'], 'm': {'k': -3}}");
  Map big;
  for (int i = 0; i < 20; ++i) big.set("k" + std::to_string(i), i);
  // Setting an existing key replaces its value in place: the size stays 20 and k3 is still the
  // entry at index 3, not moved to the end.
  big.set("k3", "replaced");
  EXPECT_EQ(big.size(), 20u);
  EXPECT_EQ(big.get("k3").str(), "replaced");
  EXPECT_EQ(big.entries()[3].first, "k3");
  EXPECT_TRUE(big.get("nope").is_undefined());
}

TEST(Autoescape, ByNameOptionAndRenderString) {
  Environment env;
  EXPECT_TRUE(env.autoescape_for("a.html"));
  EXPECT_TRUE(env.autoescape_for("a.xml"));
  EXPECT_FALSE(env.autoescape_for("a.txt"));
  Map ctx{{"v", "<&>"}};
  EXPECT_EQ(env.render_string("{{ v }}", ctx), "<&>");
  // render_string does not escape by default; the last argument turns escaping on, and the one
  // before it is the template name.
  EXPECT_EQ(env.render_string("{{ v }}", ctx, "x", true), "&lt;&amp;&gt;");
  // The option wins over the name, so even a .txt template is escaped.
  Environment forced(Options{.autoescape = true});
  forced.add_template("a.txt", "{{ v }}");
  EXPECT_EQ(forced.render("a.txt", ctx), "&lt;&amp;&gt;");
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("jinja_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, so each test starts
    // from an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "partials");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the caller renders. The parent directory must already exist.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(Folder, LoadsExtendsAndIncludesFromDisk) {
  write("base.html", "<title>{% block title %}{% endblock %}</title>{% block body %}{% endblock %}\n");
  write("page.html", "{% extends 'base.html' %}{% block title %}{{ t }}{% endblock %}"
                     "{% block body %}{% include 'partials/row.html' %}{% endblock %}");
  write("partials/row.html", "<td>{{ t }}</td>");
  Environment env(Options{.template_dir = dir_, .trim_blocks = true, .lstrip_blocks = true});
  // t is visible in the overriding block and in the included file, and is escaped in both. The
  // newline that ends base.html does not reach the output.
  EXPECT_EQ(env.render("page.html", Map{{"t", "A&B"}}), "<title>A&amp;B</title><td>A&amp;B</td>");
  EXPECT_THROW(env.render("missing.html"), TemplateError);
  // The file really exists one level above the template directory, so the null results below come
  // from refusing the path and not from a missing file. From partials, two steps up reach the same
  // file.
  write("../outside.html", "secret");
  EXPECT_EQ(env.find_template("../outside.html"), nullptr);
  EXPECT_EQ(env.find_template("partials/../../outside.html"), nullptr);
  // TearDown removes only dir_, so this file has to be deleted here.
  fs::remove(dir_.parent_path() / "outside.html");
}

TEST_F(Folder, CacheCompilesOnceAndReloadsOnlyWhenAsked) {
  write("t.txt", "one");
  Environment cached(Options{.template_dir = dir_});
  Environment reloading(Options{.template_dir = dir_, .auto_reload = true});
  auto first = cached.get_template("t.txt");
  // Compares the returned pointers: a second lookup must hand back the same compiled template, not
  // an equal copy.
  EXPECT_EQ(cached.get_template("t.txt"), first);
  EXPECT_EQ(reloading.render("t.txt"), "one");
  write("t.txt", "two");
  // Both writes may fall within one tick of the file clock, and both texts are three bytes long.
  // Moving the time five seconds ahead makes the change visible to auto_reload.
  fs::last_write_time(dir_ / "t.txt", fs::last_write_time(dir_ / "t.txt") + std::chrono::seconds(5));
  EXPECT_EQ(cached.render("t.txt"), "one");
  EXPECT_EQ(reloading.render("t.txt"), "two");
  cached.clear_cache();
  EXPECT_EQ(cached.render("t.txt"), "two");
}

TEST_F(Folder, CompileErrorsAreNotCached) {
  write("bad.txt", "{% if %}");
  Environment env(Options{.template_dir = dir_});
  EXPECT_THROW(env.render("bad.txt"), TemplateError);
  write("bad.txt", "fixed");
  // This environment has no auto_reload, so it could not recover if the failed compile had been
  // kept.
  EXPECT_EQ(env.render("bad.txt"), "fixed");
}

TEST_F(Folder, ConcurrentRendersShareOneCompiledTemplate) {
  write("base.html", "{% block b %}{% endblock %}");
  write("page.html",
        "{% extends 'base.html' %}{% macro cell(v) %}<td>{{ v }}</td>{% endmacro %}"
        "{% block b %}{% set ns = namespace(n=0) %}{% for r in rows %}{% set ns.n = ns.n + r %}"
        "{{ cell(r) }}{% endfor %}={{ ns.n }}{% endblock %}");
  Environment env(Options{.template_dir = dir_});
  List rows;
  for (int i = 0; i < 50; ++i) rows.push_back(i);
  Map ctx{{"rows", rows}};
  // The expected text comes from a simpler template without inheritance, macro or namespace. The
  // rows 0 to 49 sum to 1225, so it ends in =1225; a namespace shared between renders would give
  // another total.
  std::string want = env.render_string(
      "{% for r in rows %}<td>{{ r }}</td>{% endfor %}={{ rows|sum }}", ctx);
  // The threads start with an empty cache, so the first renders compete to load and compile the
  // same two files.
  env.clear_cache();
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the single check runs on the main thread after all of them
  // have finished.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (env.render("page.html", ctx) != want) ++bad;
    });
  // The threads hold references to env, ctx, want and bad, so they must be joined before bad is
  // read and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
