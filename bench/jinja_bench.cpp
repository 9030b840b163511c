// Times a 500-row table page: extends a base, a macro per row, several
// filters and autoescaping; and a 500-row page of string methods,
// arithmetic and formats. Prints the time per render and per 100 rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/jinja/jinja.h"

using namespace platform::jinja;

namespace {

const char* kBase = R"(<!doctype html>
<html lang="it">
<head><title>{% block title %}Novatrio{% endblock %}</title></head>
<body>
  <nav>{% for item in menu %}<a href="{{ item.url }}"{% if item.active %} class="active"{% endif %}>{{ item.label }}</a>{% endfor %}</nav>
  <main>{% block content %}{% endblock %}</main>
</body>
</html>
)";

const char* kPage = R"({% extends "base.html" %}
{% macro row(p, loop) %}
  <tr class="{{ loop.cycle('odd', 'even') }}">
    <td>{{ loop.index }}</td>
    <td>{{ p.numero }}/{{ p.anno }}</td>
    <td>{{ p.cliente | upper }}</td>
    <td title="{{ p.oggetto }}">{{ p.oggetto | truncate(30) }}</td>
    <td>{{ p.responsabile | default('—') }}</td>
    <td class="num">{{ '%.2f' | format(p.importo) }}</td>
    <td>{% if p.aperta %}<span class="badge">aperta</span>{% else %}chiusa{% endif %}</td>
  </tr>
{% endmacro %}
{% block title %}Pratiche ({{ pratiche | length }}) - {{ super() }}{% endblock %}
{% block content %}
<table>
  <thead><tr>{% for h in headers %}<th>{{ h | e }}</th>{% endfor %}</tr></thead>
  <tbody>
  {% for p in pratiche %}{{ row(p, loop) }}{% endfor %}
  </tbody>
</table>
{% endblock %}
)";

// Row by row the work a fee note or a register export does in a template.
const char* kMethods = R"({% for p in pratiche %}
{{ p.cliente.upper().replace('S.R.L.', 'SRL') }};{{ p.oggetto.split(' ')[0].lower() }};
{{- '%s/%d' % (p.numero, p.anno) }};{{ '{:>10,.2f}'.format(p.importo * 1.22) }};
{{- (p.importo // 100) % 7 + p.numero ** 2 - 3 }};{{ p.cliente.startswith('Rossi') }};
{{- p.oggetto.find('n.') }};{{ (p.numero|string).zfill(5) }};{{ p.get('responsabile', '-').strip() }}
{% endfor %})";

Value make_context(int rows) {
  List menu;
  for (const char* m : {"Pratiche", "Clienti", "Agenda", "Fatture", "Documenti"})
    menu.push_back(Map{{"url", std::string("/") + m}, {"label", m}, {"active", std::string(m) == "Pratiche"}});
  List pratiche;
  for (int i = 0; i < rows; ++i) {
    Map p{{"numero", i + 1},
          {"anno", 2024},
          {"cliente", "Rossi & Figli S.r.l. " + std::to_string(i)},
          {"oggetto", "Recupero crediti <urgente> verso fornitore n. " + std::to_string(i * 7)},
          {"importo", 1234.5 + i},
          {"aperta", i % 3 != 0}};
    if (i % 4) p.set("responsabile", "Avv. Bianchi");
    pratiche.push_back(std::move(p));
  }
  return Map{{"menu", std::move(menu)},
             {"headers", List{"#", "Numero", "Cliente", "Oggetto", "Responsabile", "Importo", "Stato"}},
             {"pratiche", std::move(pratiche)}};
}

constexpr int kRows = 500;

bool time_page(const Environment& env, const char* page, const char* label, const Value& ctx) {
  std::size_t bytes = env.render(page, ctx).size();  // compile and warm up
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out = env.render(page, ctx);
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (out.size() != bytes) return false;
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  std::printf("jinja: %d-row %s, %zu bytes: median %.0f us per render (best %.0f us), %.1f us per 100 rows\n",
              kRows, label, bytes, median, times.front(), median * 100.0 / kRows);
  return true;
}

}  // namespace

int main() {
  Environment env(Options{.trim_blocks = true, .lstrip_blocks = true});
  env.add_template("base.html", kBase);
  env.add_template("page.html", kPage);
  env.add_template("methods.txt", kMethods);
  Value ctx = make_context(kRows);
  if (!time_page(env, "page.html", "page", ctx)) return 1;
  if (!time_page(env, "methods.txt", "methods page", ctx)) return 1;
  return 0;
}
