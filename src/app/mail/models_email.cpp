#include "app/mail/models_email.h"

namespace novatrio {

using namespace platform::sql;

const Table<EmailSettings>& email_settings_table() {
  using E = EmailSettings;
  static const Table<E> t{
      "email_settings",
      {
          col("id", &E::id).primary_key(),
          col("smtp_host", &E::smtp_host).type("VARCHAR(255)"),
          col("smtp_port", &E::smtp_port),
          col("use_tls", &E::use_tls).not_null().default_boolean(true),
          col("use_ssl", &E::use_ssl).not_null().default_boolean(false),
          col("username", &E::username).type("VARCHAR(255)"),
          col("password_encrypted", &E::password_encrypted).type("TEXT"),
          col("from_address", &E::from_address).type("VARCHAR(255)"),
          col("pec_smtp_host", &E::pec_smtp_host).type("VARCHAR(255)"),
          col("pec_smtp_port", &E::pec_smtp_port),
          col("pec_use_tls", &E::pec_use_tls).not_null().default_boolean(true),
          col("pec_use_ssl", &E::pec_use_ssl).not_null().default_boolean(false),
          col("pec_username", &E::pec_username).type("VARCHAR(255)"),
          col("pec_password_encrypted", &E::pec_password_encrypted).type("TEXT"),
          col("pec_from_address", &E::pec_from_address).type("VARCHAR(255)"),
          col("version", &E::version).not_null().default_sql("1"),
          col("created_at", &E::created_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
          col("updated_at", &E::updated_at).timestamp().not_null().default_sql("CURRENT_TIMESTAMP"),
      }};
  return t;
}

std::optional<EmailSettings> first_email_settings(Session& db) {
  return email_settings_table().select_one(db, "ORDER BY id LIMIT 1");
}

}  // namespace novatrio
