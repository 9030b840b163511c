#include "app/core/config/security.h"

#include <algorithm>
#include <cctype>

#include "app/core/config/error.h"
#include "app/core/config/settings.h"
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
  write(installed(), kBase);
  ::chmod(installed().c_str(), 0644);

  const GeneratedSecurity g = ensure_security_settings(installed());
  EXPECT_EQ(g.file, installed());
  EXPECT_EQ(g.keys, (std::vector<std::string>{"session_secret_key", "initial_admin_email",
                                               "initial_admin_password", "new_user_password",
                                               "stored_password_key"}));
  EXPECT_EQ(mode_of(installed()), 0600u);

  const AppSettings s = load_app_settings(installed());
  EXPECT_EQ(s.name, "Studio Società");
  EXPECT_EQ(s.db_path, home_ / "novatrio.db");
  EXPECT_GE(s.security.session_secret_key.size(), 48u);
  EXPECT_EQ(s.security.initial_admin_email, "admin@novatrio.local");
  EXPECT_EQ(s.security.initial_admin_password.size(), 16u);
  EXPECT_EQ(s.security.new_user_password.size(), 16u);
  EXPECT_NE(s.security.initial_admin_password, s.security.new_user_password);
  EXPECT_EQ(s.security.stored_password_key.size(), 32u);
  const std::string text = read(installed());
  EXPECT_EQ(text.rfind("server:\n  host: 127.0.0.1\n  port: 8123\n", 0), 0u) << text;

  const GeneratedSecurity again = ensure_security_settings(installed());
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(read(installed()), text);
}

TEST_F(SecurityTest, KeepsWhatIsThereAndFillsTheRest) {
  const std::string key(32, 'K');
  write(installed(), std::string(kBase) +
                            "security:\n  stored_password_key: " + key +
                            "\n  initial_admin_password: ''\n  extra: kept\n");
  const GeneratedSecurity g = ensure_security_settings(installed());
  EXPECT_FALSE(g.has("stored_password_key"));
  EXPECT_TRUE(g.has("initial_admin_password"));  // empty counts as missing
  const AppSettings s = load_app_settings(installed());
  EXPECT_EQ(s.security.stored_password_key, key);
  EXPECT_EQ(s.security.initial_admin_password.size(), 16u);
  EXPECT_NE(read(installed()).find("extra: kept"), std::string::npos);
}

TEST_F(SecurityTest, ExistingSecretsAreMadePrivate) {
  write(installed(), std::string(kBase) + "security:\n  session_secret_key: " +
                            std::string(50, 'a') + "\n  initial_admin_email: x@y.it\n"
                            "  initial_admin_password: Abcdefgh12345678\n"
                            "  new_user_password: Bbcdefgh12345678\n"
                            "  stored_password_key: " + std::string(32, 'z') + "\n");
  ::chmod(installed().c_str(), 0644);
  EXPECT_TRUE(ensure_security_settings(installed()).empty());
  EXPECT_EQ(mode_of(installed()), 0600u);
}

TEST_F(SecurityTest, NoticesNameTheFileAndAdminEmailNeverTheSecrets) {
  write(installed(), kBase);
  const GeneratedSecurity g = ensure_security_settings(installed());
  const AppSettings s = load_app_settings(installed());
  testing::internal::CaptureStdout();
  print_security_notice(g);
  print_first_sign_in(g);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[DEBUG] Impostazioni di sicurezza generate in: " + installed().string()), std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] Primo accesso: email dell'amministratore iniziale: admin@novatrio.local\n"
                     "[DEBUG] Password dell'amministratore iniziale in: " +
                     installed().string() + " (security.initial_admin_password)\n"),
            std::string::npos)
      << out;
  for (const std::string* secret :
       {&s.security.session_secret_key, &s.security.initial_admin_password,
        &s.security.new_user_password, &s.security.stored_password_key}) {
    EXPECT_EQ(out.find(*secret), std::string::npos);
  }
  // A second start generates nothing and says nothing.
  testing::internal::CaptureStdout();
  const GeneratedSecurity again = ensure_security_settings(installed());
  print_security_notice(again);
  print_first_sign_in(again);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SecurityTest, FirstSignInNamesTheEmailTheFileChose) {
  write(installed(), std::string(kBase) + "security:\n  initial_admin_email: studio@esempio.it\n");
  const GeneratedSecurity g = ensure_security_settings(installed());
  EXPECT_EQ(g.admin_email, "studio@esempio.it");
  testing::internal::CaptureStdout();
  print_first_sign_in(g);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("iniziale: studio@esempio.it\n"), std::string::npos);
}

TEST_F(SecurityTest, AppendedSectionKeepsTheFilesCommentsAndLayout) {
  // Block, empty, comment-only: the section is appended as it stands. A flow
  // mapping cannot take an appended key, so that file is written anew.
  const std::string block = "# Studio Rossi\n" + std::string(kBase) + "# fine\n";
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {{block, true}, {"", true}, {"# solo commenti", true}, {"{paths: {db_path: a.db}}\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SecuredText out = fill_security(c.text, installed());
    EXPECT_EQ(out.text.rfind(c.text, 0) == 0, c.kept) << out.text;
    write(installed(), out.text);
    EXPECT_TRUE(ensure_security_settings(installed()).empty()) << out.text;
  }
}

TEST_F(SecurityTest, RefusesFilesItCannotRewriteSafely) {
  for (const char* yaml : {"security: [a]\n", "security:\n  session_secret_key: [a]\n",
                           "- a list\n", "a: [broken\n"}) {
    SCOPED_TRACE(yaml);
    write(installed(), yaml);
    EXPECT_THROW(ensure_security_settings(installed()), ConfigError);
    EXPECT_EQ(read(installed()), yaml);
  }
}
