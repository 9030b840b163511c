#pragma once
// The chat module: its records' start-up work, its hooks, the live
// registry and the WebSocket endpoint /chat/ws/{user_id}.
#include "app/chat/manager.h"

namespace novatrio {
struct App;
class Routes;
}  // namespace novatrio

namespace novatrio::chat {

// The largest frame a client may send; a larger one closes the connection with 1009.
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;

// Start-up tasks (the upgrade of older databases, the default channel), the
// hooks on new users and practices, and the application's live registry.
void declare_chat(App& app);
// The WebSocket endpoint.
void mount_chat(Routes& r);

// The application's one live registry: the chat routes broadcast through it.
ChatConnectionManager& chat_manager(const App& app);

}  // namespace novatrio::chat
