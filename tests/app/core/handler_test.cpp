// A handler's context holds what the route's access rule promises; a handler
// asking for a user the rule does not promise fails loudly: a 500 and an
// error line naming the route, never a user made of whatever memory held.
#include "app/core/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using novatrio::Access;

struct MeCase {
  const char* label;
  Access access;
  bool signed_in;
  int status;
  bool logged;  // an error line names the route
};

void PrintTo(const MeCase& c, std::ostream* os) { *os << c.label; }

class CtxMe : public ::testing::TestWithParam<MeCase> {};

TEST_P(CtxMe, GivesTheUserOnlyWhereTheRuleRequiresOne) {
  const MeCase& c = GetParam();
  apptest::AppFixture f;
  platform::web::Router router;
  novatrio::Routes routes(router, *f.app);
  routes.get(
      "/prova/me", [](novatrio::Ctx& ctx) { return platform::web::Response::text(ctx.me().email.value_or("")); },
      c.access);

  std::mutex mutex;
  std::vector<std::string> lines;
  platform::web::ServerOptions o;
  o.session_key = apptest::kSessionKey;
  o.access_log = false;
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  testkit::TestServer server(router, o);
  auto client = server.client();
  if (c.signed_in) client.set_cookie("session", f.signed_in().cookie("session").value());

  auto r = client.get("/prova/me");
  EXPECT_EQ(r.status, c.status) << r.body;
  if (c.status == 200) {
    EXPECT_EQ(r.body, apptest::kAdminEmail);
  }
  std::lock_guard lock(mutex);
  bool named = false;
  for (const auto& l : lines)
    named = named || l.find("[ERROR] GET /prova/me: Ctx::me() without a signed-in user") != std::string::npos;
  EXPECT_EQ(named, c.logged);
}

const MeCase kCases[] = {
    {"anyone", Access::anyone, false, 500, true},
    // The rule reads no session, whatever the browser sends.
    {"anyone with a session", Access::anyone, true, 500, true},
    {"visitor", Access::visitor, false, 500, true},
    {"user signed in", Access::user, true, 200, false},
    {"user anonymous", Access::user, false, 303, false},
    {"signed_in", Access::signed_in, true, 200, false},
    {"admin", Access::admin, true, 200, false},
    {"admin_or_403", Access::admin_or_403, true, 200, false},
};

INSTANTIATE_TEST_SUITE_P(Rules, CtxMe, ::testing::ValuesIn(kCases));

}  // namespace
