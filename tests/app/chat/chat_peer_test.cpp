// Two colleagues chat live on a practice's channel through another
// WebSocket implementation (python3-websockets), as two browsers would.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/registry/pratiche.h"
#include "chat_world.h"

using namespace chattest;

namespace {

const char* kPeerScript = R"PY(
import asyncio, json, sys
import websockets

port, a_id, a_cookie, b_id, b_cookie, channel = sys.argv[1:7]
a_id, b_id, channel = int(a_id), int(b_id), int(channel)
origin = "http://127.0.0.1:" + port

def url(uid):
    return "ws://127.0.0.1:%s/chat/ws/%d" % (port, uid)

async def expect(ws, kind):
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if frame.get("type") == kind:
            return frame

async def send(ws, **frame):
    await ws.send(json.dumps(frame))

async def refused():
    async with websockets.connect(url(a_id), origin=origin) as ws:
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            assert e.code == 1008 and e.reason == "Utente non trovato", (e.code, e.reason)
            print("refused", e.code)
            return
    raise AssertionError("not refused")

async def main():
    await refused()
    async with websockets.connect(url(b_id), origin=origin, extra_headers={"Cookie": b_cookie}) as b:
        await send(b, type="get_online_users")
        await expect(b, "online_users")
        async with websockets.connect(url(a_id), origin=origin, extra_headers={"Cookie": a_cookie}) as a:
            joined = await expect(b, "user_joined")
            assert joined["user_id"] == a_id, joined
            print("joined", joined["user_name"])

            await send(a, channel_id=channel, message="Ciao @Bruno, hai letto?")
            m = await expect(b, "message")
            assert m["mentions"] == [b_id], m
            mention = await expect(b, "mentioned")
            assert mention["message_id"] == m["message_id"], mention
            print("mentioned", mention["from_user_name"])

            await send(b, channel_id=channel, message="Sì, tutto chiaro", reply_to_message_id=m["message_id"])
            reply = await expect(a, "message")
            while reply["from_user_id"] != b_id:
                reply = await expect(a, "message")
            assert reply["reply_to"]["message"] == "Ciao @Bruno, hai letto?", reply
            print("reply", reply["reply_to"]["from_user_name"])

            await send(a, type="typing", channel_id=channel, is_typing=True)
            typing = await expect(b, "typing")
            assert typing["is_typing"] is True and typing["user_id"] == a_id, typing

            await send(a, type="edit_message", message_id=m["message_id"], message="Ciao Bruno, letto?")
            edited = await expect(b, "message_edited")
            assert edited["message"] == "Ciao Bruno, letto?", edited
            await send(a, type="delete_message", message_id=m["message_id"])
            deleted = await expect(b, "message_deleted")
            assert deleted["message_id"] == m["message_id"], deleted

            await send(b, type="edit_message", message_id=m["message_id"], message="non mio")
            error = await expect(b, "error")
            print("error", error["message"])

            await send(a, type="get_channels")
            channels = (await expect(a, "channels"))["channels"]
            print("channel", channels[-1]["name"], channels[-1]["pratica_numero"])
        left = await expect(b, "user_left")
        print("left", left["user_name"])

asyncio.run(main())
)PY";

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = pclose(p);
  return out;
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST(ChatPeer, TwoColleaguesChatOnAPracticeChannelWithAnotherClient) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with websockets (python3-websockets) is not installed";
  ChatWorld w;
  auto anna = w.add_user("anna@studio.test", "Anna");
  auto bruno = w.add_user("bruno@studio.test", "Bruno");
  std::int64_t channel = 0;
  {
    auto db = w.f.db();
    auto me = *novatrio::utenti_table().get(db, anna);
    novatrio::Pratica p;
    p.responsabile_id = bruno;
    testing::internal::CaptureStdout();
    ASSERT_EQ(novatrio::create_pratica(*w.f.app, db, me, p, 12), std::nullopt);
    testing::internal::GetCapturedStdout();
    channel = db.scalar<std::int64_t>("SELECT id FROM chat_channels WHERE pratica_id = ?", p.id);
  }
  auto script = w.f.tmp.path() / "peer.py";
  std::ofstream(script) << kPeerScript;
  int status = -1;
  std::string out = run("/usr/bin/python3 " + shell_quoted(script.string()) + " " + std::to_string(w.f.server->port()) + " " +
                            std::to_string(anna) + " " + shell_quoted(w.cookies[anna]) + " " + std::to_string(bruno) + " " +
                            shell_quoted(w.cookies[bruno]) + " " + std::to_string(channel) + " 2>&1",
                        status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "refused 1008\n"
            "joined Anna\n"
            "mentioned Anna\n"
            "reply Anna\n"
            "error Puoi modificare solo i tuoi messaggi\n"
            "channel Pratica #12 12\n"
            "left Anna\n");
}
