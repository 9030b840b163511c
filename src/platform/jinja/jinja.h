#pragma once
// Jinja-compatible template engine.
//
//   platform::jinja::Environment env({.template_dir = dir});
//   env.add_filter("money", [](const Value& v, Positional, Keywords) { ... });
//   std::string html = env.render("page.html", Map{{"title", "Pratiche"}});
//   std::string xml = env.render_string(docx_xml, context);
#include "platform/jinja/environment.h"
#include "platform/jinja/error.h"
#include "platform/jinja/value.h"
