#pragma once
// A channel's history as a file: JSON for programs, text for people.
#include <string>

#include "app/models_chat.h"

namespace novatrio::chat {

struct ChatExport {
  std::string filename;  // chat_<name with blanks as _>_<yyyymmdd>.json or .txt
  std::string content_type;
  std::string body;
};

// The channel's messages that are not deleted, oldest first, with their
// attachments and edits.
ChatExport export_channel(platform::sql::Session& db, const ChatChannel& channel, bool as_json);

}  // namespace novatrio::chat
