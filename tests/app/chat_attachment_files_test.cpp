// Chat attachments as files: the uploads that never reach a message.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/chat/startup.h"
#include "chat_routes_support.h"

using namespace chattest;
namespace fs = std::filesystem;

namespace {

testkit::Reply upload(RouteWorld& w, std::int64_t user, const testkit::Fields& fields, const std::string& name,
                      const std::string& type, std::string data) {
  return w.as(user).post_multipart("/chat/api/attachments/upload", fields, {{"file", name, type, std::move(data)}});
}

}  // namespace

TEST(ChatUpload, UploadsNeverAttachedAreRemovedADayLaterAtStartUpAndDaily) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Gruppo", {anna, bruno});
  auto m = w.write(ch, anna, "con allegato");
  auto temp_upload = [&](std::int64_t who, const std::string& text) {
    auto r = upload(w, who, {}, "nota.txt", "text/plain", text);
    EXPECT_EQ(r.status, 200) << r.body;
    return fs::path(r.json()["temp_path"].get<std::string>());
  };
  auto old = temp_upload(anna, "mai inviato");
  auto fresh = temp_upload(anna, "appena caricato");
  auto bruno_old = temp_upload(bruno, "mai inviato");
  auto recorded = temp_upload(bruno, "nominato da un allegato");
  auto r = upload(w, anna, {{"message_id", std::to_string(m)}}, "atto.pdf", "application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path attached;
  {
    auto db = w.f.db();
    attached = db.scalar<std::string>("SELECT file_path FROM chat_attachments");
    // An attachment record that names a file in the waiting folder keeps it.
    novatrio::ChatAttachment a;
    a.message_id = m;
    a.filename = "nota.txt";
    a.stored_filename = recorded.filename().string();
    a.file_path = recorded.string();
    a.file_size = 1;
    a.mime_type = "text/plain";
    a.uploaded_at = novatrio::chat_now();
    a.uploaded_by_id = bruno;
    novatrio::chat_attachments_table().insert(db, a);
    db.commit();
  }
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const auto& p : {old, bruno_old, recorded, attached}) fs::last_write_time(p, day_ago);

  platform::web::Router router;
  auto again = novatrio::build_application(router, w.f.app->settings, w.f.app->db->path());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(bruno_old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(recorded));
  EXPECT_TRUE(fs::exists(attached));
  EXPECT_TRUE(fs::exists(fresh.parent_path()));

  // The daily run a day later takes the upload that was fresh at start.
  auto root = fs::path(w.f.app->settings.work_dir) / "chat_attachments";
  auto db = w.f.db();
  EXPECT_EQ(
      novatrio::chat::remove_stale_temp_uploads(db, root, std::chrono::system_clock::now() + std::chrono::hours(25)),
      1u);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(fresh.parent_path())) << "an emptied user folder goes too";
  EXPECT_TRUE(fs::exists(recorded));
  EXPECT_TRUE(fs::exists(attached));
}
