// Inbound E2EE end to end: the bridge binary, with its device data kept by
// the host, against the simulator's E2EE server. Every kind of content a
// friend can send reaches the host as the exact bytes of its event; a new
// process started from the data the host kept logs in as the same device;
// and no message is lost or doubled when the connection drops while the
// host holds a commit, or when the host refuses one.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "metasim/chat_content.h"
#include "metasim/chat_server.h"
#include "metasim/commands.h"
#include "metasim/registration.h"
#include "tools/metasim/bridge_frames.h"

namespace corvane::metasim {
namespace {

using testing::BridgeDriver;
using testing::Frame;
using testing::HostKeptParams;
using testing::PersistRequest;

const std::string kFriendJID = fmt::format("{}@msgr", kFriendID);

// A JSON string as the host protocol writes it: HTML-sensitive characters
// as \u escapes, other text as it is (UTF-8 unescaped).
std::string Str(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// What a friend's send command reported: "queued MID at TS for N devices"
// and, for media, "media /e2ee/m/OBJECT N bytes".
struct Sent {
  std::string mid;
  int64_t ts = 0;
  int devices = 0;
  std::string object;  // media only
};

std::optional<Sent> ParseSent(const std::vector<std::string>& lines) {
  Sent s;
  char mid[64] = {};
  long long ts = 0;
  if (lines.empty() || std::sscanf(lines[0].c_str(), "queued %63s at %lld for %d devices", mid, &ts, &s.devices) != 3)
    return std::nullopt;
  s.mid = mid;
  s.ts = ts;
  char object[64] = {};
  if (lines.size() > 1 && std::sscanf(lines[1].c_str(), "media /e2ee/m/%63s", object) == 1) s.object = object;
  return s;
}

// The event frame the host must read, given the timestamp of emission.
std::string EventLine(std::string_view type, const std::string& data, int64_t timestamp) {
  return fmt::format(R"({{"event":{{"type":{},"data":{},"timestamp":{}}}}})", Str(type), data, timestamp);
}

// The members of an E2EEMessage from the friend up to `timestampMs`; the
// caller adds the optional members and the closing brace.
std::string MessageHead(const Sent& s, std::string_view text, std::string_view chat = kFriendJID,
                        int64_t thread = kFriendID) {
  return fmt::format(R"({{"id":{},"threadId":{},"chatJid":{},"senderJid":{},"senderId":{},"text":{},"timestampMs":{})",
                     Str(s.mid), thread, Str(chat), Str(kFriendJID), kFriendID, Str(text), s.ts);
}

// The media pointer members of the event's first attachment, checked
// against the object the simulator serves: the key decrypts it (MAC and
// both hashes verified) to `size` bytes.
std::string VerifiedPointer(Simulator& sim, const Frame& got, const Sent& sent, std::string_view info, size_t size) {
  const auto& a = got.Data().at("attachments").at(0).as_object();
  auto member = [&](const char* k) {
    return a.contains(k) && a.at(k).is_string() ? std::string(a.at(k).as_string()) : std::string();
  };
  EncryptedMedia m;
  auto key = DecodeStdBase64(member("mediaKey"));
  auto sha = DecodeStdBase64(member("mediaSha256"));
  auto enc = DecodeStdBase64(member("mediaEncSha256"));
  auto file = sim.Chat().Media(sent.object);
  if (!key || !sha || !enc || !file) {
    ADD_FAILURE() << "no media pointer or object: " << got.line;
  } else {
    m = {*key, *file, *sha, *enc};
    auto plain = DecryptMedia(m, info);
    if (!plain.ok()) {
      ADD_FAILURE() << plain.error().Text() << ": " << got.line;
    } else {
      EXPECT_EQ(plain->size(), size);
    }
  }
  return fmt::format(R"("mediaKey":{},"mediaSha256":{},"mediaEncSha256":{},"directPath":{})", Str(member("mediaKey")),
                     Str(member("mediaSha256")), Str(member("mediaEncSha256")), Str("/e2ee/m/" + sent.object));
}

// Waits until every entry queued for the account's device 1 was
// acknowledged, reading the bridge meanwhile (its commits wait for the
// host's answers); otherwise says what the server still holds.
::testing::AssertionResult QueueDrained(Simulator& sim, BridgeDriver& b) {
  if (b.AwaitCondition([&] { return sim.Chat().Queued(1) == 0; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(sim.Chat().Status());
}

// One friend action and the event it must produce. In `command`, "$NAME"
// stands for the message id of the earlier row NAME.
struct Row {
  std::string name;
  std::string command;
  std::string type;  // "" when the message yields no event but the raw one
  std::function<std::string(Simulator&, const Sent&, const Frame&, std::map<std::string, Sent>&)> data;
};

std::vector<Row> InboundRows() {
  auto media = [](std::string kind, std::string info, size_t size, std::string text, std::string fixed) {
    return [=](Simulator& sim, const Sent& s, const Frame& got, std::map<std::string, Sent>&) {
      return MessageHead(s, text) + R"(,"attachments":[{"type":)" + Str(kind) + fixed + "," +
             VerifiedPointer(sim, got, s, info, size) + "}]}";
    };
  };
  return {
      {"text", "e2ee text hello <b>&\"friends\"", "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) { return MessageHead(s, "hello <b>&\"friends\"") + "}"; }},
      {"reply", "e2ee reply $text right back", "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto& ids) {
         return MessageHead(s, "right back") +
                fmt::format(R"(,"replyTo":{{"messageId":{},"senderId":{}}}}})", Str(ids["text"].mid), kFriendID);
       }},
      // "héllo " is 7 bytes: offsets count bytes, not characters.
      {"mention", fmt::format("e2ee mention {} héllo @{}@msgr!", kAccountID, kAccountID), "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) {
         return MessageHead(s, fmt::format("héllo @{}@msgr!", kAccountID)) +
                fmt::format(R"(,"mentions":[{{"userId":{},"offset":7,"length":21,"type":"user"}}]}})", kAccountID);
       }},
      {"react", "e2ee react $text 👍", "e2eeReaction",
       [](auto&, const Sent&, auto&, auto& ids) {
         return fmt::format(R"({{"chatJid":{},"messageId":{},"reaction":"👍","senderId":{},"senderJid":{}}})",
                            Str(kFriendJID), Str(ids["text"].mid), kFriendID, Str(kFriendJID));
       }},
      {"unreact", "e2ee unreact $text", "e2eeReaction",
       [](auto&, const Sent&, auto&, auto& ids) {
         return fmt::format(R"({{"chatJid":{},"messageId":{},"reaction":"","senderId":{},"senderJid":{}}})",
                            Str(kFriendJID), Str(ids["text"].mid), kFriendID, Str(kFriendJID));
       }},
      {"edit", "e2ee edit $text hello again", "messageEdit",
       [](auto&, const Sent& s, auto&, auto& ids) {
         return fmt::format(R"({{"messageId":{},"threadId":0,"newText":"hello again","editCount":1,"timestampMs":{}}})",
                            Str(ids["text"].mid), s.ts);
       }},
      {"unsend", "e2ee unsend $reply", "messageUnsend",
       [](auto&, const Sent&, auto&, auto& ids) {
         return fmt::format(R"({{"isE2EE":true,"messageId":{},"threadId":{}}})", Str(ids["reply"].mid),
                            Str(kFriendJID));
       }},
      {"image", "e2ee image 2048 look", "e2eeMessage",
       media("image", "WhatsApp Image Keys", 2048, "look",
             R"(,"mimeType":"image/jpeg","fileSize":2048,"width":640,"height":480)")},
      {"video", "e2ee video 1500 a clip", "e2eeMessage",
       media("video", "WhatsApp Video Keys", 1500, "a clip",
             R"(,"mimeType":"video/mp4","fileSize":1500,"width":320,"height":240,"duration":3)")},
      {"voice", "e2ee voice 700", "e2eeMessage",
       media("voice", "WhatsApp Audio Keys", 700, "", R"(,"mimeType":"audio/ogg; codecs=opus","fileSize":700,"duration":2)")},
      {"audio", "e2ee audio 800", "e2eeMessage",
       media("audio", "WhatsApp Audio Keys", 800, "", R"(,"mimeType":"audio/mpeg","fileSize":800,"duration":2)")},
      {"document", "e2ee document 900 report.pdf", "e2eeMessage",
       media("file", "WhatsApp Document Keys", 900, "",
             R"(,"fileName":"report.pdf","mimeType":"application/pdf","fileSize":900)")},
      {"sticker", "e2ee sticker 600", "e2eeMessage",
       media("sticker", "WhatsApp Image Keys", 600, "", R"(,"mimeType":"image/webp","fileSize":600,"width":512,"height":512)")},
      {"location", "e2ee location 52.5 -13.25 Brandenburg Gate", "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) {
         return MessageHead(s, "") +
                R"(,"attachments":[{"type":"location","fileName":"Brandenburg Gate","latitude":52.5,"longitude":-13.25}]})";
       }},
      {"link", "e2ee link https://example.com/a?b=1&c=2 A page title", "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) {
         return MessageHead(s, "look: https://example.com/a?b=1&c=2") +
                R"(,"attachments":[{"type":"link","url":"https://example.com/a?b=1\u0026c=2","fileName":"A page title",)"
                R"("description":"A page about things"}]})";
       }},
      // The call to action goes through the link shim; the host sees the
      // target, as text too since the content has no text of its own.
      {"cta", "e2ee cta https://example.org/x?y=1 Shared post", "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) {
         return MessageHead(s, "Shared post") +
                R"(,"attachments":[{"type":"link","url":"https://example.org/x?y=1","fileName":"Shared post",)"
                R"("description":"https://example.org/x?y=1"}]})";
       }},
      {"live-location", "e2ee live-location Out for a walk", "", nullptr},
      {"group", fmt::format("e2ee group-text 77@g.msgr hi all"), "e2eeMessage",
       [](auto&, const Sent& s, auto&, auto&) { return MessageHead(s, "hi all", "77@g.msgr", 77) + "}"; }},
  };
}

TEST(E2EEInboundEndToEndTest, EveryKindReachesTheHostByteForByte) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  BridgeDriver b;
  ASSERT_TRUE(b.Started());
  ASSERT_TRUE(b.Start(HostKeptParams(**sim)));
  ASSERT_EQ(RunCommand(**sim, fmt::format("e2ee group 77@g.msgr {}", kFriendID)),
            (std::vector<std::string>{"group 77@g.msgr with 1 friends"}));

  std::map<std::string, Sent> ids;
  for (const Row& row : InboundRows()) {
    SCOPED_TRACE(row.name);
    std::string command = row.command;
    for (const auto& [name, sent] : ids) {
      for (size_t at; (at = command.find("$" + name)) != std::string::npos;)
        command.replace(at, name.size() + 1, sent.mid);
    }
    auto sent = ParseSent(RunCommand(**sim, command));
    ASSERT_TRUE(sent) << command;
    EXPECT_EQ(sent->devices, 1);
    ids[row.name] = *sent;
    // Every library event reaches the host as a raw event first.
    auto raw = b.Await([&](const Frame& f) {
      return f.IsEvent("raw") && f.Data().at("type") == "MessengerMessage" &&
             f.Data().at("data").at("info").at("id") == boost::json::value(sent->mid);
    });
    ASSERT_TRUE(raw) << command;
    EXPECT_EQ(raw->Data().at("from"), "e2ee");
    if (row.type.empty()) continue;
    auto got = b.AwaitEvent(row.type);
    ASSERT_TRUE(got) << command;
    EXPECT_EQ(got->line, EventLine(row.type, row.data(**sim, *sent, *got, ids), got->Timestamp()));
  }

  // The dropped live location produced nothing but its raw event: the next
  // message is the next e2eeMessage.
  auto next = ParseSent(RunCommand(**sim, "e2ee text after the walk"));
  ASSERT_TRUE(next);
  auto got = b.AwaitEvent("e2eeMessage");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->line, EventLine("e2eeMessage", MessageHead(*next, "after the walk") + "}", got->Timestamp()));

  // Receipts, with the library's type texts ("" is a delivery receipt).
  for (const auto& [kind, type] : std::vector<std::pair<std::string, std::string>>{
           {"delivery", ""}, {"read", "read"}, {"played", "played"}}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(RunCommand(**sim, "e2ee receipt " + kind + " 7100000000000000001 7100000000000000002"),
              (std::vector<std::string>{"queued " + kind + " receipt for 2 messages"}));
    auto receipt = b.AwaitEvent("e2eeReceipt");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->line,
              EventLine("e2eeReceipt",
                        fmt::format(R"({{"chat":{},"messageIds":["7100000000000000001","7100000000000000002"],)"
                                    R"("sender":{},"type":{}}})",
                                    Str(kFriendJID), Str(kFriendJID), Str(type)),
                        receipt->Timestamp()));
  }

  // Every delivery was acknowledged once it was committed.
  EXPECT_TRUE(QueueDrained(**sim, b));
  EXPECT_EQ(b.Child().Finish(), 0);
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// The texts of every e2eeMessage event the host read, once the one with
// `last` came (Start may have read the first ones already).
std::vector<std::string> TextsUntil(BridgeDriver& b, const std::string& last) {
  b.Await([&](const Frame& f) { return f.IsEvent("e2eeMessage") && f.Data().at("text") == boost::json::value(last); });
  std::vector<std::string> texts;
  for (const Frame& f : b.Seen())
    if (f.IsEvent("e2eeMessage")) texts.emplace_back(f.Data().at("text").as_string());
  return texts;
}

// A message from the friend, acknowledged by the bridge: afterwards no
// delivery is in flight and the pre-key upload of the first login is done.
void Settle(Simulator& sim, BridgeDriver& b, const std::string& text) {
  ASSERT_TRUE(ParseSent(RunCommand(sim, "e2ee text " + text)));
  ASSERT_EQ(TextsUntil(b, text), (std::vector<std::string>{text}));
  ASSERT_TRUE(QueueDrained(sim, b));
}

TEST(E2EEInboundEndToEndTest, ANewProcessLogsInWithTheKeptDeviceAndGetsTheQueueOnce) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  std::optional<PersistRequest> kept;
  {
    BridgeDriver first;
    ASSERT_TRUE(first.Start(HostKeptParams(**sim)));
    Settle(**sim, first, "before the restart");
    EXPECT_EQ(first.Child().Finish(), 0);
    EXPECT_THAT(first.Child().ErrText(), ::testing::HasSubstr("ICDC registration successful"));
    kept = first.Kept();
  }
  ASSERT_TRUE(kept);
  ASSERT_EQ((*sim)->Reg().Devices().size(), 1u);
  ASSERT_TRUE((*sim)->Chat().WaitLoggedIn(1, 1));

  // Sent while no bridge runs: it waits in the device's queue.
  auto away = ParseSent(RunCommand(**sim, "e2ee text while no bridge ran"));
  ASSERT_TRUE(away);
  EXPECT_EQ((*sim)->Chat().Queued(1), 1u);

  BridgeDriver second;
  ASSERT_TRUE(second.Start(HostKeptParams(**sim, kept->device_data, kept->seq)));
  // The same device logged in again; nothing registered.
  EXPECT_TRUE((*sim)->Chat().WaitLoggedIn(1, 2));
  ASSERT_FALSE(second.Persisted().empty());
  // The connect's commit continues the host's sequence with the same JID.
  EXPECT_EQ(second.Persisted().front().seq, kept->seq + 1);
  auto data = boost::json::parse(second.Persisted().front().device_data).as_object();
  EXPECT_EQ(data.at("jid_user"), boost::json::value(std::to_string(kAccountID)));
  EXPECT_EQ(data.at("jid_device"), 1);

  ASSERT_TRUE(ParseSent(RunCommand(**sim, "e2ee text after the restart")));
  EXPECT_EQ(TextsUntil(second, "after the restart"),
            (std::vector<std::string>{"while no bridge ran", "after the restart"}));
  auto drained = QueueDrained(**sim, second);
  EXPECT_EQ(second.Child().Finish(), 0);
  EXPECT_TRUE(drained) << second.Child().ErrText();
  EXPECT_THAT(second.Child().ErrText(), ::testing::Not(::testing::HasSubstr("ICDC registration successful")));
  EXPECT_EQ((*sim)->Reg().Devices().size(), 1u);
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// How many e2eeMessage events with message id `mid` the host read.
size_t Emitted(const BridgeDriver& b, const std::string& mid) {
  size_t n = 0;
  for (const Frame& f : b.Seen()) n += f.IsEvent("e2eeMessage") && f.Data().at("id") == boost::json::value(mid);
  return n;
}

// The host acknowledges the commit of a delivery while the connection that
// brought it is already gone: the acknowledgement to the server is lost,
// the server redelivers on the next connection, and the host still sees
// the message once.
TEST(E2EEInboundEndToEndTest, ACommitAcknowledgedAsTheConnectionDropsDeliversOnce) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  BridgeDriver b;
  ASSERT_TRUE(b.Start(HostKeptParams(**sim)));
  Settle(**sim, b, "warm up");

  int held = 0;
  b.OnPersist([&](const PersistRequest& r) {
    if (held++ == 0) {
      // The bridge waits for this answer now: end its connection first.
      EXPECT_EQ(RunCommand(**sim, "e2ee drop"), (std::vector<std::string>{"dropped 1 connections"}));
    }
    b.Answer(r, true);
  });
  auto sent = ParseSent(RunCommand(**sim, "e2ee text committed as the line drops"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(b.AwaitEvent("e2eeConnected")) << "no reconnection";
  ASSERT_GE(held, 1);
  // Redelivered on the new connection, then acknowledged.
  EXPECT_TRUE((*sim)->Chat().WaitLoggedIn(1, 2));
  ASSERT_TRUE(ParseSent(RunCommand(**sim, "e2ee text after")));
  ASSERT_TRUE(b.Await([](const Frame& f) { return f.IsEvent("e2eeMessage") && f.Data().at("text") == "after"; }));
  EXPECT_EQ(Emitted(b, sent->mid), 1u);
  EXPECT_TRUE(QueueDrained(**sim, b));
  EXPECT_EQ(b.Child().Finish(), 0);
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// The host answers the commit of a delivery just as a disconnect closes
// the session that asked for it. Whichever way that race goes (the answer
// accepted before the session ended, or refused as late, which poisons
// this process's persistence), the host gets the message once: from this
// process, or from one started with the data it kept.
TEST(E2EEInboundEndToEndTest, ACommitAnsweredAsTheSessionClosesIsDeliveredOnce) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  BridgeDriver b;
  ASSERT_TRUE(b.Start(HostKeptParams(**sim)));
  Settle(**sim, b, "warm up");

  bool disconnecting = false;
  b.OnPersist([&](const PersistRequest& r) {
    if (!disconnecting) {
      disconnecting = true;
      b.Send(R"({"id":10,"method":"disconnect","params":{}})");
    }
    b.Answer(r, true);
  });
  auto sent = ParseSent(RunCommand(**sim, "e2ee text answered as the session closes"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(b.Await([](const Frame& f) { return f.IsResponse(10); }));
  ASSERT_TRUE(disconnecting);
  auto again = b.Call(11, "connect");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->json.at("ok"), true) << again->line;
  auto e2ee = b.Call(12, "connectE2EE");
  ASSERT_TRUE(e2ee);
  size_t emitted = Emitted(b, sent->mid);
  if (e2ee->json.at("ok") == true) {
    // The answer came in time: this process carries on.
    ASSERT_TRUE(ParseSent(RunCommand(**sim, "e2ee text after")));
    ASSERT_TRUE(b.Await([](const Frame& f) { return f.IsEvent("e2eeMessage") && f.Data().at("text") == "after"; }));
    emitted = Emitted(b, sent->mid);
    auto drained = QueueDrained(**sim, b);
    EXPECT_EQ(b.Child().Finish(), 0);
    EXPECT_TRUE(drained) << "same process\n" << b.Child().ErrText();
  } else {
    // Refused as late: nothing more is committed here. The host starts a
    // new process from what it kept.
    EXPECT_EQ(e2ee->json.at("error"), "PERSISTENCE_UNAVAILABLE") << e2ee->line;
    EXPECT_EQ(b.Child().Finish(), 0);
    ASSERT_TRUE(b.Kept());
    BridgeDriver next;
    ASSERT_TRUE(next.Start(HostKeptParams(**sim, b.Kept()->device_data, b.Kept()->seq)));
    ASSERT_TRUE(ParseSent(RunCommand(**sim, "e2ee text after")));
    ASSERT_TRUE(next.Await([](const Frame& f) { return f.IsEvent("e2eeMessage") && f.Data().at("text") == "after"; }));
    emitted += Emitted(next, sent->mid);
    auto drained = QueueDrained(**sim, next);
    EXPECT_EQ(next.Child().Finish(), 0);
    EXPECT_TRUE(drained) << "new process\n" << next.Child().ErrText();
  }
  EXPECT_EQ(emitted, 1u);
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// The host refuses the commit of a delivery. The process may no longer
// commit anything (its persistence is poisoned), so the delivery is never
// acknowledged; the host restarts the bridge from the data it kept, which
// never saw the refused change, and the message arrives again with the
// same id: at least once, never lost.
TEST(E2EEInboundEndToEndTest, ARefusedCommitNeverLosesTheMessage) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  std::optional<PersistRequest> kept;
  std::optional<Sent> refused;
  {
    BridgeDriver first;
    ASSERT_TRUE(first.Start(HostKeptParams(**sim)));
    Settle(**sim, first, "warm up");
    first.OnPersist([&](const PersistRequest& r) { first.Answer(r, false); });
    refused = ParseSent(RunCommand(**sim, "e2ee text refused by the host"));
    ASSERT_TRUE(refused);
    // Handed over before its commit was asked for (the two frames come
    // from different threads, in either order).
    bool emitted = false, asked = false;
    ASSERT_TRUE(first.Await([&](const Frame& f) {
      if (f.IsEvent("e2eeMessage")) {
        EXPECT_EQ(f.Data().at("id"), boost::json::value(refused->mid));
        emitted = true;
      }
      asked = asked || f.IsPersist();
      return emitted && asked;
    }));
    EXPECT_EQ((*sim)->Chat().Queued(1), 1u);
    EXPECT_EQ(first.Child().Finish(), 0);
    kept = first.Kept();
  }
  ASSERT_TRUE(kept);
  // Still queued for the device: nothing acknowledged it.
  EXPECT_EQ((*sim)->Chat().Queued(1), 1u);

  BridgeDriver second;
  ASSERT_TRUE(second.Start(HostKeptParams(**sim, kept->device_data, kept->seq)));
  ASSERT_TRUE(ParseSent(RunCommand(**sim, "e2ee text after")));
  EXPECT_EQ(TextsUntil(second, "after"), (std::vector<std::string>{"refused by the host", "after"}));
  EXPECT_EQ(Emitted(second, refused->mid), 1u);
  auto drained = QueueDrained(**sim, second);
  EXPECT_EQ(second.Child().Finish(), 0);
  EXPECT_TRUE(drained) << second.Child().ErrText();
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace corvane::metasim
