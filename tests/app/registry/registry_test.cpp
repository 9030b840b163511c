// The helpers the registers share: labels, LIKE patterns, checkbox truth,
// pagination and the log's JSON text.
#include <gtest/gtest.h>

#include "app/core/registry.h"
#include "app/registry/persone.h"

using novatrio::Persona;
using platform::Json;

namespace {

// The optionals keep an absent field (nullopt) distinct from one that is present but blank, and
// the cases below need both. Fields not set here keep their defaults.
Persona person(std::optional<std::string> cognome, std::optional<std::string> nome,
               std::optional<std::string> denominazione) {
  Persona p;
  p.cognome = std::move(cognome);
  p.nome = std::move(nome);
  p.denominazione = std::move(denominazione);
  return p;
}

}  // namespace

// The expected label is surname, then name, with the denominazione in brackets after them; when
// neither surname nor name has text, the denominazione stands alone without brackets. Parts are
// trimmed first, and a blank part counts as absent, so "Rossi", "" and "  " give just "Rossi",
// with no stray space or empty brackets.
TEST(RegistryHelpers, PersonLabels) {
  struct Case {
    Persona p;
    std::string label;  // build_persona_label; label_persona differs only in the fallback
  } cases[] = {
      {person("Rossi", "Mario", "Rossi Srl"), "Rossi Mario (Rossi Srl)"},
      {person(" Rossi ", "  Mario", std::nullopt), "Rossi Mario"},
      {person(std::nullopt, "Mario", std::nullopt), "Mario"},
      {person("Rossi", "", "  "), "Rossi"},
      {person(std::nullopt, std::nullopt, "Studio Bianchi & C."), "Studio Bianchi & C."},
      {person("", " ", "Àlfa Società"), "Àlfa Società"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(novatrio::build_persona_label(k.p), k.label);
    EXPECT_EQ(novatrio::label_persona(k.p), k.label);
  }
  // Absent fields and fields holding only spaces or a tab must both reach the fallback, the one
  // point where the two functions differ.
  for (const Persona& nobody : {person(std::nullopt, std::nullopt, std::nullopt), person(" ", "", "\t")}) {
    EXPECT_EQ(novatrio::build_persona_label(nobody), "(Senza nome)");
    EXPECT_EQ(novatrio::label_persona(nobody), "(sconosciuto)");
  }
}

// The text is trimmed, its %, _ and backslash each get a backslash in front, and the result is
// wrapped in % wildcards. So 50% becomes %50\%%, where only the first and last % are wildcards.
// Blank or absent input collapses to a single %, which as a LIKE pattern matches any non-null
// text.
TEST(RegistryHelpers, LikePatternEscapesWildcards) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"50%", "%50\\%%"},
      {"a_b", "%a\\_b%"},
      {"  rossi ", "%rossi%"},
      {"c:\\dir", "%c:\\\\dir%"},
      {"   ", "%"},
      {"", "%"},
      {std::nullopt, "%"},
  };
  for (const auto& k : cases) EXPECT_EQ(novatrio::like_pattern(k.in), k.out) << k.in.value_or("<absent>");
}

// Values are trimmed and compared as whole words without regard to case, so "s" and "yes!" are
// off. "SÌ" needs case folding that goes beyond ASCII.
TEST(RegistryHelpers, TruthyFormValues) {
  struct Case {
    std::optional<std::string> in;
    bool on;
  } cases[] = {
      {"1", true},   {"true", true}, {"TRUE", true}, {"on", true},  {" YES ", true}, {"si", true},
      {"Sì", true},  {"SÌ", true},   {"y", true},    {"no", false}, {"0", false},    {"off", false},
      {"", false},   {"yes!", false}, {"s", false},  {std::nullopt, false},
  };
  for (const auto& k : cases) EXPECT_EQ(novatrio::truthy(k.in), k.on) << k.in.value_or("<absent>");
}

TEST(RegistryHelpers, PaginateClampsAndSlices) {
  namespace jinja = platform::jinja;
  // Each entry equals its one-based position, so a slice shows at once where it starts: page 2 at
  // five per page begins with 6.
  auto items = [](int n) {
    jinja::List l;
    for (int i = 1; i <= n; ++i) l.push_back(jinja::Value(std::int64_t{i}));
    return l;
  };
  struct Case {
    int count;
    long long page;
    // The page expected after clamping: with 12 items there are 3 pages, so a request for 40 gives
    // 3 and one for -3 gives 1. An empty list still has one page.
    std::int64_t want_page, pages;
    std::vector<std::int64_t> entries;
    std::optional<std::int64_t> prev, next;
  } cases[] = {
      {12, 1, 1, 3, {1, 2, 3, 4, 5}, std::nullopt, 2},
      {12, 2, 2, 3, {6, 7, 8, 9, 10}, 1, 3},
      {12, 3, 3, 3, {11, 12}, 2, std::nullopt},
      {12, 0, 1, 3, {1, 2, 3, 4, 5}, std::nullopt, 2},
      {12, -3, 1, 3, {1, 2, 3, 4, 5}, std::nullopt, 2},
      {12, 40, 3, 3, {11, 12}, 2, std::nullopt},
      {10, 3, 2, 2, {6, 7, 8, 9, 10}, 1, std::nullopt},
      {0, 1, 1, 1, {}, std::nullopt, std::nullopt},
      {0, 7, 1, 1, {}, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.count) + " items, page " + std::to_string(k.page));
    jinja::Value p = novatrio::paginate(items(k.count), k.page, 5);
    const jinja::Map& m = p.as_map();
    EXPECT_EQ(m.get("page").as_int(), k.want_page);
    EXPECT_EQ(m.get("pages").as_int(), k.pages);
    EXPECT_EQ(m.get("total").as_int(), k.count);
    std::vector<std::int64_t> got;
    for (const auto& v : m.get("entries").as_list()) got.push_back(v.as_int());
    EXPECT_EQ(got, k.entries);
    // Turns a none value into nullopt, so as_int is called only when a neighbouring page exists.
    auto opt = [](const jinja::Value& v) { return v.is_none() ? std::nullopt : std::optional<std::int64_t>(v.as_int()); };
    EXPECT_EQ(opt(m.get("prev_page")), k.prev);
    EXPECT_EQ(opt(m.get("next_page")), k.next);
  }
  // The default is five per page.
  EXPECT_EQ(novatrio::paginate(items(6), 1).as_map().get("pages").as_int(), 2);
}

TEST(RegistryHelpers, LogJsonText) {
  // The keys go in as zeta, then alfa, so sorting at the inner level would show up too.
  Json nested = Json::object();
  nested["zeta"] = 1;
  nested["alfa"] = Json::array({true, nullptr, 2.5});
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      // Members keep the order they were given in, not sorted.
      {Json{{"numero", 12}, {"in_corso", false}, {"responsabile_id", nullptr}},
       R"({"numero": 12, "in_corso": false, "responsabile_id": null})"},
      {Json{{"label", "Società Àlfa – Però"}, {"email", "a@b.it"}},
       R"({"label": "Società Àlfa – Però", "email": "a@b.it"})"},
      {Json{{"file", "a \"b\"\n.xml"}}, R"({"file": "a \"b\"\n.xml"})"},
      {Json{{"x", nested}}, R"({"x": {"zeta": 1, "alfa": [true, null, 2.5]}})"},
      {Json::object(), "{}"},
  };
  for (const auto& k : cases) EXPECT_EQ(novatrio::log_json(k.in), k.out);
}
