// Chat attachments as files: the office's everyday types, known by their
// content, and the uploads that never reach a message.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/chat/startup.h"
#include "chat_routes_support.h"
#include "platform/util/crypto.h"

using namespace chattest;
namespace fs = std::filesystem;

namespace {

// Posts one multipart part named "file" as the given user. A message_id in the fields ties the
// upload to that message; empty fields leave it waiting in the temp folder. The reply comes back
// unchecked, so callers can test refusals too.
testkit::Reply upload(RouteWorld& w, std::int64_t user, const testkit::Fields& fields, const std::string& name,
                      const std::string& type, std::string data) {
  return w.as(user).post_multipart("/chat/api/attachments/upload", fields, {{"file", name, type, std::move(data)}});
}

// The length comes from the list, so zero bytes stay in the string, and unsigned char lets values
// such as 0xD0 stand in braces without a narrowing error.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// The start of a CAdES signed file as signing programs write it: a BER
// SEQUENCE of indefinite length, then the OID of signed data (1.2.840.113549.1.7.2).
const std::string kSignedData = bytes({0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                       0x01, 0x07, 0x02, 0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01}) +
                                std::string(200, '\x31');
// The same in DER, with a two-byte length.
const std::string kSignedDataDer = bytes({0x30, 0x82, 0x01, 0x00, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
                                          0x07, 0x02, 0xA0, 0x81, 0xF2}) +
                                   std::string(200, '\x31');

// Breaks the base64 text into CRLF lines of 64 characters, the last one shorter. The DER sample
// has 18 + 200 = 218 bytes, so 292 characters: four full lines and one of 36.
std::string base64_lines(const std::string& binary) {
  std::string text = platform::util::base64_encode(binary), out;
  for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return out;
}

const std::string kPec =
    "Return-Path: <posta-certificata@pec.example.it>\r\n"
    "Received: from mx.pec.example.it\r\n"
    "\tby pec.studio.it; Tue, 3 Mar 2026 10:00:00 +0100\r\n"
    "From: \"Per conto di: avv.rossi@pec.studio.it\" <posta-certificata@pec.example.it>\r\n"
    "Subject: POSTA CERTIFICATA: deposito memoria\r\n"
    "MIME-Version: 1.0\r\n"
    "\r\n"
    "Il giorno 03/03/2026 alle ore 10:00:00 il messaggio è stato inviato.\r\n";
// The eight signature bytes and 504 zeros make 512 bytes, the size of a compound file header. A
// row below cuts it to seven bytes, one short of the whole signature.
const std::string kCompoundFile = bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) + std::string(504, '\0');
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n";
const std::string kZip = bytes({'P', 'K', 0x03, 0x04}) + std::string(40, '\0');

}  // namespace

// Each row is posted to the same message, so the counts at the end cover the whole table: whatever
// a refused row left behind would show there.
TEST(ChatUpload, TheOfficesEverydayFilesAreAcceptedWhenTheirContentIsWhatTheyClaim) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto ch = w.add_channel("Pratica Bianchi", {anna});
  auto m = w.write(ch, anna, "i documenti");
  const testkit::Fields to_message{{"message_id", std::to_string(m)}};
  // The rows hold plain pointers into this string, so it must outlive the table. In the text that
  // follows, 7 + 8184 bytes come before the "è": its first byte is the last of the 8192 and its
  // second falls outside, which must not count as broken UTF-8.
  const std::string unknown = "application/octet-stream";
  // A text of which the 8 KiB read for the check end inside a character.
  const std::string long_notes = "# Note\n" + std::string(8192 - 8, 'a') + "è e ancora testo\n";
  // The declared type and the content vary separately, so rows show both the extension deciding
  // for an unknown type and the content overruling a fitting one. Contents with a zero byte inside
  // a literal give their length (15 and 6); without it the string would end at the first zero.
  struct Case {
    const char* name;
    const char* declared;
    std::string content;
    const char* stored_as;  // nullptr: refused for its content
  } cases[] = {
      {"ricorso.pdf.p7m", "application/pkcs7-mime", kSignedData, "application/pkcs7-mime"},
      {"ricorso.pdf.p7m", "application/x-pkcs7-mime", kSignedDataDer, "application/pkcs7-mime"},
      {"RICORSO.PDF.P7M", unknown.c_str(), kSignedData, "application/pkcs7-mime"},
      {"base64.p7m", unknown.c_str(), base64_lines(kSignedDataDer), "application/pkcs7-mime"},
      {"armato.p7m", unknown.c_str(), "-----BEGIN PKCS7-----\n" + base64_lines(kSignedData) + "-----END PKCS7-----\n",
       "application/pkcs7-mime"},
      {"grande.p7m", unknown.c_str(), kSignedData + std::string(3u << 20, '\x55'),
       "application/pkcs7-mime"},  // kept on disk while read
      {"firma.p7s", "application/pkcs7-signature", kSignedDataDer, "application/pkcs7-signature"},
      {"firma.p7s", unknown.c_str(), kSignedData, "application/pkcs7-signature"},
      {"ricevuta.eml", "message/rfc822", kPec, "message/rfc822"},
      {"ricevuta.eml", unknown.c_str(), "From avv.rossi Tue Mar  3 10:00:00 2026\n" + kPec, "message/rfc822"},
      {"messaggio.msg", "application/vnd.ms-outlook", kCompoundFile, "application/vnd.ms-outlook"},
      {"messaggio.msg", unknown.c_str(), kCompoundFile, "application/vnd.ms-outlook"},
      {"appunti.md", "text/markdown", "# Udienza\n\n- *Termine* per memorie: 30 giorni\n", "text/markdown"},
      {"appunti.md", unknown.c_str(), long_notes, "text/markdown"},
      {"vuoto.md", "text/x-markdown", "", "text/markdown"},

      {"ricorso.pdf.p7m", "application/pkcs7-mime", kPdf, nullptr},
      {"ricorso.p7m", unknown.c_str(), kZip, nullptr},
      {"corto.p7m", unknown.c_str(), kSignedData.substr(0, 10), nullptr},
      {"altro.p7m", unknown.c_str(),
       bytes({0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x02}) + std::string(40, '\0'),
       nullptr},  // another OID
      {"finto.p7m", unknown.c_str(), "-----BEGIN PKCS7-----\nnon è base64\n", nullptr},
      {"firma.p7s", "application/pkcs7-signature", "", nullptr},
      {"ricevuta.eml", "message/rfc822", kPdf, nullptr},
      {"ricevuta.eml", unknown.c_str(), "Buongiorno avvocato,\r\nin allegato la memoria.\r\n", nullptr},
      {"ricevuta.eml", unknown.c_str(), std::string("Subject: x\r\n\0\r\n", 15), nullptr},
      {"ricevuta.eml", unknown.c_str(), " Subject: rientrato\r\n\r\n", nullptr},
      {"messaggio.msg", "application/vnd.ms-outlook", kZip, nullptr},
      {"messaggio.msg", unknown.c_str(), kCompoundFile.substr(0, 7), nullptr},
      {"appunti.md", "text/markdown", std::string("MZ\x90\0\x03\0", 6), nullptr},
      {"appunti.md", unknown.c_str(), "testo \xff\xfe rotto", nullptr},
      {"appunti.md", unknown.c_str(), "\x1b[31mrosso", nullptr},
  };
  // Grows only after a row's 200 is confirmed, and then serves as the expected number of both
  // records and files.
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    auto r = upload(w, anna, to_message, c.name, c.declared, c.content);
    // File names repeat in the table, so the label adds the declared type and the size to tell
    // which row failed.
    const std::string what =
        std::string(c.name) + " as " + c.declared + ", " + std::to_string(c.content.size()) + " bytes";
    if (c.stored_as) {
      // An assertion that ends the test, because the lines after it read an attachment that a
      // refusal would not carry.
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      // The stored type is the normal form, not the declared one: application/x-pkcs7-mime is kept
      // as application/pkcs7-mime, and text/x-markdown as text/markdown.
      EXPECT_EQ(r.json()["attachment"]["mime_type"], c.stored_as) << what;
      // The size is that of the bytes sent. The base64 row counts its 292 characters and five line
      // ends, 302 in all, not the 218 bytes they decode to.
      EXPECT_EQ(r.json()["attachment"]["file_size"], c.content.size()) << what;
      ++accepted;
    } else {
      EXPECT_EQ(r.status, 400) << what;
      std::string name = c.name;
      // The message names the last extension in lower case, so "ricorso.pdf.p7m" is reported as
      // .p7m and not as .pdf.
      EXPECT_EQ(r.json()["detail"], "Il contenuto del file non corrisponde al tipo " +
                                        platform::util::ascii_lower(name.substr(name.rfind('.'))))
          << what;
    }
  }
  // A refused file leaves nothing behind: no record, no file.
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM chat_attachments"), static_cast<std::int64_t>(accepted));
  fs::path folder = fs::path(w.f.app->settings.work_dir) / "chat_attachments" / std::to_string(m);
  // The folder is the message's own. Reading it also proves that the accepted files were written
  // there, since the iterator throws when the folder is missing.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
            accepted);

  // The general types keep their rules; an unknown type with another
  // extension is still refused for its type.
  struct Refused {
    const char* name;
    const char* declared;
  } refused[] = {{"documento.pdf", "application/octet-stream"},
                 {"firma.p7m", "application/x-firma"},
                 {"senza-estensione", "application/octet-stream"},
                 {"appunti.md.exe", "application/octet-stream"}};
  // Valid signed content goes with each of these names, so the refusal can come only from the
  // type. An unlisted type such as application/x-firma is not rescued by a .p7m extension, and of
  // "appunti.md.exe" only the last extension counts.
  for (const auto& c : refused) {
    auto r = upload(w, anna, to_message, c.name, c.declared, kSignedData);
    EXPECT_EQ(r.json()["detail"], std::string("Tipo file non permesso: ") + c.declared) << c.name;
  }
  // This upload adds another attachment to the message, so it has to stay after the two counts
  // above.
  auto r = upload(w, anna, to_message, "nota.txt", "text/plain", kCompoundFile);
  EXPECT_EQ(r.status, 200) << "a general type is taken as declared";
  // Without a message the same checks hold.
  r = upload(w, anna, {}, "firma.p7s", "application/pkcs7-signature", kPdf);
  EXPECT_EQ(r.json()["detail"], "Il contenuto del file non corrisponde al tipo .p7s");
  // No upload without a message has succeeded in this test, so the waiting folder must not exist:
  // the content is checked before anything is created for it.
  EXPECT_FALSE(fs::exists(fs::path(w.f.app->settings.work_dir) / "chat_attachments" / "temp"));
}

TEST(ChatUpload, UploadsNeverAttachedAreRemovedADayLaterAtStartUpAndDaily) {
  RouteWorld w;
  auto anna = w.colleague("Anna");
  auto bruno = w.colleague("Bruno");
  auto ch = w.add_channel("Gruppo", {anna, bruno});
  auto m = w.write(ch, anna, "con allegato");
  // Without a message_id the reply carries temp_path instead of an attachment. The check here is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  auto temp_upload = [&](std::int64_t who, const std::string& text) {
    auto r = upload(w, who, {}, "nota.txt", "text/plain", text);
    EXPECT_EQ(r.status, 200) << r.body;
    return fs::path(r.json()["temp_path"].get<std::string>());
  };
  // Anna's two uploads share the name nota.txt yet need separate files, or the later one would
  // replace the earlier. Each user also keeps one file through the first clean-up, so neither
  // folder empties then.
  auto old = temp_upload(anna, "mai inviato");
  auto fresh = temp_upload(anna, "appena caricato");
  auto bruno_old = temp_upload(bruno, "mai inviato");
  auto recorded = temp_upload(bruno, "nominato da un allegato");
  auto r = upload(w, anna, {{"message_id", std::to_string(m)}}, "atto.pdf", "application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path attached;
  {
    auto db = w.f.db();
    // Read while the table holds a single row; after the insert below, the query would no longer
    // point to one certain file.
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
    // The second application reads the database through its own connection and sees the record
    // only once it is committed.
    db.commit();
  }
  // File times use their own clock, so the moment is taken from that one. At 25 hours the files
  // are one hour past the day; the fresh upload keeps its real time.
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const auto& p : {old, bruno_old, recorded, attached}) fs::last_write_time(p, day_ago);

  platform::web::Router router;
  // Building another application over the same folder and database stands for a restart, and the
  // start-up clean-up runs inside this call.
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
  // The clock is moved instead of the file: seen from 25 hours ahead, the fresh upload is over a
  // day old. One removal is expected, since the older two are gone and the recorded one is kept by
  // its record.
  EXPECT_EQ(
      novatrio::chat::remove_stale_temp_uploads(db, root, std::chrono::system_clock::now() + std::chrono::hours(25)),
      1u);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(fresh.parent_path())) << "an emptied user folder goes too";
  EXPECT_TRUE(fs::exists(recorded));
  EXPECT_TRUE(fs::exists(attached));
}
