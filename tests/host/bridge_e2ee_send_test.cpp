// E2EE sending end to end: the bridge binary, its device data kept by the
// host, against the simulator's chat server, whose simulated devices (the
// friend's two and the account's own second one) decrypt what the bridge
// sent. Every send method is checked by the application message the
// devices read; a withheld acknowledgement and the image send's result
// kinds are driven from the simulator.
#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/proto/wa_media_transport.pb.h"
#include "host/pipe_io.h"
#include "metasim/chat_content.h"
#include "metasim/chat_server.h"
#include "metasim/commands.h"
#include "metasim/simulator.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace pb = e2ee::pb;
using metasim::kAccountID;
using metasim::kFriendID;

// Runs the bridge as a child process, talks to it in JSON lines and compares the answer the host
// gets with the payload the simulated devices decrypted. A test calls connect() and then
// connectE2EE() before a send can go out; the last test leaves these steps out to see the
// refusals. Everything the child writes is read through frame(), which acknowledges
// persistDeviceData requests while it looks for the wanted line. received() then finds a send by
// its message id and decodes it. TearDown fails a test in which the simulator or its chat server
// recorded a violation.
const std::string kFriendChat = std::to_string(kFriendID) + "@msgr";

// What the simulated devices read of one send.
struct Received {
  // received() expects the copies to carry equal application bytes, so the envelope and the
  // message are decoded from the first copy only.
  std::vector<metasim::ChatSendSeen> copies;  // one per device
  pb::MessageApplication envelope;
  pb::ConsumerApplication message;
};

// Requests run one at a time: a helper that waits for its own line drops the other lines it reads,
// so a second request must not be sent while the first is still open.
class E2EESendThroughBinary : public ::testing::Test {
 protected:
  // The friend's two devices and the account's second one give the three copies that received()
  // expects by default. The bridge is only started here, not connected, so a test can also check
  // what it answers before newClient.
  void SetUp() override {
    metasim::Options o;
    o.own_second_device = true;
    o.e2ee_friends = {{kFriendID, 2}};
    auto sim = metasim::Simulator::Start(o);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
    bridge_.emplace(CORVANE_BRIDGE_BINARY);
    ASSERT_TRUE(bridge_->Started());
  }
  void TearDown() override {
    // A failed Simulator::Start ends SetUp only; TearDown still runs, and then there is no
    // simulator to ask.
    if (!sim_) return;
    EXPECT_THAT(sim_->Violations(), ::testing::IsEmpty());
    EXPECT_THAT(sim_->Chat().Violations(), ::testing::IsEmpty());
  }

  // newClient with the device kept by the host, then connect.
  void connect() {
    std::string params = sim_->NewClientParams();
    const std::string memory = R"("e2eeMemoryOnly":true)";
    // The parameters are edited as text. If the member were absent, find() would give npos and
    // replace() would throw, so its presence is asserted first.
    ASSERT_NE(params.find(memory), std::string::npos);
    params.replace(params.find(memory), memory.size(), R"("deviceDataMode":true)");
    ASSERT_EQ(call("newClient", params).at("ok"), true);
    ASSERT_EQ(call("connect", "{}").at("ok"), true);
  }
  // Sends its request by hand instead of through call(), because the e2eeConnected event may
  // arrive before the response and call() would drop it.
  void connectE2EE() {
    bool connected = false;
    const int64_t id = ++next_id_;
    bridge_->Send(R"({"id":)" + std::to_string(id) + R"(,"method":"connectE2EE","params":{}})");
    auto answer = frame([&](const json::object& o) {
      // The event is only noted; the response is what ends this wait.
      if (isEvent(o, "e2eeConnected")) connected = true;
      return isResponse(o, id);
    });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->at("ok"), true) << json::serialize(*answer);
    // The event did not precede the response, so it is still to come and is waited for here.
    // Waiting without the flag would hang until the timeout whenever the event had come first.
    if (!connected) ASSERT_TRUE(frame([](const json::object& o) { return isEvent(o, "e2eeConnected"); }));
    // A fresh device refills its one-time pre-keys right after the login,
    // beside whatever is sent then. The library can put two concurrent
    // requests on the wire out of id order (the id is taken before the
    // write, outside one lock), which the server counts as a violation, so
    // the sends here wait for the refill to end.
    const uint32_t device = 2;  // the account's own second device is 1
    // At most 200 passes of 50 ms, about ten seconds. It pumps rather than sleeps so that
    // persistDeviceData requests arriving meanwhile are acknowledged.
    for (int i = 0; i < 200 && sim_->Chat().PreKeyCount(kAccountID, device) < 100; ++i) pump(50ms);
    ASSERT_GE(sim_->Chat().PreKeyCount(kAccountID, device), 100u) << ::testing::PrintToString(sim_->Chat().Status());
  }

  static bool isResponse(const json::object& o, int64_t id) {
    // The bridge's own requests to the host carry an id too. Without the method check, a
    // persistDeviceData request with id 3 could be taken for the response to the host's request 3.
    return !o.contains("event") && !o.contains("method") && o.contains("id") && o.at("id") == id;
  }
  static bool isEvent(const json::object& o, std::string_view type) {
    // at() throws on a missing key, so the event member is tested before its type is read.
    return o.contains("event") && o.at("event").at("type").as_string() == type;
  }

  // The next frame `want` accepts; every persistDeviceData on the way is
  // acknowledged at once, as a host keeping the device would.
  std::optional<json::object> frame(const std::function<bool(const json::object&)>& want,
                                    std::chrono::seconds wait = 40s,
                                    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    // Two bounds apply. With `until` the deadline is absolute and `wait` is ignored; without it
    // `wait` starts anew for each line, so a call can last longer than `wait` while lines keep
    // coming, up to 2000 of them.
    for (int i = 0; i < 2000; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until ? *until - std::chrono::steady_clock::now() : std::chrono::milliseconds(wait));
      if (left.count() <= 0) return std::nullopt;
      auto line = bridge_->Next(left);
      if (!line) return std::nullopt;
      json::error_code ec;
      auto v = json::parse(*line, ec);
      // A line that is not a JSON object is skipped, so at() and contains() below have an object
      // to work on.
      if (ec || !v.is_object()) continue;
      auto& o = v.as_object();
      // Handled before `want` is asked, so a caller's predicate neither sees nor has to answer
      // these requests. The count lets a test tell that device data was committed.
      if (o.contains("method") && o.at("method") == "persistDeviceData") {
        ++persisted_;
        bridge_->Send(R"({"id":)" + std::to_string(o.at("id").as_int64()) + R"(,"ok":true})");
        continue;
      }
      // A refused frame is dropped, not queued. A caller that cares about an event must watch for
      // it in its predicate, as connectE2EE() does.
      if (want(o)) return o;
    }
    return std::nullopt;
  }

  // Reads frames for `d`, answering persistDeviceData.
  void pump(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      // The predicate accepts nothing, so frame() keeps reading until the deadline and returns
      // empty, which ends the pump. It also ends early when the bridge gives no further line.
      if (!frame([](const json::object&) { return false; }, 0s, until)) return;
    }
  }

  // One request and its response.
  json::object call(const std::string& method, const std::string& params) {
    // Both arguments are pasted in as they are: `params` must already be valid JSON, and an empty
    // parameter list is written as {}.
    const int64_t id = ++next_id_;
    bridge_->Send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    auto r = frame([id](const json::object& o) { return isResponse(o, id); });
    EXPECT_TRUE(r) << method << " has no response";
    // The placeholder keeps at("ok") from throwing in the callers; compared with true it simply
    // fails.
    return r.value_or(json::object{{"ok", "<none>"}});
  }
  // The response's data, when it succeeded.
  json::object ok(const std::string& method, const std::string& params) {
    // A failed call is recorded and the test goes on. An answer without data becomes an empty
    // object, which is what the reaction, edit, unsend and typing steps compare with.
    auto r = call(method, params);
    EXPECT_EQ(r.at("ok"), true) << method << ": " << json::serialize(r);
    return r.contains("data") ? r.at("data").as_object() : json::object{};
  }

  // What the devices decrypted of message `id`: every device of the
  // friend and the account's own other device, each the same message.
  Received received(const std::string& id, size_t devices = 3) {
    // Searches all sends the server has seen so far, so an earlier message can still be looked up
    // after later ones. It does not wait: the send must have reached the server already.
    Received r;
    for (const auto& s : sim_->Chat().SendsSeen()) {
      if (s.message_id == id) r.copies.push_back(s);
    }
    EXPECT_EQ(r.copies.size(), devices) << id;
    // The count above is a non-fatal check, so an empty list gets this far and copies[0] must not
    // be touched.
    if (r.copies.empty()) return r;
    for (const auto& c : r.copies) EXPECT_EQ(c.application, r.copies[0].application);
    EXPECT_TRUE(r.envelope.ParseFromString(r.copies[0].application));
    // The consumer message is itself a serialized sub-protocol inside the envelope's payload,
    // hence the second decoding step.
    auto m = e2ee::proto::DecodeSubProtocolAs<pb::ConsumerApplication>(r.envelope.payload().consumerapplication());
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Text());
    if (m.ok()) r.message = std::move(*m);
    return r;
  }

  // Members are destroyed in reverse order, so the bridge goes before the simulator it is
  // connected to.
  std::unique_ptr<metasim::Simulator> sim_;
  std::optional<ChildBridge> bridge_;
  // Incremented before use, so the first request has id 1. call() and connectE2EE() share it,
  // which keeps the ids distinct.
  int64_t next_id_ = 0;
  int persisted_ = 0;
};

// The text is not escaped, so it must hold no quotes or backslashes. `extra` follows the text
// value directly and has to bring its own leading comma.
std::string textParams(const std::string& text, const std::string& extra = "") {
  return R"({"chatJid":")" + kFriendChat + R"(","text":")" + text + "\"" + extra + "}";
}

TEST_F(E2EESendThroughBinary, TextReactionEditUnsendAndTyping) {
  connect();
  connectE2EE();
  // Taken after the login and the pre-key refill, so the commits made during those do not count
  // towards the check on the send below.
  const int persisted_before = persisted_;

  // Text, confirmed: the message id is the OTID, the time the server's.
  auto sent = ok("sendE2EEMessage", textParams("hello friend"));
  ASSERT_EQ(sent.at("confirmed"), true) << json::serialize(sent);
  const std::string id(sent.at("messageId").as_string());
  EXPECT_GT(std::stoll(id), 1'700'000'000'000'000'000);
  Received r = received(id);
  // received() reports a wrong count without stopping the test, so this fatal check protects the
  // use of copies[0] below.
  ASSERT_EQ(r.copies.size(), 3u);
  EXPECT_EQ(r.message.payload().content().messagetext().text(), "hello friend");
  // A plain text has no envelope metadata; the reply further down is the contrast, since its quote
  // is carried there and not in the message.
  EXPECT_FALSE(r.envelope.has_metadata());
  EXPECT_EQ(sent.at("timestampMs").as_int64(), r.copies[0].server_timestamp_ms);
  std::set<std::string> recipients;
  // Cutting at the colon leaves the user part, so the friend's two devices fall into one set entry
  // and three copies give two recipients.
  for (const auto& c : r.copies) recipients.insert(c.recipient.substr(0, c.recipient.find(':')));
  EXPECT_EQ(recipients, (std::set<std::string>{std::to_string(kFriendID), std::to_string(kAccountID)}));
  EXPECT_GT(persisted_, persisted_before);  // the sessions built for the send were committed through the host

  // A reply, through sendMessage's E2EE flag.
  auto reply = ok("sendMessage", R"({"threadId":0,"text":"re","isE2EE":true,"e2eeChatJid":")" + kFriendChat +
                                     R"(","e2eeReplyToId":")" + id + R"(","e2eeReplyToSenderJid":")" + kFriendChat +
                                     R"("})");
  ASSERT_EQ(reply.at("confirmed"), true);
  EXPECT_GT(std::stoll(std::string(reply.at("messageId").as_string())), std::stoll(id));
  r = received(std::string(reply.at("messageId").as_string()));
  EXPECT_EQ(r.message.payload().content().messagetext().text(), "re");
  EXPECT_EQ(r.envelope.metadata().quotedmessage().stanzaid(), id);
  EXPECT_EQ(r.envelope.metadata().quotedmessage().participant(), kFriendChat);

  // A reaction to the friend's message, an edit and an unsend of ours.
  auto friend_msg = metasim::RunCommand(*sim_, "e2ee text react to this");
  ASSERT_FALSE(friend_msg.empty());
  ASSERT_THAT(friend_msg[0], ::testing::StartsWith("queued "));
  // The id starts after the seven characters of "queued " and ends at the next space: in "queued
  // 123 x" that space is at index 10, so substr(7, 3) gives "123".
  const std::string friend_id = friend_msg[0].substr(7, friend_msg[0].find(' ', 7) - 7);
  // The next three methods answer without a message id, so their sends are found by position. With
  // three copies each, the reaction starts at `before`, the edit at before + 3 and the unsend at
  // before + 6.
  const size_t before = sim_->Chat().SendsSeen().size();
  EXPECT_EQ(ok("sendE2EEReaction", R"({"chatJid":")" + kFriendChat + R"(","messageId":")" + friend_id +
                                       R"(","senderJid":")" + kFriendChat + R"(","emoji":"\u2764"})"),
            json::object{});
  // The server's clock is read on both sides of the call, which turns the edit's own timestamp
  // into a range check.
  const int64_t edit_from = sim_->Chat().NowMs();
  EXPECT_EQ(ok("editE2EEMessage", R"({"chatJid":")" + kFriendChat + R"(","messageId":")" + id +
                                      R"(","newText":"hello, friend"})"),
            json::object{});
  const int64_t edit_to = sim_->Chat().NowMs();
  EXPECT_EQ(ok("unsendE2EEMessage", R"({"chatJid":")" + kFriendChat + R"(","messageId":")" + id + R"("})"),
            json::object{});
  auto seen = sim_->Chat().SendsSeen();
  // Fatal, because the indexes up to before + 6 are used below.
  ASSERT_EQ(seen.size(), before + 9);  // three sends to three devices
  const auto reaction = received(seen[before].message_id).message.payload().content().reactionmessage();
  EXPECT_EQ(reaction.text(), "\xE2\x9D\xA4");
  EXPECT_EQ(reaction.key().remotejid(), kFriendChat);
  EXPECT_EQ(reaction.key().id(), friend_id);
  // The key points at a message of the friend, so it is not marked as ours, and in this chat of
  // two no participant is named. The edit and unsend keys below are marked as ours.
  EXPECT_FALSE(reaction.key().fromme());
  EXPECT_FALSE(reaction.key().has_participant());
  const auto edit = received(seen[before + 3].message_id).message.payload().content().editmessage();
  EXPECT_EQ(edit.key().id(), id);
  EXPECT_TRUE(edit.key().fromme());
  EXPECT_EQ(edit.message().text(), "hello, friend");
  EXPECT_GE(edit.timestampms(), edit_from);
  EXPECT_LE(edit.timestampms(), edit_to);
  // An unsend travels as application data, unlike the edit and the reaction, which are content.
  const auto revoke = received(seen[before + 6].message_id).message.payload().applicationdata().revoke();
  EXPECT_EQ(revoke.key().id(), id);
  EXPECT_TRUE(revoke.key().fromme());
  EXPECT_EQ(revoke.key().remotejid(), kFriendChat);

  // Typing: composing, then paused.
  EXPECT_EQ(ok("sendE2EETyping", R"({"chatJid":")" + kFriendChat + R"(","isTyping":true})"), json::object{});
  EXPECT_EQ(ok("sendE2EETyping", R"({"chatJid":")" + kFriendChat + R"(","isTyping":false})"), json::object{});
  // The answer to a typing call need not mean that the server has recorded it yet, so this polls
  // for up to two seconds before the order is compared.
  for (int i = 0; i < 100 && sim_->Chat().PresenceSeen().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim_->Chat().PresenceSeen(),
            (std::vector<std::string>{kFriendChat + " composing ", kFriendChat + " paused "}));

  // A chat without user part is refused before anything is sent.
  EXPECT_EQ(call("sendE2EEMessage", R"({"chatJid":"@msgr","text":"x"})").at("error"), "BRIDGE_ERROR");
  // The response said only BRIDGE_ERROR; the reason is in the child's error text, which is read
  // once Finish() has returned.
  EXPECT_EQ(bridge_->Finish(), 0);
  EXPECT_THAT(bridge_->ErrText(), ::testing::HasSubstr(R"("err_class":"INVALID_E2EE_CHAT_JID")"));
  EXPECT_THAT(bridge_->ErrText(), ::testing::HasSubstr("sendE2EEMessage: acknowledged"));
}

// The image and what the friend's device downloads and decrypts with the
// pointer it received: the same bytes, and the locator the host got.
core::Bytes gif(uint16_t w, uint16_t h) {
  // The size is written low byte first: a width of 320 (0x0140) becomes 40 01 and a height of 200
  // becomes C8 00.
  std::string s = std::string("GIF89a") + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) +
                  std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;", 28);
  return core::Bytes(s.begin(), s.end());
}

// The bytes a device fetches for `integral` and decrypts.
std::string fetchAndDecrypt(metasim::ChatServer& chat, const pb::WAMediaTransport::WAMediaTransport& t,
                            std::string_view info) {
  const std::string& path = t.integral().directpath();
  EXPECT_THAT(path, ::testing::StartsWith("/e2ee/m/"));
  // The eight characters of "/e2ee/m/" are cut off; the rest is the name under which the chat
  // server looks up the stored bytes.
  auto stored = chat.Media(path.substr(8));
  EXPECT_TRUE(stored.has_value()) << path;
  // The failure is already recorded; the empty string makes the caller's comparison fail too,
  // instead of reading an empty optional.
  if (!stored) return "";
  // The order matters: media key, stored ciphertext, hash of the plain file, hash of the encrypted
  // file.
  metasim::EncryptedMedia m{t.integral().mediakey(), *stored, t.integral().filesha256(), t.integral().fileencsha256()};
  auto plain = metasim::DecryptMedia(m, info);
  EXPECT_TRUE(plain.ok()) << (plain.ok() ? "" : plain.error().Text());
  return plain.ok() ? *plain : "";
}

std::string b64(const core::Bytes& b) { return core::Base64Encode(b); }

TEST_F(E2EESendThroughBinary, ImageSentAndDecryptedByTheFriend) {
  connect();
  connectE2EE();
  // Width and height differ, so swapped values would show, and 320 does not fit into one byte, so
  // the high byte counts as well.
  const core::Bytes image = gif(320, 200);
  auto r = ok("sendE2EEImage", R"({"attemptId":"img-1","chatJid":")" + kFriendChat + R"(","data":")" + b64(image) +
                                   R"(","caption":"a picture"})");
  // Fatal, because the other result kinds checked in these tests carry no locator and at() below
  // would throw.
  ASSERT_EQ(r.at("kind"), "SENT_WITH_MEDIA") << json::serialize(r);
  EXPECT_EQ(r.at("attemptId"), "img-1");
  EXPECT_EQ(r.at("attachmentDelivered"), true);
  EXPECT_FALSE(r.contains("errorCode"));
  const auto& loc = r.at("locator").as_object();
  // The request names neither type nor size, so these values must have been read from the image
  // bytes.
  EXPECT_EQ(loc.at("mediaType"), "GIF");
  EXPECT_EQ(loc.at("width"), 320);
  EXPECT_EQ(loc.at("height"), 200);

  // The send's id is not in the result: the last send seen is the image.
  auto seen = sim_->Chat().SendsSeen();
  ASSERT_FALSE(seen.empty());
  Received got = received(seen.back().message_id);
  const auto& msg = got.message.payload().content().imagemessage();
  EXPECT_EQ(msg.caption().text(), "a picture");
  // The image field is one more serialized sub-protocol, nested inside the consumer message
  // decoded by received().
  auto t = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::ImageTransport>(msg.image());
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->ancillary().width(), 320u);
  EXPECT_EQ(t->ancillary().height(), 200u);
  const auto& tr = t->integral().transport();
  EXPECT_EQ(tr.ancillary().mimetype(), "image/gif");
  EXPECT_EQ(tr.ancillary().filelength(), image.size());
  // The locator is what the host keeps. Its key and hashes are the Base64 form of the raw bytes
  // the devices received, so both sides can fetch the same object.
  EXPECT_EQ(loc.at("directPath").as_string(), tr.integral().directpath());
  EXPECT_EQ(loc.at("mediaKey").as_string(), core::Base64Encode(tr.integral().mediakey()));
  EXPECT_EQ(loc.at("mediaSha256").as_string(), core::Base64Encode(tr.integral().filesha256()));
  EXPECT_EQ(loc.at("mediaEncSha256").as_string(), core::Base64Encode(tr.integral().fileencsha256()));
  EXPECT_EQ(fetchAndDecrypt(sim_->Chat(), tr, "WhatsApp Image Keys"), std::string(image.begin(), image.end()));

  // The host downloads it back with the locator, whole and bounded.
  const std::string pointer = R"("directPath":")" + std::string(loc.at("directPath").as_string()) +
                              R"(","mediaKey":")" + std::string(loc.at("mediaKey").as_string()) +
                              R"(","mediaSha256":")" + std::string(loc.at("mediaSha256").as_string()) +
                              R"(","mediaEncSha256":")" + std::string(loc.at("mediaEncSha256").as_string()) + "\"";
  auto whole = ok("downloadE2EEMedia", "{" + pointer + R"(,"mediaType":"image","mimeType":"image/gif"})");
  EXPECT_EQ(std::string(whole.at("data").as_string()), b64(image)) << json::serialize(whole);
  auto bounded = ok("downloadMediaBounded", R"({"maxBytes":5242880,"pointer":{"kind":"E2EE",)" + pointer + "}}");
  // The bounded download reports its outcome inside the data, so there are two flags: ok() checked
  // the response's, this one is the download's.
  EXPECT_EQ(bounded.at("ok"), true) << json::serialize(bounded);
  EXPECT_EQ(bounded.at("mimeClass"), "GIF");
  EXPECT_EQ(std::string(bounded.at("data").as_string()), b64(image));
}

TEST_F(E2EESendThroughBinary, VideoAudioDocumentAndSticker) {
  connect();
  connectE2EE();
  // One row per method. `info` is the string a device needs to decrypt that media kind, and `mime`
  // is the type it must read, which for an empty mimeType is the bridge's default.
  struct Case {
    const char* method;
    std::string params;
    pb::ConsumerApplication::Content::ContentCase content;
    const char* info;
    const char* mime;
  };
  // These eight bytes are no real picture or clip, so the dimensions expected below cannot have
  // been read from them. The zero byte shows that the data is not treated as a C string.
  const std::string data = b64(core::Bytes{'m', 'e', 'd', 'i', 'a', 0, 1, 2});
  // The object is left open; each case appends its own members and the closing brace.
  const std::string chat = R"({"chatJid":")" + kFriendChat + R"(","data":")" + data + "\"";
  const Case cases[] = {
      {"sendE2EEVideo", chat + R"(,"mimeType":"","duration":7,"caption":"clip"})",
       pb::ConsumerApplication::Content::kVideoMessage, "WhatsApp Video Keys", "video/mp4"},
      {"sendE2EEAudio", chat + R"(,"mimeType":"","ptt":false,"replyToId":"r-1"})",
       pb::ConsumerApplication::Content::kAudioMessage, "WhatsApp Audio Keys", "audio/ogg; codecs=opus"},
      {"sendE2EEDocument", chat + R"(,"filename":"notes.txt","mimeType":"text/plain"})",
       pb::ConsumerApplication::Content::kDocumentMessage, "WhatsApp Document Keys", "text/plain"},
      {"sendE2EESticker", chat + R"(,"mimeType":""})", pb::ConsumerApplication::Content::kStickerMessage,
       "WhatsApp Image Keys", "image/webp"},
  };
  for (const Case& c : cases) {
    auto r = ok(c.method, c.params);
    ASSERT_EQ(r.at("confirmed"), false) << c.method;  // acknowledged, never claimed
    Received got = received(std::string(r.at("messageId").as_string()));
    // Fatal, because the branches below read the message by the kind the case names.
    ASSERT_EQ(got.message.payload().content().content_case(), c.content) << c.method;
    const auto& content = got.message.payload().content();
    pb::WAMediaTransport::WAMediaTransport tr;
    if (c.content == pb::ConsumerApplication::Content::kVideoMessage) {
      auto v = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::VideoTransport>(content.videomessage().video());
      ASSERT_TRUE(v.ok());
      // The request gives a duration but no size: 7 is passed through, while 400 by 400 is filled
      // in by the bridge.
      EXPECT_EQ(v->ancillary().width(), 400u);
      EXPECT_EQ(v->ancillary().height(), 400u);
      EXPECT_EQ(v->ancillary().seconds(), 7u);
      EXPECT_EQ(content.videomessage().caption().text(), "clip");
      tr = v->integral().transport();
    } else if (c.content == pb::ConsumerApplication::Content::kAudioMessage) {
      auto a = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::AudioTransport>(content.audiomessage().audio());
      ASSERT_TRUE(a.ok());
      // Presence is checked apart from the value, since reading an unset field would give false as
      // well.
      EXPECT_TRUE(content.audiomessage().has_ptt());
      EXPECT_FALSE(content.audiomessage().ptt());
      EXPECT_EQ(got.envelope.metadata().quotedmessage().stanzaid(), "r-1");
      tr = a->integral().transport();
    } else if (c.content == pb::ConsumerApplication::Content::kDocumentMessage) {
      auto d = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::DocumentTransport>(
          content.documentmessage().document());
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(content.documentmessage().filename(), "notes.txt");
      tr = d->integral().transport();
    } else {
      auto s = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::StickerTransport>(
          content.stickermessage().sticker());
      ASSERT_TRUE(s.ok());
      // As with the video, the size is one the request did not give; for stickers it is 512 by
      // 512.
      EXPECT_EQ(s->ancillary().width(), 512u);
      EXPECT_EQ(s->ancillary().height(), 512u);
      tr = s->integral().transport();
    }
    EXPECT_EQ(tr.ancillary().mimetype(), c.mime) << c.method;
    // The explicit length keeps the bytes from the zero onwards; without it the literal would end
    // at "media".
    EXPECT_EQ(fetchAndDecrypt(sim_->Chat(), tr, c.info), std::string("media\0\1\2", 8)) << c.method;
  }
}

// The server withholds its acknowledgements: a text send is an unconfirmed
// success under its OTID, an image send's effect is unknown.
TEST_F(E2EESendThroughBinary, WithheldAcknowledgements) {
  connect();
  connectE2EE();
  // Switched on only after connectE2EE(), so that the login and the pre-key refill run with
  // acknowledgements.
  sim_->Chat().StallAcks(true);
  // The answer comes only after the bridge has given up waiting for the acknowledgement, so the 40
  // seconds that frame() allows must be longer than that wait.
  auto r = ok("sendE2EEMessage", textParams("are you there"));
  EXPECT_EQ(r.at("confirmed"), false) << json::serialize(r);
  const std::string id(r.at("messageId").as_string());
  EXPECT_GT(std::stoll(id), 1'700'000'000'000'000'000);
  auto img = ok("sendE2EEImage", R"({"attemptId":"img-2","chatJid":")" + kFriendChat + R"(","data":")" +
                                     b64(gif(2, 2)) + R"("})");
  // Comparing the whole text also shows that no locator is given for a send whose effect is
  // unknown.
  EXPECT_EQ(json::serialize(img),
            R"({"kind":"REMOTE_EFFECT_UNKNOWN","attemptId":"img-2","errorCode":"SEND_UNACKNOWLEDGED"})");
  sim_->Chat().StallAcks(false);
  // The channel still works, and the unconfirmed message did reach the
  // devices under the id the host was given.
  EXPECT_EQ(ok("sendE2EEMessage", textParams("again")).at("confirmed"), true);
  EXPECT_EQ(received(id).message.payload().content().messagetext().text(), "are you there");
  EXPECT_EQ(bridge_->Finish(), 0);
  EXPECT_THAT(bridge_->ErrText(),
              ::testing::HasSubstr("send response timed out (transmitted, unacknowledged) \xE2\x80\x94 unconfirmed"));
}

// The image handler's results before and without the E2EE channel.
TEST_F(E2EESendThroughBinary, ImageResultsWithoutTheChannel) {
  // Used by the three cases that must be refused for a reason other than their data.
  const std::string png =
      b64(core::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 5, 0, 0, 0, 5, 8, 6, 0, 0, 0});
  struct Case {
    // Run before the case's request. The cases share one bridge, so what it changes stays in force
    // for the cases after it.
    std::function<void()> before;
    std::string params;
    std::string want;
  };
  // The order counts: the first two run before newClient, the third connects, and the fourth runs
  // connected but still without the E2EE channel. Data that is not Base64 is answered with an
  // empty attemptId although the request gave "a1". The empty attemptId is reported as
  // INVALID_ATTEMPT rather than as an offline channel, so it is permanent and not worth a retry.
  const Case cases[] = {
      {nullptr, R"({"attemptId":"a1","chatJid":"1@msgr","data":"%%"})",
       R"({"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_MEDIA_REQUEST"})"},
      {nullptr, R"({"attemptId":"a2","chatJid":"1@msgr","data":")" + png + "\"}",
       R"({"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"a2","errorCode":"BRIDGE_OFFLINE"})"},
      {[&] { connect(); }, R"({"attemptId":"a3","chatJid":")" + kFriendChat + R"(","data":")" + png + "\"}",
       R"({"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"a3","errorCode":"E2EE_OFFLINE"})"},
      {nullptr, R"({"attemptId":"","chatJid":"1@msgr","data":")" + png + "\"}",
       R"({"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_ATTEMPT"})"},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    // ok() is right even for refusals: the image method reports them as a result kind inside a
    // successful response.
    EXPECT_EQ(json::serialize(ok("sendE2EEImage", c.params)), c.want) << c.params;
  }
  // Each kind above claims that nothing was sent; the server confirms it for messages and, below,
  // for uploads.
  EXPECT_TRUE(sim_->Chat().SendsSeen().empty());
  EXPECT_TRUE(sim_->Chat().UploadsSeen().empty());
  // The text send refuses as well.
  EXPECT_EQ(call("sendE2EEMessage", textParams("x")).at("error"), "BRIDGE_ERROR");
}

}  // namespace
}  // namespace corvane::host::testing
