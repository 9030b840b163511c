#pragma once
// Text as searches compare it: Latin letters without accents or other marks
// and in lower case ("NICOLÒ" and "nicolo" alike, "Straße" as "strasse");
// combining marks are dropped, so an accent typed apart counts as well.
// Folding a text folds each of its characters on its own, so a text that
// contains another still contains it once both are folded.
#include <string>
#include <string_view>

namespace platform::util {

std::string fold_for_search(std::string_view utf8);

}  // namespace platform::util
