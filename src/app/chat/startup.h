#pragma once
// The chat's start-up work and the hooks it attaches to the creation of
// users and practices. Each reports its own failures on the console and
// never undoes the work of its caller.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "app/core/database.h"
#include "app/core/models.h"
#include "app/registry/models_registry.h"

namespace novatrio {
struct App;
}

namespace novatrio::chat {

// A chat_channels table stored before its ids were declared never reused
// (AUTOINCREMENT) is rebuilt with them, every channel keeping its id.
void keep_channel_ids_unique(Database& db);

// Brings a chat_messages table written before channels existed up to date:
// adds the missing columns (channel_id, edited_at, deleted_at, is_deleted,
// and reply_to_message_id, which the oldest tables lack too) and, when
// channel_id was added and a default channel exists, links the messages
// without channel to it. Then creates the indexes the new columns allow.
void migrate_chat_to_channels(Database& db);

// Creates the default channel, "Chat Generale", with every user as member,
// unless one exists.
void init_default_chat_channel(Database& db);

// A newly created user joins the default channel, when there is one.
void join_default_channel(platform::sql::Session& db, const Utente& user);

// Files uploaded without a message wait in temp/{user id} under the chat
// attachments folder, and no operation picks them up later. Removes those
// written more than a day before `now`, except any an attachment record
// names, and the user folders left empty; returns how many files went.
std::size_t remove_stale_temp_uploads(platform::sql::Session& db, const std::filesystem::path& attachments_root,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// That removal at start-up, then once a day for as long as the application lives.
void declare_temp_upload_sweep(App& app);

// A new practice gets its channel, with its creator and its responsible
// lawyer as channel administrators. The practice is committed before the
// hook runs; on a failure only the channel work is rolled back.
void open_pratica_channel(platform::sql::Session& db, const Pratica& pratica);

}  // namespace novatrio::chat
