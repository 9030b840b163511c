#pragma once
// What the chat's JSON routes share: refusals, membership and role checks,
// the requester's name, and the route groups themselves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/handler.h"
#include "app/chat/models_chat.h"
#include "platform/web/error.h"

namespace novatrio::chat {

using platform::Json;

// A refusal {"detail": text} with its status.
[[noreturn]] inline void refuse(int status, const std::string& text) { throw platform::web::HttpError(status, text); }

// The channel, or 404 "Canale non trovato".
ChatChannel channel_or_404(platform::sql::Session& db, std::int64_t channel_id);
// The requester's (first) membership of the channel, if any.
std::optional<ChatChannelMember> membership_of(platform::sql::Session& db, std::int64_t channel_id,
                                               std::int64_t user_id);
// The membership, or a refusal "Non sei membro di questo canale" with the status given.
ChatChannelMember member_or_refuse(platform::sql::Session& db, std::int64_t channel_id, std::int64_t user_id,
                                   int status);
bool is_channel_admin(platform::sql::Session& db, std::int64_t channel_id, std::int64_t user_id);

// Where a system administrator reads more than their own channels (search,
// downloads): every channel, except the direct conversations of others,
// which stay between their two participants.
bool may_read(platform::sql::Session& db, const ChatChannel& channel, const Utente& user);
// The channels whose messages the user may read that way, by id.
std::vector<ChatChannel> readable_channels(platform::sql::Session& db, const Utente& user);

// The requester's name as notices carry it (null when the user has none),
// and as text for answers and descriptions.
Json my_name(const Ctx& c);
std::string my_name_text(const Ctx& c);

// The number of characters (code points) of UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Today's date or a stored time as the office writes it: 05/03/2026, 05/03/2026 14:07.
std::string italian_date_today();
std::string italian_date_time(const std::string& stored);

// A declared-but-missing input, refused the way request validation refuses it.
[[noreturn]] void missing_input(const char* where, const std::string& name);

// Where chat files live: chat_attachments in the work folder, one place for the installation.
std::filesystem::path chat_attachments_dir(const App& app);

// The route groups.
void mount_chat_page(Routes& r);
void mount_channel_routes(Routes& r);    // listing, creation, direct conversations, join, leave, details
void mount_channel_admin_routes(Routes& r);  // roles, removal, settings, archive, deletion, preference
void mount_message_routes(Routes& r);    // history, read marks, unread, search, reactions, clearing
void mount_file_routes(Routes& r);       // attachments and export

}  // namespace novatrio::chat
