#pragma once
// A channel's history as a file: JSON for programs, text for people.
#include "app/chat/models_chat.h"
#include "platform/web/response.h"

namespace novatrio::chat {

// The channel's messages that are not deleted, in the order they were
// stored, with their attachments and edits, as a download named
// chat_<name with blanks as _>_<yyyymmdd>.json or .txt. The file is written
// a few messages at a time into a temporary file, which the answer streams
// and then removes: memory stays small whatever the history's size.
platform::web::Response export_channel(platform::sql::Session& db, const ChatChannel& channel, bool as_json);

}  // namespace novatrio::chat
