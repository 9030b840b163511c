// The careful XML reading the imports share: what it refuses, how it turns
// the encodings it accepts into UTF-8, and the text it reads from elements.
#include "app/registry/import_xml.h"
#include "platform/http/utf8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "import_support.h"

namespace {

using novatrio::xml_import::Encoding;
using novatrio::xml_import::XmlError;
namespace xi = novatrio::xml_import;

// The reason a file is refused, or "" when it loads.
std::string refusal(std::string_view bytes, Encoding enc = Encoding::declared) {
  pugi::xml_document doc;
  try {
    xi::load(doc, bytes, enc);
    return "";
  } catch (const XmlError& e) {
    return e.what();
  }
}

// UTF-16 bytes with their byte-order mark.
std::string utf16(const std::u16string& text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

std::string root_text(std::string_view bytes, Encoding enc = Encoding::declared) {
  pugi::xml_document doc;
  xi::load(doc, bytes, enc);
  return xi::opening_text(doc.document_element());
}

TEST(ImportXml, RefusesWhatIsNotWellFormedXmlWithAReasonAndLine) {
  struct Case {
    const char* name;
    std::string xml;
    const char* reason;
  } cases[] = {
      {"mismatched tag", "<a>\n<b></a>", "tag di chiusura che non corrisponde al tag aperto (riga 2"},
      {"unclosed", "<a><b>", "(riga 1"},
      {"empty file", "", "nessun elemento radice"},
      {"two roots", "<a/>\n<b/>", "più di un elemento radice (riga 2)"},
      {"text outside the root", "<a/>testo", "testo fuori dall'elemento radice"},
      {"undefined entity", "<a>\n\n<b>x &nbsp; y</b></a>", "entità non definita «&nbsp;» (riga 3)"},
      {"undefined entity in an attribute", "<a b=\"&xxe;\"/>", "entità non definita «&xxe;»"},
      {"bare ampersand", "<a>Rossi & Bianchi</a>", "«&» senza un riferimento"},
      {"character reference to NUL", "<a>&#0;</a>", "riferimento a carattere non valido «&#0;»"},
      {"character reference past Unicode", "<a>&#x110000;</a>", "riferimento a carattere non valido"},
      {"raw control character", "<a>x\x01y</a>", "carattere non ammesso in XML (riga 1)"},
      {"invalid UTF-8", "<a>\n\xC3\x28</a>", "sequenza UTF-8 non valida (riga 2)"},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", "sequenza UTF-8 non valida"},
      {"unsupported encoding", "<?xml version=\"1.0\" encoding=\"EBCDIC-xyz\"?><a/>",
       "la codifica «ebcdic-xyz» non è supportata"},
      {"UTF-32", std::string("\xFF\xFE\0\0<\0\0\0", 8), "UTF-32 non è supportata"},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "dichiara delle entità"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.xml);
    EXPECT_NE(got.find(c.reason), std::string::npos) << c.name << ": " << got;
  }
}

TEST(ImportXml, AcceptsWhatXmlAllows) {
  for (const char* xml :
       {"<a/>", "<?xml version=\"1.0\"?>\n<!-- export -->\n<a>x</a>\n", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
        "<a>&lt;&gt;&amp;&quot;&apos;&#233;&#xE9;</a>", "<?pi x?><a><![CDATA[& <not a tag>]]></a>", "<a>\t\r\n</a>"})
    EXPECT_EQ(refusal(xml), "") << xml;
}

TEST(ImportXml, ReadsTheTextThatOpensAnElement) {
  struct Case {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<a>12<x>34</x>56</a>", "12"},
      {"<a>x&amp;y<![CDATA[<z>&amp;]]>w<b/>tail</a>", "x&y<z>&amp;w"},
      {"<a>  </a>", "  "},
      {"<a>\n  Via Roma 1\n</a>", "\n  Via Roma 1\n"},
      {"<a>&#233;&#xE8;</a>", "\xC3\xA9\xC3\xA8"},
      {"<a/>", ""},
      {"<a><b/>after</a>", ""},
      {"<a>x<!-- note -->y</a>", "xy"},
      {"<a>r\r\nn</a>", "r\nn"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_text(c.xml), c.text) << c.xml;

  pugi::xml_document doc;
  xi::load(doc, "<p><nome>Mario</nome><nome>Luigi</nome></p>", Encoding::declared);
  EXPECT_EQ(xi::child_text(doc.document_element(), "nome"), "Mario");
  EXPECT_EQ(xi::child_text(doc.document_element(), "cognome"), "");
}

TEST(ImportXml, TurnsTheEncodingsOfOldProgramsIntoUtf8) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8", "<a>\xC3\xA9</a>", e_acute},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>", e_acute},
      {"UTF-16LE", utf16(u"<a>\u00E9\U0001F600</a>", false), e_acute + "\xF0\x9F\x98\x80"},
      {"UTF-16BE", utf16(u"<a>\u00E9</a>", true), e_acute},
      {"ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", e_acute},
      {"ISO-8859-15", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><a>\xA4</a>", euro},
      {"Windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80 \x93x\x94</a>",
       euro + " \xE2\x80\x9Cx\xE2\x80\x9D"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_text(c.bytes), c.text) << c.name;

  // Already decoded text is UTF-8 whatever its declaration says.
  EXPECT_EQ(root_text("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>", Encoding::utf8), e_acute);
  EXPECT_NE(refusal("<?xml version='1.0' encoding='windows-1252'?><a>\x81</a>").find("0x81"), std::string::npos);
  std::u16string lone_surrogate = u"<a>x</a>";
  lone_surrogate[3] = 0xDC00;
  EXPECT_NE(refusal(utf16(lone_surrogate, false)).find("UTF-16"), std::string::npos);
}

TEST(ImportXml, LeavesOutTheBytesThatAreNotUtf8) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"\xEF\xBB\xBF<a/>", "<a/>"},
      {"a\xFF"
       "b",
       "ab"},
      {"a\xE2\x82"
       "b",
       "ab"},                                // a truncated sequence goes as one
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC"},  // cut at the end
      {"\xED\xA0\x80x", "x"},                // a surrogate, byte by byte
      {"\xC0\xAF"
       "x",
       "x"},  // overlong
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xi::decode_utf8_lenient(c.bytes), c.text);
}

TEST(ImportXml, BoundsSizeAndMarkupBeforeBuildingTheTree) {
  // As many tags as allowed, half of them closing (one node per pair).
  std::string many = "<a>";
  for (std::size_t i = 0; i + 2 < xi::kMaxTags; i += 2) many += "<b></b>";
  many += "</a>";
  ASSERT_LE(many.size(), xi::kMaxFileBytes);
  EXPECT_EQ(refusal(many), "");
  many.insert(3, "<c/>");
  EXPECT_NE(refusal(many).find("più di 8.388.608 tag"), std::string::npos);

  // As many tags, each its own node: the tree would pass its budget.
  std::string nodes = "<a>";
  for (std::size_t i = 0; i + 2 < xi::kMaxTags; ++i) nodes += "<b/>";
  nodes += "</a>";
  EXPECT_EQ(refusal(nodes), "il file contiene troppi elementi: leggerlo richiederebbe più di 512 MiB di memoria");

  std::string big(xi::kMaxFileBytes + 1, ' ');
  big.replace(0, 4, "<a/>");
  EXPECT_EQ(refusal(big), xi::too_large_message());
}

TEST(ImportXml, DeepNestingDoesNotReachTheStack) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < 200'000; ++i) deep += "</d>";
  EXPECT_EQ(refusal(deep), "");
  EXPECT_NE(refusal(deep.substr(0, deep.size() - 4) + "</e>").find("tag di chiusura"), std::string::npos);
}

// Damaged files (bytes changed, dropped or cut short) are read or refused
// with a reason in UTF-8, never more: under the sanitizers this finds reads
// past the text.
TEST(ImportXml, DamagedFilesAreReadOrRefused) {
  const std::string good =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>]><a x=\"&amp;\"><b>Caff\xC3\xA8 &#233;</b>"
      "<![CDATA[<c>]]><!-- n --><d>&lt;&#x10FFFF;</d></a>";
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 4); k < edits && !bytes.empty(); ++k) {
      std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.erase(at, 1 + rng() % 3); break;
        default: bytes.resize(at); break;
      }
    }
    pugi::xml_document doc;
    try {
      xi::load(doc, bytes, round % 2 ? Encoding::declared : Encoding::utf8);
      for (pugi::xml_node n : doc.document_element().children()) xi::opening_text(n);
    } catch (const XmlError& e) {
      // The reason reaches JSON replies and pages.
      ASSERT_TRUE(platform::http::is_valid_utf8(e.what())) << e.what();
    }
  }
}

// The attack files are read at once and never expanded: those that declare
// entities are refused, the others hold nothing an import reads.
TEST(ImportXml, HostileFilesAreRefusedOrHarmless) {
  for (const auto& c : import_test::hostile_xml()) {
    auto start = std::chrono::steady_clock::now();
    std::string why = refusal(c.bytes);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.declares_entities) {
      EXPECT_NE(why.find("entità"), std::string::npos) << c.name << ": " << why;
    } else if (c.name != "deep_nesting.xml") {
      EXPECT_EQ(why, "") << c.name;
    }
    // Expansion would take minutes and gigabytes; reading takes milliseconds.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace

namespace {

// Each attack file through each import route: an answer at once, and no
// person, practice or invoice stored.
TEST(ImportRoutes, HostileFilesStoreNothing) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  for (const auto& x : import_test::hostile_xml()) {
    auto people = import_test::upload(c, "/persone/import_xml", x.bytes, x.name);
    EXPECT_EQ(people.status, 303) << x.name;
    if (x.declares_entities) {
      EXPECT_EQ(people.header("location"), "/persone?import_error=2") << x.name;
    } else if (x.name != "deep_nesting.xml") {
      EXPECT_EQ(people.header("location"), "/persone?import_ok=1&created=0&reused=0") << x.name;
    }
    for (const char* route : {"/pratiche/import_xml", "/contabilita/fatture/import_xml"}) {
      auto r = import_test::upload(c, route, x.bytes, x.name);
      if (x.declares_entities) {
        EXPECT_EQ(r.status, 400) << route << " " << x.name << ": " << r.body;
      } else {
        EXPECT_TRUE(r.status == 303 || r.status == 400) << route << " " << x.name << ": " << r.status;
      }
    }
  }
  EXPECT_EQ(import_test::count(f,
                               "SELECT (SELECT COUNT(*) FROM persone) + (SELECT COUNT(*) FROM pratiche) + "
                               "(SELECT COUNT(*) FROM documenti_onorari)"),
            0);
}

}  // namespace
