#pragma once
// The chat records: channels, memberships, messages with replies and soft
// deletion, attachments, reactions, mentions, and two tables kept only for
// older databases. Times are server-local, set by the application.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/sql_types.h"
#include "platform/sql/db.h"
#include "platform/sql/schema.h"
#include "platform/web/json.h"

namespace novatrio {

namespace chat_type {
inline constexpr const char* pub = "public";
inline constexpr const char* group = "group";
inline constexpr const char* pratica = "pratica";
inline constexpr const char* dm = "dm";
}  // namespace chat_type

namespace chat_role {
inline constexpr const char* admin = "admin";
inline constexpr const char* member = "member";
}  // namespace chat_role

// The name shown for a user whose record is missing.
inline constexpr const char* kSconosciuto = "Sconosciuto";
// The text shown in place of a deleted message.
inline constexpr const char* kMessaggioEliminato = "[Messaggio eliminato]";

struct ChatChannel {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> pratica_id;
  std::optional<bool> is_default;
  std::string created_at;
  std::optional<std::int64_t> created_by_id;
};

struct ChatChannelMember {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::int64_t utente_id = 0;
  std::string joined_at;
  std::optional<std::string> last_read_at;
  std::optional<std::string> role;
  std::optional<bool> notifications_enabled;
};

struct ChatMessage {
  std::int64_t id = 0;
  std::optional<std::int64_t> channel_id;
  std::int64_t utente_id = 0;
  std::string message;
  std::string timestamp;
  std::optional<std::int64_t> reply_to_message_id;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  std::optional<bool> is_deleted;

  bool deleted() const { return is_deleted.value_or(false); }
};

struct ChatAttachment {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::string filename;
  std::string stored_filename;
  std::string file_path;
  std::int64_t file_size = 0;
  std::string mime_type;
  std::string uploaded_at;
  std::int64_t uploaded_by_id = 0;
};

struct ChatReaction {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::int64_t user_id = 0;
  std::string emoji;
  std::string created_at;
};

struct ChatMention {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::int64_t mentioned_user_id = 0;
  std::int64_t mentioned_by_user_id = 0;
  std::string created_at;
  std::optional<bool> is_read;
};

struct ChatPrivateMessage {
  std::int64_t id = 0;
  std::int64_t from_utente_id = 0;
  std::int64_t to_utente_id = 0;
  std::string message;
  std::string timestamp;
  std::optional<bool> is_read;
};

struct ChatTypingStatus {
  std::int64_t id = 0;
  std::int64_t utente_id = 0;
  std::optional<bool> is_typing;
  std::optional<std::string> last_update;
};

const platform::sql::Table<ChatChannel>& chat_channels_table();
const platform::sql::Table<ChatChannelMember>& chat_channel_members_table();
const platform::sql::Table<ChatMessage>& chat_messages_table();
const platform::sql::Table<ChatAttachment>& chat_attachments_table();
const platform::sql::Table<ChatReaction>& chat_reactions_table();
const platform::sql::Table<ChatMention>& chat_mentions_table();
const platform::sql::Table<ChatPrivateMessage>& chat_private_messages_table();
const platform::sql::Table<ChatTypingStatus>& chat_typing_status_table();
// The eight, in creation order.
std::vector<platform::sql::TableRef> chat_tables();

// ---- times ----

// Now, server-local, as stored: 2026-12-20 10:11:12.123456 (always six
// digits, so that stored times compare as text).
std::string chat_now();
// A stored time as JSON: 2026-12-20T10:11:12, plus .123456 when the fraction
// is not zero; null for none; a text that is no time is passed on as it is.
platform::Json chat_time(const std::optional<std::string>& stored);
inline platform::Json chat_time(const std::string& stored) { return chat_time(std::optional<std::string>(stored)); }

// ---- JSON shapes ----

// The user's nome (null when the user has none), or "Sconosciuto" when no
// such user exists.
platform::Json user_name(platform::sql::Session& db, std::optional<std::int64_t> user_id);

// `id`, `type`, `name`, `description`, `pratica_id`, `is_default`,
// `pratica_numero`, `created_at`, `member_count`, `unread_count` (0).
platform::Json channel_json(platform::sql::Session& db, const ChatChannel& c);

// `id`, `message_id`, `filename`, `file_size`, `mime_type`, `uploaded_at`,
// `uploaded_by`, `is_image`, `download_url`.
platform::Json attachment_json(platform::sql::Session& db, const ChatAttachment& a);

// The reaction groups of one message: one per emoji in the order of its
// first reaction, with `count`, `users` and `user_ids` in reaction order.
platform::Json reaction_groups(platform::sql::Session& db, std::int64_t message_id);

// The message shapes of several messages, in the order given. Authors,
// answered messages, attachments, reactions and mentions are read for all
// of them together: a fixed number of queries whatever the count.
std::vector<platform::Json> message_json(platform::sql::Session& db, const std::vector<ChatMessage>& messages);
platform::Json message_json(platform::sql::Session& db, const ChatMessage& m);

// The excerpt of an answered message: `message_id`, `from_user_name`,
// `message` (its first 100 characters, or "[Messaggio eliminato]"), `timestamp`.
platform::Json reply_excerpt(platform::sql::Session& db, const ChatMessage& answered);

// The shapes of the records no route returns as such.
platform::Json membership_json(platform::sql::Session& db, const ChatChannelMember& m);
platform::Json reaction_json(platform::sql::Session& db, const ChatReaction& r);
platform::Json mention_json(platform::sql::Session& db, const ChatMention& m);
platform::Json private_message_json(platform::sql::Session& db, const ChatPrivateMessage& m);

// The first n characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

// ---- lookups shared by the live connections and the chat routes ----

bool is_channel_member(platform::sql::Session& db, std::int64_t channel_id, std::int64_t user_id);
// The channels of the user's memberships, in membership order.
std::vector<ChatChannel> member_channels(platform::sql::Session& db, std::int64_t user_id);
// The default channel, if one exists.
std::optional<ChatChannel> default_channel(platform::sql::Session& db);
// Adds a membership; returns its id.
std::int64_t add_channel_member(platform::sql::Session& db, std::int64_t channel_id, std::int64_t user_id,
                                const std::string& role);

}  // namespace novatrio
