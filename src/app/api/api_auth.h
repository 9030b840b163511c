#pragma once
// Sign-in to the REST interface: the bearer-token guard, the /api/auth
// routes and the maintenance helper that makes a user with a password.
#include <string>

#include "app/api/catalog.h"
#include "app/api/token_store.h"
#include "app/core/models.h"
#include "platform/sql/db.h"
#include "platform/web/request.h"

namespace novatrio {
struct App;
}

namespace novatrio::api {

// The user of the request's "Authorization: Bearer <token>" header, or
// HttpError 401 (with "WWW-Authenticate: Bearer" unless the token was good
// and its user is gone or inactive).
Utente verify_api_token(App& app, const platform::web::Request& req, platform::sql::Session& db);

// Stores a user with the hash of the password and commits; for maintenance
// tasks, no route calls it. Throws platform::sql::Error when the e-mail is taken.
Utente create_user_with_password(platform::sql::Session& db, const std::string& email, const std::string& password,
                                 const std::string& nome, const std::string& cognome,
                                 const std::string& ruolo = "utente", const LogSink& log = write_log);

void mount_api_auth(ApiRoutes& r);

}  // namespace novatrio::api
