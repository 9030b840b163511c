#pragma once
// How much message text one answer carries: a page of history is bounded
// in bytes as well as in messages.
#include <cstddef>
#include <vector>

#include "app/chat/models_chat.h"

namespace novatrio::chat {

inline constexpr std::size_t kMaxPageTextBytes = 2u << 20;

// Keeps the first messages of `page` whose texts together fit the budget
// (the first one always); true when it left some out.
inline bool cut_to_budget(std::vector<ChatMessage>& page, std::size_t budget = kMaxPageTextBytes) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    used += page[i].message.size();
    if (i > 0 && used > budget) {
      page.resize(i);
      return true;
    }
  }
  return false;
}

}  // namespace novatrio::chat
