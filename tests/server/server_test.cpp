// The real server, in-process on an ephemeral port, spoken to over a socket.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/multipart.h"
#include "platform/web/server.h"
#include "platform/web/session_cookie.h"
#include "platform/web/websocket.h"
#include "testkit.h"

namespace web = platform::web;
using platform::Json;
using testkit::Client;
using testkit::Fields;

namespace {

// Drives a server over sockets through routing, input conversion, uploads, size limits, sessions,
// static files and WebSockets. Most tests build an App, start a TestServer on its router and
// compare what a Client gets back; the handlers echo what they parsed as JSON, so the assertions
// see the server's view of a request. Tests about threads or WebSockets build their own router
// instead. Whatever the handlers refer to is declared before the server, so that it outlives it.
const std::string kKey = "test-session-key-0123456789abcdef0123456789abcdef";

// Returns a fresh value that a test may change before starting its server. The key is fixed so
// that SignedSessionCookie can sign cookies of its own that the server would accept.
web::ServerOptions options() {
  web::ServerOptions o;
  o.session_key = kKey;
  return o;
}

struct App {
  web::Router router;
  std::atomic<int> handled{0};
  // Set by the upload handler on a server thread. It has no lock, so a test reads it only after
  // the reply has arrived.
  std::filesystem::path last_temp_file;
  testkit::TempDir static_dir;

  App() {
    router.get("/ping", [this](web::Request&) {
      ++handled;
      return web::Response::json({{"ok", true}});
    });
    // Order matters here: this pattern takes /items/special before the literal route below, and
    // the failed conversion answers 422 instead of trying the next route.
    router.get("/items/{id:int}", [](web::Request& r) { return web::Response::json({{"id", r.path_int("id")}}); });
    router.get("/items/special", [](web::Request&) { return web::Response::json("never: the int route is first"); });
    // A path parameter runs across slashes: /files/a/b/c.txt gives "a/b/c.txt".
    router.get("/files/{relpath:path}", [](web::Request& r) { return web::Response::json(r.path_str("relpath")); });
    router.post("/items/{id:int}", [](web::Request&) { return web::Response::json("posted"); });
    router.post("/form",
                {web::form("nome", web::Kind::Text, web::required), web::form("eta", web::Kind::Int),
                 web::form("attivo", web::Kind::Bool), web::query("page", web::Kind::Int)},
                [](web::Request& r) {
                  Json j = Json::object();
                  // Dereferenced without a check because nome is declared required: when it is
                  // missing or empty the 422 is sent and this handler does not run. The optional
                  // inputs below have to be tested first.
                  j["nome"] = *r.text("nome");
                  j["eta"] = r.integer("eta") ? Json(*r.integer("eta")) : Json(nullptr);
                  j["attivo"] = r.flag("attivo") ? Json(*r.flag("attivo")) : Json(nullptr);
                  // tag is not among the declared inputs; its repeated values are read straight
                  // from the form.
                  j["tags"] = r.form_values("tag");
                  return web::Response::json(j);
                });
    // One handler behind two routes, so that /upload and /big-upload differ only in the body
    // limit.
    auto upload = [this](web::Request& r) {
      Json files = Json::array();
      for (const auto& [field, f] : r.files) {
        // A part with no temporary file leaves the path of an earlier one in place.
        if (f->temp_path()) last_temp_file = *f->temp_path();
        // temp_exists has to be worked out here, while the request is alive; the file is expected
        // to be gone once the reply is in.
        files.push_back({{"field", field},
                         {"filename", f->filename},
                         {"basename", f->safe_basename()},
                         {"type", f->content_type},
                         {"size", f->size},
                         {"spilled", f->spilled()},
                         {"temp_exists", f->temp_path() && std::filesystem::exists(*f->temp_path())}});
      }
      // A list of pairs and not an object, so that repeated names and their order survive: two
      // fields called note give two entries.
      Json fields = Json::array();
      for (const auto& [k, v] : r.form) fields.push_back({k, v});
      return web::Response::json({{"files", files}, {"fields", fields}});
    };
    router.post("/upload", upload);
    // 64 MiB leaves room for the 50 MiB file of the large upload test plus the multipart framing
    // around it.
    router.post("/big-upload", upload).max_body(64u << 20);  // the others take the server's limit
    router.post("/json", [](web::Request& r) { return web::Response::json({{"echo", r.json()}}); });
    router.get("/login", [](web::Request& r) {
      r.session.set("user_id", 7);
      return web::Response::redirect("/me", 303);
    });
    router.get("/me", [](web::Request& r) {
      // A cookie that was refused and one that was never sent look the same here: both give null.
      auto uid = r.session.get("user_id");
      return web::Response::json({{"user_id", uid ? *uid : Json(nullptr)}});
    });
    router.get("/logout", [](web::Request& r) {
      r.session.clear();
      return web::Response::redirect("/me", 303);
    });
    // Not an HttpError, so the client gets a plain 500 whose body must not contain the exception's
    // text.
    router.get("/boom", [](web::Request&) -> web::Response { throw std::runtime_error("kaputt"); });
    router.get("/teapot", [](web::Request&) -> web::Response { throw web::HttpError(418, "Sono una teiera"); });
    router.get("/away", [](web::Request&) -> web::Response { throw web::HttpError::redirect("/ping", 307); });
    router.get("/download", [](web::Request& r) {
      // The name is dereferenced unchecked, so each request to this route has to carry one.
      return web::Response::download("dati", "application/pdf", *r.query_value("name"));
    });
    // Must come before the writes: a stream does not create the missing css folder, it just fails
    // to open.
    std::filesystem::create_directories(static_dir.path() / "css");
    std::ofstream(static_dir.path() / "css" / "site.css") << "body{}";
    std::ofstream(static_dir.path() / "app.js") << "let x = 1;";
    router.static_files("/static", (static_dir.path()).string());
  }
};

}  // namespace

TEST(Server, RoutingStatusesAndFirstMatchWins) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  struct Case {
    std::string method, target;
    int status;
    // Left empty when the body is not to be compared, as for the 422 whose details are checked
    // after the loop.
    std::string body;
  } cases[] = {
      {"GET", "/ping", 200, R"({"ok":true})"},
      {"GET", "/items/42", 200, R"({"id":42})"},
      {"GET", "/items/special", 422, ""},
      {"GET", "/files/a/b/c.txt", 200, R"("a/b/c.txt")"},
      {"GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/ping", 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/items/5", 200, R"("posted")"},
      {"GET", "/teapot", 418, R"({"detail":"Sono una teiera"})"},
      {"GET", "/boom", 500, R"({"detail":"Internal Server Error"})"},
      {"GET", "/ping", 200, R"({"ok":true})"},  // still serving after the failure
  };
  // All cases use the same client in table order, which is what gives the second /ping, after
  // /boom, its meaning.
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.target;
    }
  }
  auto r = c.get("/items/abc");
  ASSERT_EQ(r.status, 422);
  // loc names first where the input came from, then which one it was.
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::parse(R"(["path","id"])"));
  EXPECT_EQ(r.json()["detail"][0]["type"], "int_parsing");
  // Only GET is registered for /ping, so HEAD is answered through it: the length is that of
  // {"ok":true}, 11 bytes, but no body follows.
  auto h = c.request("HEAD", "/ping");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "11");
  EXPECT_TRUE(h.body.empty());
}

TEST(Server, RedirectsAreNotFollowed) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  // The handler throws the redirect with a status of its own, 307; the client must hand back that
  // answer and not the one from /ping.
  auto r = c.get("/away");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/ping");
}

TEST(Server, DeclaredInputsAreConvertedOr422) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  // Covers the lenient side of the conversion: " 41 " loses its spaces and becomes 41, "ON" is
  // true in capitals too, and the empty tag between a and b is dropped.
  auto ok = c.post_form("/form", {{"nome", "Anna Maria"}, {"eta", " 41 "}, {"attivo", "ON"}, {"tag", "a"}, {"tag", ""}, {"tag", "b"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), Json::parse(R"({"nome":"Anna Maria","eta":41,"attivo":true,"tags":["a","b"]})"));

  // Encoded by hand: + is a space, %XX a byte, an invalid escape stays as is.
  auto enc = c.request("POST", "/form", "nome=Rossi+%26+Bianchi%20s.r.l.%zz&eta=", "application/x-www-form-urlencoded");
  ASSERT_EQ(enc.status, 200);
  // %26 turns into & only after the fields have been split, otherwise the name would end at "Rossi
  // ".
  EXPECT_EQ(enc.json()["nome"], "Rossi & Bianchi s.r.l.%zz");
  EXPECT_TRUE(enc.json()["eta"].is_null());  // sent empty counts as not sent

  // Every declared input is wrong at once, and the answer must list all four errors in the order
  // of the route's declarations, not stop at the first. An empty nome is reported as missing, not
  // as a bad value.
  auto bad = c.post_form("/form?page=x", {{"nome", ""}, {"eta", "quaranta"}, {"attivo", "forse"}});
  ASSERT_EQ(bad.status, 422);
  Json expected = Json::parse(R"([
    {"loc":["body","nome"],"msg":"Field required","type":"missing"},
    {"loc":["body","eta"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"},
    {"loc":["body","attivo"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"},
    {"loc":["query","page"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}
  ])");
  EXPECT_EQ(bad.json()["detail"], expected);
}

TEST(Server, JsonBodies) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  // Compared as text and not as parsed JSON, so the order of the keys (b before a) and the
  // unescaped è count as well.
  auto r = c.post_json("/json", Json::parse(R"({"b":1,"a":"è"})"));
  EXPECT_EQ(r.body, R"({"echo":{"b":1,"a":"è"}})");
  // The handler does not catch anything, so text that fails to parse must become a 422 by itself.
  auto bad = c.request("POST", "/json", "{not json", "application/json");
  EXPECT_EQ(bad.status, 422);
}

TEST(Server, MultipartFieldsAndFiles) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  // The length is given because the content has a zero byte in it: ten characters plus the
  // literal's own terminator make 11. The line break followed by two dashes looks like the start
  // of a boundary and must stay part of the file.
  auto r = c.post_multipart("/upload", {{"note", "prima"}, {"note", "seconda"}},
                            {{"doc", "C:\\scans\\atto è.pdf", "application/pdf", std::string("%PDF\0\r\n--x", 11)},
                             {"empty", "", "", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  // The second part has neither name nor content, which is what a browser sends for a file input
  // left blank, so it does not count as a file.
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["filename"], "C:\\scans\\atto è.pdf");
  // The name is kept as sent, while the base name is cut at backslashes too, whatever system the
  // server runs on.
  EXPECT_EQ(j["files"][0]["basename"], "atto è.pdf");
  EXPECT_EQ(j["files"][0]["size"], 11);
  EXPECT_EQ(j["files"][0]["spilled"], false);
  EXPECT_EQ(j["fields"], Json::parse(R"([["note","prima"],["note","seconda"]])"));

  auto broken = c.request("POST", "/upload", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end",
                          "multipart/form-data; boundary=b");
  // The closing boundary never comes although the body is complete by its length: a malformed
  // request, so 400 and not the 422 of a bad value.
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.json().contains("detail"));
  EXPECT_EQ(srv.client().get("/ping").status, 200);
}

TEST(Server, LargeUploadIsStreamedToDiskAndRemovedAfter) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  // 52,428,800 bytes: under the 64 MiB of the route, but enough that the part must go to a
  // temporary file.
  std::string big(50u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i % 251);
  auto r = c.post_multipart("/big-upload", {}, {{"allegato", "scansione.pdf", "application/pdf", big}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto f = r.json()["files"][0];
  EXPECT_EQ(f["size"], big.size());
  EXPECT_EQ(f["spilled"], true);
  EXPECT_EQ(f["temp_exists"], true);
  ASSERT_FALSE(app.last_temp_file.empty());
  // Looked at once, with no waiting, so the removal has to be done by the time the client has the
  // whole reply.
  EXPECT_FALSE(std::filesystem::exists(app.last_temp_file));
}

TEST(Server, OversizedBodiesGet413AndServerGoesOn) {
  App app;
  auto o = options();
  // Low enough for small bodies to pass it.
  o.max_body_bytes = 1024;  // multipart included
  testkit::TestServer srv(app.router, o);
  {
    // Each block opens a connection of its own, since a refusal closes the one it came on.
    Client c = srv.client();
    auto r = c.post_form("/form", {{"nome", std::string(5000, 'a')}});
    EXPECT_EQ(r.status, 413);
    // The rest of the refused body may still be on its way, and on a kept connection it would be
    // read as the next request.
    EXPECT_EQ(r.header("connection"), "close");
  }
  {
    Client c = srv.client();
    auto r = c.post_multipart("/upload", {}, {{"f", "a.bin", "", std::string(10000, 'z')}});
    EXPECT_EQ(r.status, 413);
  }
  {
    // Chunked, with no declared length: refused once the limit is passed.
    Client c = srv.client();
    std::string head =
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes, exactly the limit. The first chunk just fits
    // and the second goes past it.
    std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
    // The final empty chunk is never sent, so a server that waited for the end of the body before
    // counting would not answer.
    std::string reply = c.raw(head + chunk + chunk + chunk, std::chrono::seconds(3));
    EXPECT_NE(reply.find("413"), std::string::npos) << reply.substr(0, 200);
  }
  EXPECT_EQ(srv.client().get("/ping").status, 200);
}

TEST(Server, GarbageRequestGets400) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  std::string reply = c.raw("THIS IS NOT HTTP\r\n\r\n", std::chrono::seconds(2));
  EXPECT_NE(reply.find("400"), std::string::npos);
  // Asked on a new connection, to show that the bad input harmed only its own.
  EXPECT_EQ(srv.client().get("/ping").status, 200);
}

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.get("/ping").status, 200);
  // Both requests go out in one write, so the second must be found in bytes that came with the
  // first. It asks for the close, which ends the reply.
  std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply = Client(srv.port()).raw(two, std::chrono::seconds(2));
  std::size_t first = reply.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 skips the status line already found, so this needs a second one.
  EXPECT_NE(reply.find("HTTP/1.1 200", first + 1), std::string::npos);
}

// Connections are spread over the worker threads: as many connections as
// threads are served at the same time, not one after the other.
TEST(Server, ConnectionsAreServedInParallelAcrossWorkers) {
  constexpr int kThreads = 4;
  // Only ever goes up while /meet runs, so a handler that wakes late still sees the full count.
  std::atomic<int> inside{0};
  web::Router router;
  router.get("/meet", [&inside](web::Request&) {
    // Waits until every client's request is in a handler at once.
    ++inside;
    // Without the deadline, a server that took connections one by one would hang the test; this
    // way the first handler gives up and answers false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (inside.load() < kThreads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return web::Response::json(inside.load() >= kThreads);
  });
  router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  auto o = options();
  o.threads = kThreads;
  testkit::TestServer srv(router, o);
  std::vector<Client> clients;
  for (int i = 0; i < kThreads; ++i) {
    clients.push_back(srv.client());
    // Opens the connection now, so that all four are already in place when the /meet requests
    // start together.
    ASSERT_EQ(clients.back().get("/ping").status, 200);  // connected, idle, kept open
  }
  // Sized before the threads start: each writes its own element, so there is no lock and nothing
  // may move the vector.
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { bodies[i] = clients[i].get("/meet").body; });
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "true");
  // Connections that closed free their worker for the next ones.
  clients.clear();
  inside = 0;
  for (int round = 0; round < 3; ++round) EXPECT_EQ(srv.client().get("/ping").status, 200);
}

// With one worker every connection shares its loop: a handler marked as
// long must not hold up the others, and a session it sets still arrives.
TEST(Server, LongHandlersLeaveTheLoopFree) {
  std::atomic<bool> release{false};
  web::Router router;
  router
      .get("/long",
           [&release](web::Request& req) {
             // Ends the wait if the test never sets release, so a failure shows as a wrong body
             // and not as a hang.
             auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             while (!release.load() && std::chrono::steady_clock::now() < deadline)
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
             // Set only after the wait, so the cookie has to be put on the answer once the long
             // handler has finished.
             req.session.set("seen", true);
             return web::Response::json(release.load());
           })
      .runs_long();
  router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  auto o = options();
  o.threads = 1;
  testkit::TestServer srv(router, o);
  Client slow = srv.client(), fast = srv.client();
  // Both connections are opened first, so that the timing below is about handlers and not about
  // connecting.
  ASSERT_EQ(slow.get("/ping").status, 200);
  ASSERT_EQ(fast.get("/ping").status, 200);
  std::string body;
  std::thread t([&] { body = slow.get("/long").body; });
  // Gives /long time to reach its wait; without it /ping could be answered before there is
  // anything to hold it up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fast.get("/ping").status, 200);  // answered while /long waits
  release = true;
  t.join();
  // Had /ping been stuck behind /long, release would have come after the five seconds and the body
  // would be "false".
  EXPECT_EQ(body, "true");
  EXPECT_TRUE(slow.cookie("session"));
}

TEST(Server, SignedSessionCookie) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  auto login = c.get("/login");
  ASSERT_EQ(login.status, 303);
  auto set = login.header("set-cookie");
  ASSERT_TRUE(set);
  // 1209600 seconds are 14 days, the lifetime that the expired cookie below goes past.
  for (const char* attr : {"Path=/", "HttpOnly", "SameSite=Lax", "Max-Age=1209600"})
    EXPECT_NE(set->find(attr), std::string::npos) << *set;
  EXPECT_EQ(set->find("Secure"), std::string::npos);
  EXPECT_EQ(c.get("/me").json()["user_id"], 7);

  std::string good = *c.cookie("session");
  // The cookie is in parts joined by dots. The first dot ends the payload and the last one begins
  // the signature, so either can be exchanged on its own.
  auto dot1 = good.find('.');
  auto dot2 = good.rfind('.');
  // Well formed and fresh, but signed with another key.
  std::string forged_payload = web::SessionSigner("x").encode({{"user_id", 1}}, std::time(nullptr));
  std::string tampered_sig = good;
  // Always a real change: an 'A' becomes 'B' and any other character becomes 'A'.
  tampered_sig[dot2 + 1] = tampered_sig[dot2 + 1] == 'A' ? 'B' : 'A';
  // Takes the payload for user 1 and the remaining parts from the good cookie, whose signature was
  // made for user 7.
  std::string swapped_payload = forged_payload.substr(0, forged_payload.find('.')) + good.substr(dot1);
  // Signed with the right key but 15 days old, so nothing but its age can refuse it.
  std::string expired = web::SessionSigner(kKey).encode({{"user_id", 7}}, std::time(nullptr) - 15 * 24 * 3600);
  for (const std::string& bad : {tampered_sig, swapped_payload, forged_payload, expired, std::string("garbage")}) {
    // A new client each time, so that c keeps the good cookie for the logout below.
    Client other = srv.client();
    other.set_cookie("session", bad);
    auto r = other.get("/me");
    EXPECT_TRUE(r.json()["user_id"].is_null()) << bad;
  }

  auto out = c.get("/logout");
  auto del = out.header("set-cookie");
  ASSERT_TRUE(del);
  // A cookie can only be deleted by sending it again already expired; the client then drops it.
  EXPECT_NE(del->find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(c.cookie("session"));
  EXPECT_TRUE(c.get("/me").json()["user_id"].is_null());
}

TEST(Server, DownloadDisposition) {
  App app;
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  auto plain = c.get("/download?name=fattura.pdf");
  EXPECT_EQ(plain.header("content-disposition"), "attachment; filename=\"fattura.pdf\"");
  EXPECT_EQ(plain.body, "dati");
  // %C2%B0 is the degree sign in UTF-8. The query is decoded for the handler, and the name is
  // encoded again in the header as the filename* form, which exists for names outside ASCII.
  auto accented = c.get("/download?name=" + std::string("parcella%20n%C2%B0%201.pdf"));
  auto cd = accented.header("content-disposition").value_or("");
  EXPECT_NE(cd.find("filename*=UTF-8''parcella%20n%C2%B0%201.pdf"), std::string::npos) << cd;
}

TEST(Server, StaticFilesStayInsideTheirFolder) {
  App app;
  testkit::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "segreto";
  // The link's own path lies inside the folder, so checking the text of the path is not enough;
  // where it leads has to be looked at.
  std::filesystem::create_symlink(outside.path() / "secret.txt", app.static_dir.path() / "link.txt");
  testkit::TestServer srv(app.router, options());
  Client c = srv.client();
  auto css = c.get("/static/css/site.css");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  auto etag = css.header("etag");
  ASSERT_TRUE(etag);
  // Either validator is enough by itself: the ETag here, the modification time on the next
  // request.
  EXPECT_EQ(c.get("/static/css/site.css", {{"If-None-Match", *etag}}).status, 304);
  EXPECT_EQ(c.get("/static/css/site.css", {{"If-Modified-Since", *css.header("last-modified")}}).status, 304);
  // The same escape in several spellings: plain dots, encoded dots, encoded slashes, a doubled
  // slash, backslashes and a link. A folder and a missing file are among them because all must get
  // the same 404.
  for (std::string evil :
       {"/static/../server_test.cpp", "/static/%2e%2e/%2e%2e/etc/passwd", "/static/css%2f..%2f..%2fetc%2fpasswd",
        "/static//etc/passwd", "/static/%2fetc%2fpasswd", "/static/link.txt", "/static/css", "/static/missing.css",
        "/static/css/..%5c..%5csecret.txt"}) {
    auto r = c.get(evil);
    EXPECT_EQ(r.status, 404) << evil;
    EXPECT_EQ(r.body.find("segreto"), std::string::npos);
  }
}

namespace {

// A broadcast hub as a chat would use: each connection's frames go to all others.
struct Hub {
  // Held while sockets is copied or added to, but not while sending.
  std::mutex m;
  // Closed sockets are not taken out, so the size counts connections ever opened and a test can
  // still ask an old one whether it is open.
  std::vector<std::shared_ptr<web::WebSocket>> sockets;
  std::atomic<int> closed{0};
  std::shared_ptr<web::WebSocket> last;
  // Sends from a copy taken under the lock, so a new connection can join while the sends go on.
  // The sender's own socket is in the list too, so it gets its text back.
  void broadcast(const std::string& text) {
    std::vector<std::shared_ptr<web::WebSocket>> snapshot;
    {
      std::lock_guard lock(m);
      snapshot = sockets;
    }
    for (auto& s : snapshot) s->send_text(text);
  }
};

// Keeps a reference, so the Hub has to outlive the server that owns the sessions. Closing only
// counts up, which lets a test wait for it.
struct HubSession : web::WsSession {
  Hub& hub;
  explicit HubSession(Hub& h) : hub(h) {}
  void on_open(const std::shared_ptr<web::WebSocket>& s) override {
    std::lock_guard lock(hub.m);
    hub.sockets.push_back(s);
    hub.last = s;
  }
  void on_text(const std::string& text) override { hub.broadcast(text); }
  void on_close() override { ++hub.closed; }
};

}  // namespace

TEST(Server, WebSocketRefusalBroadcastAndSlowPeer) {
  Hub hub;
  web::Router router;
  router.get("/login", [](web::Request& r) {
    r.session.set("user_id", 3);
    return web::Response::redirect("/", 303);
  });
  router.websocket("/chat/ws/{user_id:int}", [&hub](web::Request& r) -> std::unique_ptr<web::WsSession> {
    auto uid = r.session.get("user_id");
    // Runs before any session exists. Having no login and asking for another user's number are
    // refused alike.
    if (!uid || *uid != r.path_int("user_id")) throw web::WsRefusal{1008, "Utente non trovato"};
    return std::make_unique<HubSession>(hub);
  });
  auto o = options();
  // 1 MiB, well below the 6.25 MiB that 400 messages of 16 KiB queue up for the peer that never
  // reads.
  o.ws_max_queued_bytes = 1u << 20;
  testkit::TestServer srv(router, o);
  Client c = srv.client();
  c.get("/login");

  {
    // The refusal comes after the handshake: connecting works, then the close frame brings the
    // code and the reason.
    testkit::WsClient refused(srv.port(), "/chat/ws/4", c.cookie_header());
    EXPECT_FALSE(refused.receive(std::chrono::seconds(2)));
    auto reason = refused.close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->first, 1008);
    EXPECT_EQ(reason->second, "Utente non trovato");
  }
  // Here the path parameter does not convert, so there is no handshake and the constructor throws
  // instead.
  EXPECT_THROW(testkit::WsClient(srv.port(), "/chat/ws/abc", c.cookie_header()), std::exception);

  testkit::WsClient reader(srv.port(), "/chat/ws/3", c.cookie_header());
  testkit::WsClient sleeper(srv.port(), "/chat/ws/3", c.cookie_header());  // never reads
  testkit::WsClient sender(srv.port(), "/chat/ws/3", c.cookie_header());
  // A client may be connected before its on_open has run, and a broadcast before that would miss
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(hub.m);
    ASSERT_EQ(hub.sockets.size(), 3u);
  }

  // Enough traffic to fill the sleeper's socket buffers many times over.
  std::string payload(16 * 1024, 'm');
  auto t0 = std::chrono::steady_clock::now();
  // The next message goes out only when reader and sender have both received the last, so neither
  // falls behind and only the sleeper's queue can grow.
  for (int i = 0; i < 400; ++i) {
    sender.send(std::to_string(i) + ":" + payload);
    auto got = reader.receive(std::chrono::seconds(2));
    ASSERT_TRUE(got) << "message " << i;
    // The number in front shows that nothing was lost or came out of order.
    ASSERT_EQ(got->substr(0, got->find(':')), std::to_string(i));
    auto self = sender.receive(std::chrono::seconds(2));
    ASSERT_TRUE(self);
  }
  // Would fail if each broadcast had to wait for the sleeper.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // The sleeper was dropped for lagging, the sender closed: sending to
  // either reports failure, the reader is still served.
  sender.close();
  // The closes are reported from other threads, so this polls for them, up to 100 times 20 ms, two
  // seconds.
  for (int i = 0; i < 100 && hub.closed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int closed = 0;
  for (auto& s : hub.sockets) {
    if (s->is_open()) continue;
    ++closed;
    EXPECT_FALSE(s->send_text("dopo la chiusura"));
  }
  EXPECT_EQ(closed, 2);
  hub.broadcast("ancora");
  // The reader has taken all 400 messages, so the very next one must be this.
  EXPECT_EQ(reader.receive(), "ancora");
}

TEST(Server, StopClosesIdleConnectionsAndWebSockets) {
  Hub hub;
  web::Router router;
  router.get("/ping", [](web::Request&) { return web::Response::json(true); });
  router.websocket("/ws", [&hub](web::Request&) { return std::make_unique<HubSession>(hub); });
  auto srv = std::make_unique<testkit::TestServer>(router, options());
  Client idle = srv->client();
  EXPECT_EQ(idle.get("/ping").status, 200);
  testkit::WsClient ws(srv->port(), "/ws");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  // In a thread of its own, because the test has to go on reading for the client to answer the
  // close frame.
  std::thread stopper([&] { srv->server().stop(std::chrono::milliseconds(3000)); });
  // The browser answers the server's close frame.
  EXPECT_FALSE(ws.receive(std::chrono::seconds(3)));
  stopper.join();
  // Below the 3000 ms given to stop, which shows that it ended because everything had closed and
  // not because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ASSERT_TRUE(ws.close_reason());
  // 1001 is the WebSocket code for an endpoint going away, as in a shutdown.
  EXPECT_EQ(ws.close_reason()->first, 1001);
  EXPECT_EQ(hub.closed.load(), 1);
}
