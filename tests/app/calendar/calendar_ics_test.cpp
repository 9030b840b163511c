// The iCalendar downloads: strict line rules checked here, the content read
// back by an independent parser (python3-icalendar) in the office's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/calendar/ical.h"
#include "app_fixture.h"

using apptest::new_pratica;
using apptest::AppFixture;
using platform::Json;
namespace fs = std::filesystem;

namespace {

// Content lines end in CRLF, hold at most 75 octets and no bare line break.
void expect_strict_lines(const std::string& ics) {
  // The closing CRLF also ensures that the search in the loop finds an end for the last line. A
  // failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(ics.ends_with("\r\n"));
  std::size_t start = 0;
  int depth = 0;
  while (start < ics.size()) {
    std::size_t end = ics.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    // The CRLF is left out of the length, and size() counts bytes, so an accented letter weighs
    // two. The text was cut at CRLF pairs, so any CR or LF still inside is a bare one.
    std::string line = ics.substr(start, end - start);
    EXPECT_LE(line.size(), 75u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // Folded continuations begin with a space, so text inside a value cannot pass for a BEGIN or
    // END line once it has been folded.
    if (line.starts_with("BEGIN:")) ++depth;
    if (line.starts_with("END:")) --depth;
    start = end + 2;
  }
  EXPECT_EQ(depth, 0);
}

// The import is tried for real, because Python may be present without the modules. The script
// needs dateutil as well, for the Rome zone.
bool have_icalendar() {
  return fs::exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import icalendar, dateutil' >/dev/null 2>&1") == 0;
}

// The events as python3-icalendar reads them, times in Europe/Rome.
Json parse_with_icalendar(const fs::path& dir, const std::string& ics) {
  fs::path file = dir / "eventi.ics", out = dir / "eventi.json", script = dir / "read_ics.py";
  // Binary mode keeps the CRLFs untouched on any platform. The unnamed stream is destroyed at the
  // end of the statement, so the file is flushed and closed before Python opens it.
  std::ofstream(file, std::ios::binary) << ics;
  std::ofstream(script) << R"(import json, sys
from dateutil import tz
import icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
rome = tz.gettz('Europe/Rome')
out = []
for ev in cal.walk('VEVENT'):
    item = {'uid': str(ev['UID']), 'summary': str(ev['SUMMARY'])}
    for key in ('DESCRIPTION', 'LOCATION'):
        if key in ev:
            item[key.lower()] = str(ev[key])
    for key in ('DTSTART', 'DTEND'):
        if key in ev:
            item[key.lower()] = ev.decoded(key).astimezone(rome).strftime('%Y-%m-%d %H:%M')
    out.append(item)
json.dump({'name': str(cal.get('X-WR-CALNAME')), 'events': out}, open(sys.argv[2], 'w'))
)";
  // The single quotes let the paths contain spaces, but not a single quote.
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' '" + out.string() + "'";
  // A failed run gives a null Json, which the caller can tell apart from a parsed object.
  if (std::system(cmd.c_str()) != 0) return nullptr;
  return Json::parse(testkit::read_file(out));
}

}  // namespace

TEST(Ical, TextEscapingAndFolding) {
  // A CRLF and a lone LF both become one written \n, and the backslash is itself doubled.
  EXPECT_EQ(novatrio::ical::escape_text("a,b;c\\d\r\ne\nf"), "a\\,b\\;c\\\\d\\ne\\nf");
  // The prefix takes 12 + 40 = 52 bytes and each è takes two, so the line is 172 bytes long. A
  // blind cut at 75 would leave 23 bytes for the letters and split the twelfth è in half.
  std::string line = "DESCRIPTION:" + std::string(40, 'x');
  for (int i = 0; i < 60; ++i) line += "è";
  std::string folded = novatrio::ical::fold_line(line);
  EXPECT_NE(folded.find("\r\n "), std::string::npos);
  std::string unfolded;
  // Undoes the folding: the extra 2 and the loop's own step together skip the three bytes of CRLF
  // and space.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 3, "\r\n ") == 0) i += 2;
    else unfolded += folded[i];
  }
  EXPECT_EQ(unfolded, line + "\r\n");
  // The byte at offset 3 is the first after the fold. UTF-8 continuation bytes have 10 as their
  // top two bits, which is what the mask looks for.
  for (std::size_t at = folded.find("\r\n "); at != std::string::npos; at = folded.find("\r\n ", at + 1)) {
    // Never inside a UTF-8 sequence: the next byte starts a character.
    EXPECT_NE(static_cast<unsigned char>(folded[at + 3]) & 0xC0, 0x80);
  }
}

// Checks the raw text first, then the meaning as another parser sees it. The events cover winter
// and summer time, a range over several days, and characters that need escaping and folding.
TEST(Ical, DownloadsParseWithTheRightLocalTimes) {
  testkit::ScopedTimeZone rome("Europe/Rome");  // the office's zone, in Italy
  AppFixture f;
  auto a = new_pratica(f, 42), b = new_pratica(f, 43);
  auto c = f.signed_in();
  // No times are posted, so the range runs from 09:00 on the first day to 18:00 on the last.
  c.post_form("/pratiche/" + std::to_string(a) + "/eventi/add",
              {{"titolo", "Udienza, rinvio; prima"}, {"start_date", "2025-03-10"}, {"end_date", "2025-03-12"},
               {"luogo", "Tribunale di Milano, aula 3"},
               {"descrizione", "Riga uno\nRiga due con una nota lunga che supera di sicuro i settantacinque caratteri "
                               "della riga — àèìòù"}});
  c.post_form("/pratiche/" + std::to_string(a) + "/eventi/add",
              {{"titolo", "Estate"}, {"start_date", "2025-07-01"}, {"start_time", "10:00"}});
  c.post_form("/pratiche/" + std::to_string(b) + "/eventi/add", {{"titolo", "Altra"}, {"start_date", "2025-01-15"}});

  auto one = c.get("/pratiche/" + std::to_string(a) + "/eventi.ics");
  ASSERT_EQ(one.status, 200);
  EXPECT_NE(one.header("content-type").value_or("").find("text/calendar"), std::string::npos);
  EXPECT_NE(one.header("content-disposition").value_or("").find("pratica_42.ics"), std::string::npos);
  expect_strict_lines(one.body);
  auto all = c.get("/calendar/eventi.ics");
  ASSERT_EQ(all.status, 200);
  expect_strict_lines(all.body);
  EXPECT_EQ(c.get("/pratiche/9999/eventi.ics").status, 404);
  EXPECT_EQ(f.client().get("/calendar/eventi.ics").status, 303);
  // Winter and summer both written in UTC.
  EXPECT_NE(all.body.find("DTSTART:20250310T080000Z"), std::string::npos);
  // 09:00 in March is one hour ahead of UTC and 10:00 in July is two, so both come out as 080000Z.
  // A fixed offset would get one of them wrong.
  EXPECT_NE(all.body.find("DTSTART:20250701T080000Z"), std::string::npos);

  // The skip comes after the checks that need no Python, so those still run on a machine without
  // the parser.
  if (!have_icalendar()) GTEST_SKIP() << "python3-icalendar is not installed: content not read back";
  Json parsed = parse_with_icalendar(f.tmp.path(), one.body);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["name"], "Pratica n. 42");
  ASSERT_EQ(parsed["events"].size(), 2u);
  Json first = parsed["events"][0];
  EXPECT_EQ(first["summary"], "Udienza, rinvio; prima");
  EXPECT_EQ(first["dtstart"], "2025-03-10 09:00");
  EXPECT_EQ(first["dtend"], "2025-03-12 18:00");
  EXPECT_EQ(first["location"], "Tribunale di Milano, aula 3");
  EXPECT_EQ(first["description"],
            "Riga uno\nRiga due con una nota lunga che supera di sicuro i settantacinque caratteri della riga — "
            "àèìòù\n\nPratica n. 42");
  Json second = parsed["events"][1];
  EXPECT_EQ(second["dtstart"], "2025-07-01 10:00");
  EXPECT_FALSE(second.contains("dtend"));  // it ends when it starts
  EXPECT_NE(first["uid"], second["uid"]);

  // Writes over the files of the first parse, which is fine because that result is already in
  // memory.
  Json every = parse_with_icalendar(f.tmp.path(), all.body);
  ASSERT_EQ(every["events"].size(), 3u);
  // The event created last comes first, so the shared download is ordered by start and not by
  // pratica or creation.
  EXPECT_EQ(every["events"][0]["summary"], "Altra");
  EXPECT_EQ(every["events"][0]["dtstart"], "2025-01-15 09:00");
}
