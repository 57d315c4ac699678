// The E2EE registration end to end: the bridge binary registers a fresh
// device against the simulator, which checks every request; connectE2EE
// then logs in on the simulator's chat server, the device data the host is
// asked to keep carries the new JID, and a friend's message arrives.
#include <functional>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>

#include "core/base64.h"
#include "host/pipe_io.h"
#include "metasim/chat_content.h"
#include "metasim/commands.h"
#include "metasim/simulator.h"

namespace corvane::metasim {
namespace {

using namespace std::chrono_literals;

// Reads frames until `want` accepts one, answering every persistDeviceData
// request on the way (and keeping its device data).
std::optional<boost::json::object> awaitFrame(host::testing::ChildBridge& b, std::vector<boost::json::object>& persisted,
                                              const std::function<bool(const boost::json::object&)>& want) {
  // Bounds the wait: at most 1000 lines, each awaited for up to 30 seconds. A line that is not a
  // JSON object is skipped but still counts.
  for (int i = 0; i < 1000; ++i) {
    auto line = b.Next(30s);
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    // These requests are answered here and never reach `want`. The device data is JSON inside a
    // JSON string, hence the second parse; the answer repeats the request's id.
    if (o.contains("method") && o.at("method") == "persistDeviceData") {
      const auto& p = o.at("params").as_object();
      persisted.push_back(boost::json::parse(std::string(p.at("deviceData").as_string())).as_object());
      b.Send(R"({"id":)" + std::to_string(o.at("id").as_int64()) + R"(,"ok":true})");
      continue;
    }
    // A frame that `want` turns down is dropped for good, so a caller that cares about frames on
    // the way must note them inside `want`.
    if (want(o)) return o;
  }
  return std::nullopt;
}

// Returns the answer to request `id`. Events that come before it are lost, so a later awaitEvent
// will not find them.
std::optional<boost::json::object> awaitResponse(host::testing::ChildBridge& b, int64_t id,
                                                 std::vector<boost::json::object>& persisted) {
  return awaitFrame(b, persisted, [id](const boost::json::object& o) {
    return !o.contains("event") && o.contains("id") && o.at("id") == id;
  });
}

// The data of the next event of `type`.
std::optional<boost::json::value> awaitEvent(host::testing::ChildBridge& b, std::string_view type,
                                             std::vector<boost::json::object>& persisted) {
  auto o = awaitFrame(b, persisted, [type](const boost::json::object& f) {
    return f.contains("event") && f.at("event").as_object().at("type").as_string() == type;
  });
  if (!o) return std::nullopt;
  return o->at("event").as_object().at("data");
}

// Checks the same registration from three sides: the device data sent to the host, the bridge's
// own state and log, and the simulator's device list.
TEST(RegistrationEndToEndTest, AFreshDeviceRegistersThroughTheBinary) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  std::string params = (*sim)->NewClientParams();
  // Replaces the memory-only setting with device data mode, in which the bridge hands its device
  // data to the host through persistDeviceData. The find must succeed, as replace at npos throws.
  const std::string memory = R"("e2eeMemoryOnly":true)";
  ASSERT_NE(params.find(memory), std::string::npos);
  params.replace(params.find(memory), memory.size(), R"("deviceDataMode":true)");

  host::testing::ChildBridge b(CORVANE_BUILD_DIR "/corvane-bridge");
  ASSERT_TRUE(b.Started());
  std::vector<boost::json::object> persisted;
  b.Send(R"({"id":1,"method":"newClient","params":)" + params + "}");
  auto created = awaitResponse(b, 1, persisted);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("ok"), true) << boost::json::serialize(*created);
  b.Send(R"({"id":2,"method":"connect","params":{}})");
  auto connected = awaitResponse(b, 2, persisted);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->at("ok"), true) << boost::json::serialize(*connected);
  // Connecting the web side must not yield a registration: no device data so far has a JID. The
  // count taken next lets the later check single out the commit made by connectE2EE.
  for (const auto& d : persisted) EXPECT_FALSE(d.contains("jid_user"));
  const size_t before = persisted.size();

  b.Send(R"({"id":3,"method":"connectE2EE","params":{}})");
  bool connected_event = false;
  // Waits for answer 3 and notes the connected event on the way, because awaitFrame drops it once
  // it has been turned down.
  auto answer = awaitFrame(b, persisted, [&](const boost::json::object& o) {
    if (o.contains("event") && o.at("event").as_object().at("type").as_string() == "e2eeConnected")
      connected_event = true;
    return !o.contains("event") && o.contains("id") && o.at("id") == 3;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("ok"), true) << boost::json::serialize(*answer);
  // The connected event may come before the answer.
  ASSERT_TRUE(connected_event || awaitEvent(b, "e2eeConnected", persisted));
  // The device was committed once, carrying its new JID.
  ASSERT_EQ(persisted.size(), before + 1);
  const auto& data = persisted.back();
  ASSERT_TRUE(data.contains("jid_user")) << boost::json::serialize(data);
  // The user part is stored as a string and the device part as a number; device 1 is also the
  // number the simulator reports below.
  EXPECT_EQ(std::string(data.at("jid_user").as_string()), std::to_string(kAccountID));
  EXPECT_EQ(data.at("jid_device"), 1);

  b.Send(R"({"id":4,"method":"isConnected","params":{}})");
  auto state = awaitResponse(b, 4, persisted);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("data").at("e2eeConnected"), true) << boost::json::serialize(*state);

  // The command's answer says just that the message is queued; the event read next shows that it
  // was delivered and decrypted.
  auto sent = RunCommand(**sim, "e2ee text hello over e2ee");
  ASSERT_FALSE(sent.empty());
  ASSERT_THAT(sent[0], ::testing::StartsWith("queued ")) << sent[0];
  auto message = awaitEvent(b, "e2eeMessage", persisted);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("text"), "hello over e2ee") << boost::json::serialize(*message);
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_THAT(b.ErrText(), ::testing::HasSubstr("ICDC registration successful"));
  EXPECT_THAT(b.ErrText(), ::testing::HasSubstr("ConnectE2EE: succeeded"));
  EXPECT_THAT(b.ErrText(), ::testing::Not(::testing::HasSubstr("metasim-cat")));

  EXPECT_THAT((*sim)->Reg().Violations(), ::testing::IsEmpty());
  // One device with one key at sequence 1: the simulator's list agrees with the JID in the device
  // data and shows a single registration.
  ASSERT_EQ((*sim)->Reg().Devices().size(), 1u);
  EXPECT_EQ((*sim)->Reg().Devices()[0].number, 1);
  EXPECT_EQ((*sim)->Reg().List(kAccountID).keys.size(), 1u);
  EXPECT_EQ((*sim)->Reg().List(kAccountID).seq, 1);
  EXPECT_EQ(RunCommand(**sim, "icdc devices"), (std::vector<std::string>{fmt::format(
                                                   "device {}:1 uuid {}", kAccountID, (*sim)->Reg().Devices()[0].uuid)}));
}

// Device data kept by the host: a dropped connection, then the server
// refusing the registration. The host answers every persistDeviceData at
// once (a host that does not answer in time poisons the store, and then
// nothing more is acknowledged), so every wait here reads the bridge.
TEST(E2EEEndToEndTest, AReconnectDeliversTheQueueOnceAndA415ForgetsTheRegistration) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  std::string params = (*sim)->NewClientParams();
  const std::string memory = R"("e2eeMemoryOnly":true)";
  params.replace(params.find(memory), memory.size(), R"("deviceDataMode":true)");
  host::testing::ChildBridge b(CORVANE_BUILD_DIR "/corvane-bridge");
  ASSERT_TRUE(b.Started());
  std::vector<boost::json::object> persisted;
  b.Send(R"({"id":1,"method":"newClient","params":)" + params + "}");
  ASSERT_TRUE(awaitResponse(b, 1, persisted));
  b.Send(R"({"id":2,"method":"connect","params":{}})");
  ASSERT_TRUE(awaitResponse(b, 2, persisted));
  b.Send(R"({"id":3,"method":"connectE2EE","params":{}})");
  // The event may precede the answer. If it was counted here, waiting again would take the event
  // of a later connection or run out, so the extra wait happens just for a count of 0.
  int connected = 0;
  auto answer = awaitFrame(b, persisted, [&](const boost::json::object& o) {
    if (o.contains("event") && o.at("event").at("type") == "e2eeConnected") ++connected;
    return !o.contains("event") && o.contains("id") && o.at("id") == 3;
  });
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->at("ok"), true) << boost::json::serialize(*answer);
  if (connected == 0) ASSERT_TRUE(awaitEvent(b, "e2eeConnected", persisted));

  // The connection drops; a message sent meanwhile waits in the device's
  // queue (or arrives live after the reconnection) and is emitted once.
  RunCommand(**sim, "e2ee drop");
  RunCommand(**sim, "e2ee text while away");
  // This wait discards other frames, so the test depends on the bridge emitting "while away" after
  // the connected event. "after" is sent once the new connection is up.
  ASSERT_TRUE(awaitEvent(b, "e2eeConnected", persisted));
  RunCommand(**sim, "e2ee text after");
  std::vector<std::string> texts;
  // "after" is the end mark: the texts up to it are gathered, so a second "while away" before it
  // would make the list differ.
  ASSERT_TRUE(awaitFrame(b, persisted, [&](const boost::json::object& o) {
    if (!o.contains("event")) return false;
    const auto& e = o.at("event").as_object();
    if (e.at("type").as_string() != "e2eeMessage") return false;
    texts.emplace_back(e.at("data").at("text").as_string());
    return texts.back() == "after";
  })) << ::testing::PrintToString(texts) << ::testing::PrintToString(RunCommand(**sim, "e2ee status"));
  EXPECT_EQ(texts, (std::vector<std::string>{"while away", "after"}));

  // The next login is refused with 415: the device data the host keeps
  // forgets the registration.
  RunCommand(**sim, "e2ee refuse 415");
  // The refusal is set before the drop, so that the login made on reconnecting already meets it.
  RunCommand(**sim, "e2ee drop");
  bool forgotten = false;
  // awaitFrame keeps persistDeviceData away from its predicate, so this loop reads the frames
  // itself. It answers each request before looking at the data and stops at the first one without
  // jid_user; earlier ones may still carry it.
  for (int i = 0; i < 1000 && !forgotten; ++i) {
    auto line = b.Next(30s);
    if (!line) break;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("method")) continue;
    const auto& o = v.as_object();
    const auto data = boost::json::parse(std::string(o.at("params").at("deviceData").as_string())).as_object();
    b.Send(R"({"id":)" + std::to_string(o.at("id").as_int64()) + R"(,"ok":true})");
    forgotten = !data.contains("jid_user");
  }
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_THAT(b.ErrText(), ::testing::HasSubstr("e2ee device registration rejected; it will register again on the next start"));
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// A friend's encrypted image reaches the host as a media pointer; both
// E2EE downloads fetch it from the simulator's media host and give back the
// very bytes the friend encrypted.
TEST(E2EEEndToEndTest, AFriendsImageDownloadsThroughBothMethods) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  host::testing::ChildBridge b(CORVANE_BUILD_DIR "/corvane-bridge");
  ASSERT_TRUE(b.Started());
  std::vector<boost::json::object> persisted;
  // The parameters stay in memory-only mode here; the list of persisted data is passed along
  // because the helpers take it.
  b.Send(R"({"id":1,"method":"newClient","params":)" + (*sim)->NewClientParams() + "}");
  ASSERT_TRUE(awaitResponse(b, 1, persisted));
  b.Send(R"({"id":2,"method":"connect","params":{}})");
  ASSERT_TRUE(awaitResponse(b, 2, persisted));
  b.Send(R"({"id":3,"method":"connectE2EE","params":{}})");
  auto connected = awaitResponse(b, 3, persisted);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->at("ok"), true) << boost::json::serialize(*connected);

  const auto lines = RunCommand(**sim, "e2ee image 3000 holiday");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The second line reads "media /e2ee/m/" followed by the object's name. The prefix has 14
  // characters, so the name is the 32 characters from position 14.
  const std::string object = lines[1].substr(std::string_view("media /e2ee/m/").size(), 32);
  auto message = awaitEvent(b, "e2eeMessage", persisted);
  ASSERT_TRUE(message);
  const auto& att = message->at("attachments").as_array().at(0).as_object();
  ASSERT_EQ(att.at("directPath").as_string(), "/e2ee/m/" + object);

  // What the friend encrypted, by the simulator's own decryption.
  EncryptedMedia stored;
  stored.file = *(*sim)->Chat().Media(object);
  auto hash = [&](const char* name) {
    auto b = core::Base64Decode(att.at(name).as_string()).value();
    return std::string(b.begin(), b.end());
  };
  stored.media_key = hash("mediaKey");
  stored.file_sha256 = hash("mediaSha256");
  stored.file_enc_sha256 = hash("mediaEncSha256");
  // The label picks the keys for images and has to match the kind of media that was sent.
  auto plain = DecryptMedia(stored, "WhatsApp Image Keys");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_EQ(plain->size(), 3000u);

  // Holds the four fields without braces, so that one text fits both requests: directly in params
  // for the full download and inside `pointer` for the bounded one. serialize adds the quotes and
  // escapes.
  const std::string pointer = fmt::format(
      R"("directPath":{},"mediaKey":{},"mediaSha256":{},"mediaEncSha256":{})", boost::json::serialize(att.at("directPath")),
      boost::json::serialize(att.at("mediaKey")), boost::json::serialize(att.at("mediaSha256")),
      boost::json::serialize(att.at("mediaEncSha256")));
  b.Send(R"({"id":4,"method":"downloadE2EEMedia","params":{)" + pointer +
         R"(,"mediaType":"image","mimeType":"image/jpeg","fileSize":3000}})");
  auto full = awaitResponse(b, 4, persisted);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->at("ok"), true) << boost::json::serialize(*full);
  const auto& data = full->at("data").as_object();
  EXPECT_EQ(data.at("mimeType"), "image/jpeg");
  EXPECT_EQ(data.at("fileSize"), 3000);
  auto bytes = core::Base64Decode(data.at("data").as_string());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *plain);

  // The same object is declared image/png this time, and the class returned is PNG. maxBytes is 5
  // MiB, far above 3000, so the limit plays no part.
  b.Send(R"({"id":5,"method":"downloadMediaBounded","params":{"maxBytes":5242880,"pointer":{"kind":"E2EE",)" +
         pointer + R"(,"mimeType":"image/png","fileSize":3000}}})");
  auto bounded = awaitResponse(b, 5, persisted);
  ASSERT_TRUE(bounded);
  ASSERT_EQ(bounded->at("ok"), true) << boost::json::serialize(*bounded);
  const auto& r = bounded->at("data").as_object();
  // There are two flags: the outer ok is for the call, this one for the download itself.
  EXPECT_EQ(r.at("ok"), true) << boost::json::serialize(r);
  EXPECT_EQ(r.at("mimeClass"), "PNG");
  EXPECT_EQ(r.at("declaredBytes"), 3000);
  EXPECT_EQ(r.at("observedBytes"), 3000);
  auto preview = core::Base64Decode(r.at("data").as_string());
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(*preview, *bytes);

  // A corrupted object on the server: the full download fails, the preview
  // is a transport failure; nothing of it reaches the host.
  std::string bad = stored.file;
  // One flipped bit leaves the length as it was, so an integrity check has to catch it; a size
  // check would not.
  bad[100] ^= 1;
  ASSERT_TRUE((*sim)->Chat().ReplaceMedia(object, bad));
  b.Send(R"({"id":6,"method":"downloadE2EEMedia","params":{)" + pointer + R"(,"mediaType":"image"}})");
  auto refused = awaitResponse(b, 6, persisted);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("ok"), false);
  EXPECT_EQ(refused->at("error"), "BRIDGE_ERROR") << boost::json::serialize(*refused);
  b.Send(R"({"id":7,"method":"downloadMediaBounded","params":{"maxBytes":5242880,"pointer":{"kind":"E2EE",)" +
         pointer + R"(,"mimeType":"image/png"}}})");
  auto transport = awaitResponse(b, 7, persisted);
  ASSERT_TRUE(transport);
  // The whole text is compared, which also shows that there is no data field. declaredBytes is
  // null because this pointer has no fileSize, and observedBytes stays 0 for the rejected object.
  EXPECT_EQ(boost::json::serialize(transport->at("data")),
            R"({"ok":false,"code":"TRANSPORT","declaredBytes":null,"observedBytes":0})");
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_THAT((*sim)->Violations(), ::testing::IsEmpty());
}

// Queues faults without a client, so what is checked is the wording of the answers. The faults are
// armed for a next request that does not come in this test.
TEST(RegistrationCommandTest, FaultsAreQueuedByCommand) {
  auto sim = Simulator::Start();
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  EXPECT_EQ(RunCommand(**sim, "icdc fail register 500"),
            (std::vector<std::string>{"the next register answer has status 500"}));
  EXPECT_EQ(RunCommand(**sim, "icdc malformed fetch"), (std::vector<std::string>{"the next fetch answer is malformed"}));
  EXPECT_EQ(RunCommand(**sim, "icdc inner 403"),
            (std::vector<std::string>{"the next register answer has inner status 403"}));
  EXPECT_EQ(RunCommand(**sim, "cat empty"), (std::vector<std::string>{"the next CAT answer has no CAT"}));
  EXPECT_EQ(RunCommand(**sim, "icdc devices"), (std::vector<std::string>{"no devices registered"}));
  EXPECT_THAT(RunCommand(**sim, "icdc fail nowhere 500")[0], ::testing::StartsWith("error: usage: icdc"));
}

// Tests the decoders and encoders directly, without a simulator. The parsers return no value on
// bad input and take `why` for the reason.
TEST(RegistrationDecoderTest, FormsBase64AndWire) {
  std::string why;
  // %2B becomes a plus sign while a bare plus becomes a space, so a=1%2B2 gives 1+2 and b=x+y
  // gives x y. Pairs keep their order.
  auto f = ParseFormBody("a=1%2B2&b=x+y", why);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<std::pair<std::string, std::string>>{{"a", "1+2"}, {"b", "x y"}}));
  EXPECT_FALSE(ParseFormBody("a=%4", why));
  EXPECT_FALSE(ParseFormBody("a=%zz", why));
  EXPECT_FALSE(ParseFormBody("novalue", why));
  EXPECT_EQ(FormEscape("a+b=c/ d"), "a%2Bb%3Dc%2F+d");

  // A, g, M and E stand for 0, 32, 12 and 4; their 24 bits split into the bytes 2, 3 and 4.
  EXPECT_EQ(DecodeStdBase64("AgME"), std::string("\x02\x03\x04", 3));
  EXPECT_FALSE(DecodeStdBase64("AgM"));    // unpadded
  EXPECT_FALSE(DecodeStdBase64("BR=="));   // non-zero unused bits
  EXPECT_FALSE(DecodeStdBase64("A-_="));   // URL-safe alphabet
  // The 16 bits of fb ff split into 62, 63 and 60, the last filled up with two zero bits, which
  // are -, _ and 8. No padding characters follow.
  EXPECT_EQ(EncodeURLBase64(std::string("\xfb\xff", 2)), "-_8");

  // seq 7, timestamp 1, one device of 2 bytes, index 0.
  auto l = ParseWireIdentityList(std::string("\x08\x07\x10\x01\x1a\x02\xaa\xbb\x20\x00", 10), why);
  // A protobuf tag is the field number times 8 plus the wire type: 08 is field 1 as varint, 1a is
  // field 3 as bytes. The explicit length of 10 keeps the final zero byte, which a C string would
  // lose.
  ASSERT_TRUE(l) << why;
  EXPECT_EQ(l->seq, 7);
  EXPECT_EQ(l->timestamp, 1);
  EXPECT_EQ(l->devices, (std::vector<std::string>{"\xaa\xbb"}));
  EXPECT_EQ(l->signing_index, 0);
  EXPECT_FALSE(ParseWireIdentityList(std::string("\x28\x01", 2), why));       // unknown field 5
  EXPECT_FALSE(ParseWireIdentityList(std::string("\x1a\x05\xaa", 3), why));   // truncated bytes
  EXPECT_FALSE(ParseWireIdentityList(std::string("\x0a\x00", 2), why));       // seq as bytes
  EXPECT_FALSE(ParseWireSignedList(std::string("\x08\x01", 2), why));         // details as varint
  // The hash does not depend on the order of the identities: both calls have the same two in
  // opposite order.
  EXPECT_EQ(IdentitiesHash({std::string(32, '\x02'), std::string(32, '\x01')}),
            IdentitiesHash({std::string(32, '\x01'), std::string(32, '\x02')}));
  EXPECT_EQ(IdentitiesHash({}).size(), 10u);
}

}  // namespace
}  // namespace corvane::metasim
