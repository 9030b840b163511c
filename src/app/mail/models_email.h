#pragma once
// The one mail settings record: the ordinary SMTP account and the PEC one.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/sql_types.h"
#include "platform/sql/db.h"
#include "platform/sql/schema.h"

namespace novatrio {

struct EmailSettings {
  std::int64_t id = 0;
  std::optional<std::string> smtp_host;
  std::optional<std::int64_t> smtp_port;
  bool use_tls = true;
  bool use_ssl = false;
  std::optional<std::string> username;
  std::optional<std::string> password_encrypted;
  std::optional<std::string> from_address;
  std::optional<std::string> pec_smtp_host;
  std::optional<std::int64_t> pec_smtp_port;
  bool pec_use_tls = true;
  bool pec_use_ssl = false;
  std::optional<std::string> pec_username;
  std::optional<std::string> pec_password_encrypted;
  std::optional<std::string> pec_from_address;
  std::int64_t version = 1;
  std::string created_at;
  std::string updated_at;
};

const platform::sql::Table<EmailSettings>& email_settings_table();

// The record with the lowest id, if any.
std::optional<EmailSettings> first_email_settings(platform::sql::Session& db);

}  // namespace novatrio
