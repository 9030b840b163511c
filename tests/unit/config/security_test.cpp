#include "app/config/security.h"

#include <algorithm>
#include <cctype>

#include "app/config/error.h"
#include "app/config/settings.h"
#include "temp_env.h"

using namespace novatrio::config;

namespace {

bool all_of(const std::string& s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
bool any_of(const std::string& s, int (*pred)(int)) {
  return std::any_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

const char* const kBase =
    "server:\n  host: 127.0.0.1\n  port: 8123\n"
    "paths:\n  db_path: novatrio.db\n  attachments_dir: allegati\n"
    "app:\n  name: Studio Società\n";

}  // namespace

class SecurityTest : public TempEnv {};

TEST_F(SecurityTest, GeneratedValuesHaveTheirShape) {
  for (int i = 0; i < 200; ++i) {
    const std::string p = generate_password();
    ASSERT_EQ(p.size(), 16u);
    ASSERT_TRUE(all_of(p, std::isalnum)) << p;
    ASSERT_TRUE(any_of(p, std::isdigit) && any_of(p, std::islower) && any_of(p, std::isupper))
        << p;
  }
  const std::string k = generate_stored_password_key();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_TRUE(all_of(k, std::isalnum));
  const std::string s = generate_session_key();
  EXPECT_GE(s.size(), 48u);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }));
  EXPECT_NE(generate_password(), generate_password());
  EXPECT_NE(generate_session_key(), generate_session_key());
}

TEST_F(SecurityTest, FirstStartFillsTheFileSecondStartLeavesIt) {
  write(embedded_app(), kBase);
  ::chmod(embedded_app().c_str(), 0644);

  const GeneratedSecurity g = ensure_security_settings(embedded_app());
  EXPECT_EQ(g.file, embedded_app());
  EXPECT_EQ(g.keys, (std::vector<std::string>{"session_secret_key", "initial_admin_email",
                                               "initial_admin_password", "new_user_password",
                                               "stored_password_key"}));
  EXPECT_EQ(mode_of(embedded_app()), 0600u);

  const AppSettings s = load_app_settings(embedded_app());
  EXPECT_EQ(s.name, "Studio Società");
  EXPECT_EQ(s.db_path, home_ / "novatrio.db");
  EXPECT_GE(s.security.session_secret_key.size(), 48u);
  EXPECT_EQ(s.security.initial_admin_email, "admin@novatrio.local");
  EXPECT_EQ(s.security.initial_admin_password.size(), 16u);
  EXPECT_EQ(s.security.new_user_password.size(), 16u);
  EXPECT_NE(s.security.initial_admin_password, s.security.new_user_password);
  EXPECT_EQ(s.security.stored_password_key.size(), 32u);
  const std::string text = read(embedded_app());
  EXPECT_EQ(text.rfind("server:\n  host: 127.0.0.1\n  port: 8123\n", 0), 0u) << text;

  const GeneratedSecurity again = ensure_security_settings(embedded_app());
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(read(embedded_app()), text);
}

TEST_F(SecurityTest, KeepsWhatIsThereAndFillsTheRest) {
  const std::string key(32, 'K');
  write(embedded_app(), std::string(kBase) +
                            "security:\n  stored_password_key: " + key +
                            "\n  initial_admin_password: ''\n  extra: kept\n");
  const GeneratedSecurity g = ensure_security_settings(embedded_app());
  EXPECT_FALSE(g.has("stored_password_key"));
  EXPECT_TRUE(g.has("initial_admin_password"));  // empty counts as missing
  const AppSettings s = load_app_settings(embedded_app());
  EXPECT_EQ(s.security.stored_password_key, key);
  EXPECT_EQ(s.security.initial_admin_password.size(), 16u);
  EXPECT_NE(read(embedded_app()).find("extra: kept"), std::string::npos);
}

TEST_F(SecurityTest, ExistingSecretsAreMadePrivate) {
  write(embedded_app(), std::string(kBase) + "security:\n  session_secret_key: " +
                            std::string(50, 'a') + "\n  initial_admin_email: x@y.it\n"
                            "  initial_admin_password: Abcdefgh12345678\n"
                            "  new_user_password: Bbcdefgh12345678\n"
                            "  stored_password_key: " + std::string(32, 'z') + "\n");
  ::chmod(embedded_app().c_str(), 0644);
  EXPECT_TRUE(ensure_security_settings(embedded_app()).empty());
  EXPECT_EQ(mode_of(embedded_app()), 0600u);
}

TEST_F(SecurityTest, NoticeNamesTheFileNeverTheValues) {
  write(embedded_app(), kBase);
  const GeneratedSecurity g = ensure_security_settings(embedded_app());
  const AppSettings s = load_app_settings(embedded_app());
  testing::internal::CaptureStdout();
  print_security_notice(g);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[DEBUG] Password dell'amministratore iniziale in: " +
                     embedded_app().string() + " (security.initial_admin_password)\n"),
            std::string::npos)
      << out;
  for (const std::string* secret :
       {&s.security.session_secret_key, &s.security.initial_admin_password,
        &s.security.new_user_password, &s.security.stored_password_key}) {
    EXPECT_EQ(out.find(*secret), std::string::npos);
  }
  testing::internal::CaptureStdout();
  print_security_notice(ensure_security_settings(embedded_app()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SecurityTest, RefusesFilesItCannotRewriteSafely) {
  for (const char* yaml : {"security: [a]\n", "security:\n  session_secret_key: [a]\n",
                           "- a list\n", "a: [broken\n"}) {
    SCOPED_TRACE(yaml);
    write(embedded_app(), yaml);
    EXPECT_THROW(ensure_security_settings(embedded_app()), ConfigError);
    EXPECT_EQ(read(embedded_app()), yaml);
  }
}
