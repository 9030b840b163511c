// The lists of fee notes, invoices and credit notes at the size of an
// office that imported decades of them: the first answer small, every
// document reachable through the chunks in the list's order, the count and
// the unpaid total over them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <tuple>

#include "app/accounting/models_contabilita.h"
#include "app/core/bulk_write.h"
#include "app_fixture.h"
#include "contabilita_support.h"

namespace {

using novatrio::DocumentoOnorario;
using platform::util::Date;
using namespace contabilita_test;

constexpr int kPerKind = 40000;

// "1234.05" from 123405.
std::string amount(std::int64_t cents) {
  const std::string c = std::to_string(100 + cents % 100);
  return std::to_string(cents / 100) + "." + c.substr(1);
}

// "1.234,05 €" as the pages write a positive amount.
std::string euro_text(std::int64_t cents) {
  std::string whole = std::to_string(cents / 100), grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  const std::string c = std::to_string(100 + cents % 100);
  return grouped + "," + c.substr(1) + " €";
}

// The ids of the rows in `body`, by their attribute `attr`.
void add_ids(const std::string& body, const std::string& attr, std::vector<std::int64_t>& ids) {
  const std::string mark = attr + "=\"";
  for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1))
    ids.push_back(std::stoll(body.substr(at + mark.size(), 20)));
}

// The address of the next chunk's rows, or "" after the last one.
std::string next_rows(const std::string& body) {
  static const std::regex more(R"re(data-next="([^"]+)")re");
  std::smatch next;
  if (!std::regex_search(body, next, more)) return {};
  return std::regex_replace(next[1].str(), std::regex("&amp;"), "&") + "&parte=righe";
}

struct Kind {
  const char* list;
  const char* row_attr;
  const char* counted;  // the footer's count of them all
};

// One kind's documents, ids from `first_id` on; some without year, number,
// date, total or client, so that the order's every tie-break is walked.
std::vector<DocumentoOnorario> documents(const char* tipo, std::int64_t first_id, std::int64_t origin_first_id,
                                         const std::vector<std::int64_t>& clients) {
  std::vector<DocumentoOnorario> out;
  out.reserve(kPerKind);
  for (int i = 0; i < kPerKind; ++i) {
    DocumentoOnorario d;
    d.id = first_id + i;
    d.tipo = tipo;
    d.stato = novatrio::documento_stato::bozza;
    if (i % 7) d.anno = 2010 + i % 15;
    if (i % 11) d.numero = i / 3;
    if (i % 13) d.data_documento = Date(2010 + i % 15, 1 + i % 12, 1 + i % 28);
    if (i % 5) d.persona_id = clients[static_cast<std::size_t>(i) % clients.size()];
    if (i % 17) {
      const std::int64_t cents = 1000 + (i * 7919) % 500000;
      d.totale = D(amount(cents).c_str());
      if (i % 3 == 1) d.importo_incassato = d.totale;
      if (i % 3 == 2) d.importo_incassato = D(amount(cents / 3).c_str());
    }
    if (origin_first_id && i % 4 == 0) d.documento_origine_id = origin_first_id + i;
    out.push_back(std::move(d));
  }
  return out;
}

// The ids in the list's order: by year, latest first, then by number,
// then latest date, then latest id; whatever is missing last.
std::vector<std::int64_t> in_list_order(std::vector<DocumentoOnorario> docs) {
  auto key = [](const DocumentoOnorario& d) {
    return std::tuple(!d.anno, -d.anno.value_or(0), !d.numero, d.numero.value_or(0), !d.data_documento,
                      d.data_documento ? -d.data_documento->sys_days().time_since_epoch().count() : 0, -d.id);
  };
  std::sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<std::int64_t> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

std::int64_t unpaid_cents(const std::vector<DocumentoOnorario>& docs) {
  std::int64_t sum = 0;
  for (const auto& d : docs) {
    if (!d.totale) continue;
    auto cents = [](const Decimal& v) { return std::stoll((v * Decimal(100)).to_fixed(0)); };
    const std::int64_t r = cents(*d.totale) - (d.importo_incassato ? cents(*d.importo_incassato) : 0);
    if (r > 0) sum += r;
  }
  return sum;
}

TEST(ListeDocumenti, FortyThousandOfEachKindComeInSmallChunksInTheirOrder) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  std::vector<std::int64_t> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(insert_persona(f, "Cliente" + std::to_string(i), "Nome"));
  // Fee notes, the invoices some of them gave, the credit notes of some invoices.
  const auto parcelle = documents(novatrio::documento_tipo::parcella, 1, 0, clients);
  const auto fatture = documents(novatrio::documento_tipo::fattura, 1 + kPerKind, 1, clients);
  const auto note = documents(novatrio::documento_tipo::nota_credito, 1 + 2 * kPerKind, 1 + kPerKind, clients);
  {
    auto db = f.db();
    db.begin_write();
    std::uint64_t done = 0;
    for (const auto* docs : {&parcelle, &fatture, &note})
      novatrio::insert_rows(db, novatrio::documenti_onorari_table(), *docs, novatrio::no_progress(), done);
    db.commit();
  }

  struct Case {
    Kind kind;
    const std::vector<DocumentoOnorario>* docs;
  };
  const Case cases[] = {
      {{"/contabilita/fatture", "data-fattura-id", "40000 fatture"}, &fatture},
      {{"/contabilita/parcelle", "data-parcella-id", "40000 parcelle"}, &parcelle},
      {{"/contabilita/note_credito", "data-nota-credito-id", "40000 note di credito"}, &note},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind.list);
    auto t0 = std::chrono::steady_clock::now();
    auto first = c.get(k.kind.list);
    const auto first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
    EXPECT_LT(first.body.size(), 300u * 1024);
    EXPECT_LT(first_ms, 2000);  // tens of milliseconds in a release build
    EXPECT_TRUE(has(first.body, k.kind.counted));
    if (k.docs != &note) {
      EXPECT_TRUE(has(first.body, "Totale non pagato: <strong>" + euro_text(unpaid_cents(*k.docs)))) << "over them all";
    }

    std::vector<std::int64_t> ids;
    add_ids(first.body, k.kind.row_attr, ids);
    // The three lists share their chunking: walking one of them whole is
    // enough, and keeps the test's time within a small machine's.
    if (k.docs != &fatture) {
      EXPECT_EQ(ids.size(), 200u);
      auto second = c.get(next_rows(first.body));
      ASSERT_EQ(second.status, 200);
      add_ids(second.body, k.kind.row_attr, ids);
      auto order = in_list_order(*k.docs);
      order.resize(ids.size());
      EXPECT_EQ(ids, order) << "the first chunks in the list's order";
      continue;
    }
    std::size_t chunks = 1;
    for (std::string url = next_rows(first.body); !url.empty() && chunks < 1000; ++chunks) {
      auto r = c.get(url);
      ASSERT_EQ(r.status, 200) << url;
      ASSERT_EQ(r.body.find("<html"), std::string::npos) << "rows only";
      add_ids(r.body, k.kind.row_attr, ids);
      url = next_rows(r.body);
    }
    EXPECT_GT(chunks, 100u) << "small chunks";
    EXPECT_EQ(ids, in_list_order(*k.docs)) << "each document once, in the list's order";
  }

  // A filter and a search are kept from chunk to chunk.
  {
    std::vector<DocumentoOnorario> want;
    for (const auto& d : fatture)
      if (d.persona_id == clients[7] && !(d.importo_incassato && d.totale && *d.importo_incassato >= *d.totale))
        want.push_back(d);
    auto first = c.get("/contabilita/fatture?filtro=non_pagate&q=Cliente7");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(has(first.body, std::to_string(want.size()) + " fatture"));
    std::vector<std::int64_t> ids;
    add_ids(first.body, "data-fattura-id", ids);
    for (std::string url = next_rows(first.body); !url.empty() && ids.size() <= want.size();) {
      auto r = c.get(url);
      ASSERT_EQ(r.status, 200) << url;
      add_ids(r.body, "data-fattura-id", ids);
      url = next_rows(r.body);
    }
    EXPECT_EQ(ids, in_list_order(want));
  }

  auto dashboard = c.get("/contabilita/dashboard?anno=tutti");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_TRUE(has(dashboard.body, "<strong data-key=\"emesse\">" + std::to_string(kPerKind - kPerKind / 17 - 1)));
}

// The unpaid total is the database's sum over every matching document, in
// exact cents; an amount stored outside the columns' range is left out of
// it (as the dashboard leaves it out) and the page still answers.
TEST(ListeDocumenti, TheUnpaidTotalIsExactAndLeavesOutAmountsOutOfRange) {
  apptest::AppFixture f;
  auto c = f.signed_in();
  struct Row {
    std::optional<std::string> totale, incassato;
  };
  const Row rows[] = {
      {"9999999999.99", {}},
      {"9999999999.99", {}},
      {"9999999999.99", "0.01"},
      {"100.00", "40.00"},
      {"50.00", "80.00"},                            // collected more: nothing due
      {{}, "10.00"},                                 // no total
      {"-30.00", {}},                                // a negative total is owed nothing
      {"123456789012345678901234567", "1.00"},        // out of range
      {"0.10", "123456789012345678901234567"},        // out of range collected counts as nothing
  };
  for (const auto& r : rows) {
    DocumentoOnorario d;
    d.anno = 2025;
    if (r.totale) d.totale = D(r.totale->c_str());
    if (r.incassato) d.importo_incassato = D(r.incassato->c_str());
    insert_documento(f, d, novatrio::documento_tipo::fattura);
  }
  auto page = c.get("/contabilita/fatture");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Totale non pagato: <strong>30.000.000.060,06 €"));
  EXPECT_TRUE(has(page.body, "9 fatture"));
}

}  // namespace
