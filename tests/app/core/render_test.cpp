// The app's own template filters.
#include <gtest/gtest.h>

#include "app/core/render.h"

TEST(RenderFilters, ItalianNumbersAndDates) {
  novatrio::Renderer r(std::filesystem::temp_directory_path(), "Novatrio", "Novatrio (Locale)", "1.0");
  struct Case {
    const char* source;
    novatrio::jinja::Value value;
    const char* expected;
  } cases[] = {
      {"{{ v|numero_it }}", 5.0, "5,00"},
      {"{{ v|numero_it }}", 1229.12, "1.229,12"},
      {"{{ v|numero_it }}", -1234567.5, "-1.234.567,50"},
      {"{{ v|numero_it(0) }}", 1100, "1.100"},
      {"{{ v|numero_it(1) }}", 999.96, "1.000,0"},
      {"{{ v|numero_it }}", nullptr, ""},
      {"{{ v|data_it }}", "2024-12-31", "31/12/2024"},
      {"{{ v|data_it }}", "2024-12-31 10:11:12", "31/12/2024"},
      {"{{ v|data_it }}", nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.env().render_string(c.source, novatrio::jinja::Map{{"v", c.value}}), c.expected) << c.source;
}
