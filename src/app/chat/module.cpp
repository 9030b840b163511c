#include "app/chat/module.h"

#include "app/chat/api.h"
#include "app/chat/chat.h"
#include "app/chat/models_chat.h"
#include "app/chat/startup.h"
#include "app/core/app.h"

namespace novatrio {

namespace {

void declare_chat_area(App& app) {
  chat::declare_chat(app);
  chat::declare_temp_upload_sweep(app);
  app.nav_areas.push_back({40, "/chat", "Chat", "Messaggi tra i colleghi dello studio."});
}

// The chat page, its JSON routes, then the live connection.
void mount_chat_area(Routes& r) {
  chat::mount_chat_page(r);
  chat::mount_channel_routes(r);
  chat::mount_channel_admin_routes(r);
  chat::mount_message_routes(r);
  chat::mount_file_routes(r);
  chat::mount_chat(r);
}

}  // namespace

Module chat_module() { return {"chat", chat_tables(), declare_chat_area, mount_chat_area}; }

}  // namespace novatrio
