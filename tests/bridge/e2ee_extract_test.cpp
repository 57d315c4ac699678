// Decrypted Messenger messages to host records: every content kind, the
// media transports, mentions, replies and link cards, built as the peer
// encodes them.
#include "bridge/e2ee_extract.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json_record.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/proto/wa_media_transport.pb.h"

namespace corvane::bridge::testing {
namespace {

namespace mt = pb::WAMediaTransport;
using CA = pb::ConsumerApplication;
using XMA = pb::WAArmadilloXMA::ExtendedContentMessage;

// Builds a JID whose third and second members are zero; with the "msgr" server it appears in
// records as, for example, 456@msgr.
e2ee::JID jid(std::string user) { return e2ee::JID{std::move(user), 0, 0, "msgr"}; }

// Gives each payload the same chat, sender, ID and time. head() spells out those values in JSON,
// so a change here has to be made there too. The envelope stays empty, which is why no table case
// expects a replyTo.
MessengerMessage messageOf(e2ee::client::ApplicationMessage app) {
  MessengerMessage m;
  m.info.chat = jid("456");
  m.info.sender = jid("123");
  m.info.senderDevice = e2ee::JID{"123", 0, 2, "msgr"};
  m.info.id = "mid.1";
  // The last three digits are nonzero on purpose of the comparison: a conversion that went through
  // whole seconds would turn 123 into 000 and no longer match head().
  m.info.timestampMs = 1700000000123;
  m.application = std::move(app);
  return m;
}

// The mutable calls create payload and content before the callback runs, so content is present
// even when the callback sets nothing. The message is copied into the result afterwards, so all
// content has to be set inside the callback.
MessengerMessage consumerMessage(const std::function<void(CA::Content&)>& fill) {
  CA ca;
  fill(*ca.mutable_payload()->mutable_content());
  return messageOf(ca);
}

// Same scheme for the second application kind: payload and content exist before the callback fills
// them, so an untouched content still differs from a bare Armadillo with no payload.
MessengerMessage armadilloMessage(const std::function<void(pb::Armadillo::Content&)>& fill) {
  pb::Armadillo a;
  fill(*a.mutable_payload()->mutable_content());
  return messageOf(a);
}

// Packs a media transport into the versioned wrapper the content messages carry. Version 1 is the
// one whose fields show up in the expected records; other values serve the cases where they must
// not. An encoding error is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value, and an empty wrapper lets the table go on.
pb::WACommon::SubProtocol sub(const google::protobuf::MessageLite& m, int32_t version = 1) {
  auto sp = e2ee::proto::EncodeSubProtocol(m, version);
  EXPECT_TRUE(sp.ok());
  return sp.ok() ? *sp : pb::WACommon::SubProtocol();
}

// A transport integral with every member of the media pointer.
void fillIntegral(mt::TransportIntegral& in) {
  // Two levels are nested here: the inner integral holds hashes, key and path, the inner ancillary
  // holds size and MIME type. kPointer and kKeys repeat these values as JSON, so the three must
  // stay in step.
  auto* t = in.mutable_transport();
  t->mutable_integral()->set_filesha256("sha");
  t->mutable_integral()->set_mediakey("key");
  t->mutable_integral()->set_fileencsha256("enc");
  t->mutable_integral()->set_directpath("/v/t62/abc");
  t->mutable_ancillary()->set_filelength(2048);
  t->mutable_ancillary()->set_mimetype("image/jpeg");
}

// The pointer is split in two because width, height and duration are written between fileSize and
// mediaKey. This half ends in a comma, so another member has to follow it directly.
constexpr std::string_view kPointer =
    R"("mimeType":"image/jpeg","fileSize":2048,)";
// Binary members are expected in base64: the bytes "key" become a2V5, "sha" becomes c2hh and "enc"
// becomes ZW5j. The path stays plain text. There is no trailing comma, as this half closes the
// attachment.
constexpr std::string_view kKeys =
    R"("mediaKey":"a2V5","mediaSha256":"c2hh","mediaEncSha256":"ZW5j","directPath":"/v/t62/abc")";

// A dropped message becomes the word none, which cannot be confused with a record because a record
// starts with a brace.
std::string json(const std::optional<E2EEMessage>& m) { return m ? core::ToJson(*m) : std::string("none"); }

// The text argument must already be quoted JSON. The object is left open, so each caller adds
// either a closing brace or further members first. Records are compared as strings, which makes
// member order count: attachments come before mentions, and both come after timestampMs.
std::string head(std::string_view text) {
  return std::string(R"({"id":"mid.1","threadId":456,"chatJid":"456@msgr","senderJid":"123@msgr","senderId":123,"text":)") +
         std::string(text) + R"(,"timestampMs":1700000000123)";
}

// Since want is the complete record, a case fails on an unexpected extra member just as it does on
// a missing one.
struct Case {
  std::string name;
  MessengerMessage msg;
  std::string want;  // the whole E2EEMessage JSON, or "none"
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"plain text", consumerMessage([](CA::Content& c) { c.mutable_messagetext()->set_text("hello"); }),
                 head(R"("hello")") + "}"});
  // Offsets count from the start of the text to the at sign: in "hi @100@msgr" it stands at 3, and
  // "@100@msgr" is 9 long.
  out.push_back({"mentions", consumerMessage([](CA::Content& c) {
                   auto* t = c.mutable_messagetext();
                   t->set_text("hi @100@msgr");
                   t->add_mentionedjid("100@msgr");
                   // This entry and the next two have no usable user number: one is not numeric,
                   // one is empty and one is zero. They leave no trace in the expected list, while
                   // the valid entries around them keep their order.
                   t->add_mentionedjid("abc@msgr");
                   t->add_mentionedjid("@msgr");
                   t->add_mentionedjid("0@msgr");
                   // A valid user who does not occur in the text is kept with offset -1. The
                   // length is still that of "@200@msgr", 9.
                   t->add_mentionedjid("200@msgr");
                 }),
                 head(R"("hi @100@msgr")") +
                     R"(,"mentions":[{"userId":100,"offset":3,"length":9,"type":"user"},)"
                     R"({"userId":200,"offset":-1,"length":9,"type":"user"}]})"});
  // The text shows a display name, but the search is for the JID form "@100@msgr", so the mention
  // survives without a position.
  out.push_back({"mention not in text", consumerMessage([](CA::Content& c) {
                   c.mutable_messagetext()->set_text("hi @Anna");
                   c.mutable_messagetext()->add_mentionedjid("100@msgr");
                 }),
                 head(R"("hi @Anna")") + R"(,"mentions":[{"userId":100,"offset":-1,"length":9,"type":"user"}]})"});
  // The caption supplies both the message text and the mentions. In "look @7@msgr" the at sign is
  // at 5 and the mention is 7 long.
  out.push_back({"image with caption", consumerMessage([](CA::Content& c) {
                   mt::ImageTransport t;
                   fillIntegral(*t.mutable_integral());
                   t.mutable_ancillary()->set_width(640);
                   t.mutable_ancillary()->set_height(480);
                   *c.mutable_imagemessage()->mutable_image() = sub(t);
                   c.mutable_imagemessage()->mutable_caption()->set_text("look @7@msgr");
                   c.mutable_imagemessage()->mutable_caption()->add_mentionedjid("7@msgr");
                 }),
                 head(R"("look @7@msgr")") + R"(,"attachments":[{"type":"image",)" + std::string(kPointer) +
                     R"("width":640,"height":480,)" + std::string(kKeys) +
                     R"(}],"mentions":[{"userId":7,"offset":5,"length":7,"type":"user"}]})"});
  // Both the transport and the caption are present but empty. Unset sizes, keys and dimensions are
  // left out of the attachment instead of being written as zeros, and the text is an empty string.
  out.push_back({"image caption without text", consumerMessage([](CA::Content& c) {
                   mt::ImageTransport t;
                   *c.mutable_imagemessage()->mutable_image() = sub(t);
                   c.mutable_imagemessage()->mutable_caption();
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"image"}]})"});
  // The payload is well formed and full, yet version 2 keeps all of it out of the record. The type
  // remains because it follows from the kind of message, not from the transport.
  out.push_back({"image of another transport version", consumerMessage([](CA::Content& c) {
                   mt::ImageTransport t;
                   fillIntegral(*t.mutable_integral());
                   t.mutable_ancillary()->set_width(640);
                   *c.mutable_imagemessage()->mutable_image() = sub(t, 2);
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"image"}]})"});
  out.push_back({"image payload that does not parse", consumerMessage([](CA::Content& c) {
                   auto* sp = c.mutable_imagemessage()->mutable_image();
                   // Version 1 is set so that the payload is not turned away for its version. Each
                   // 0xFF byte announces another byte of a varint, so the input ends in the middle
                   // of the first tag and protobuf refuses it.
                   sp->set_version(1);
                   sp->set_payload("\xff\xff\xff");
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"image"}]})"});
  // Video adds a duration, taken from the ancillary seconds and written after the height.
  out.push_back({"video", consumerMessage([](CA::Content& c) {
                   mt::VideoTransport t;
                   fillIntegral(*t.mutable_integral());
                   t.mutable_ancillary()->set_width(1280);
                   t.mutable_ancillary()->set_height(720);
                   t.mutable_ancillary()->set_seconds(42);
                   *c.mutable_videomessage()->mutable_video() = sub(t);
                   c.mutable_videomessage()->mutable_caption()->set_text("clip");
                 }),
                 head(R"("clip")") + R"(,"attachments":[{"type":"video",)" + std::string(kPointer) +
                     R"("width":1280,"height":720,"duration":42,)" + std::string(kKeys) + "}]}"});
  out.push_back({"voice note", consumerMessage([](CA::Content& c) {
                   mt::AudioTransport t;
                   fillIntegral(*t.mutable_integral());
                   t.mutable_ancillary()->set_seconds(9);
                   *c.mutable_audiomessage()->mutable_audio() = sub(t);
                   // This flag alone turns the type from "audio" into "voice"; the next case
                   // leaves it unset and expects "audio".
                   c.mutable_audiomessage()->set_ptt(true);
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"voice",)" + std::string(kPointer) + R"("duration":9,)" +
                     std::string(kKeys) + "}]}"});
  // The ancillary part is missing at both levels, so duration, size and MIME type are omitted
  // while the path that is there still comes through.
  out.push_back({"audio without ancillary part", consumerMessage([](CA::Content& c) {
                   mt::AudioTransport t;
                   t.mutable_integral()->mutable_transport()->mutable_integral()->set_directpath("/a");
                   *c.mutable_audiomessage()->mutable_audio() = sub(t);
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"audio","directPath":"/a"}]})"});
  // The file name comes from the document message rather than its transport and is written ahead
  // of the pointer. Documents have no dimensions, so kPointer and kKeys join directly.
  out.push_back({"document", consumerMessage([](CA::Content& c) {
                   mt::DocumentTransport t;
                   fillIntegral(*t.mutable_integral());
                   *c.mutable_documentmessage()->mutable_document() = sub(t);
                   c.mutable_documentmessage()->set_filename("report.pdf");
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"file","fileName":"report.pdf",)" + std::string(kPointer) +
                     std::string(kKeys) + "}]}"});
  // No transport is set at all. The attachment is still produced, with the type and the name that
  // do not depend on it.
  out.push_back({"document whose transport is missing keeps its name", consumerMessage([](CA::Content& c) {
                   c.mutable_documentmessage()->set_filename("a.txt");
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"file","fileName":"a.txt"}]})"});
  out.push_back({"sticker", consumerMessage([](CA::Content& c) {
                   mt::StickerTransport t;
                   fillIntegral(*t.mutable_integral());
                   t.mutable_ancillary()->set_width(512);
                   t.mutable_ancillary()->set_height(256);
                   *c.mutable_stickermessage()->mutable_sticker() = sub(t);
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"sticker",)" + std::string(kPointer) +
                     R"("width":512,"height":256,)" + std::string(kKeys) + "}]}"});
  out.push_back({"location", consumerMessage([](CA::Content& c) {
                   auto* l = c.mutable_locationmessage();
                   // 52.5 and -13.25 are exact in binary floating point, so the expected JSON
                   // needs no rounding. The address is reported as fileName.
                   l->mutable_location()->set_degreeslatitude(52.5);
                   l->mutable_location()->set_degreeslongitude(-13.25);
                   l->set_address("Alexanderplatz");
                 }),
                 head(R"("")") +
                     R"(,"attachments":[{"type":"location","fileName":"Alexanderplatz","latitude":52.5,"longitude":-13.25}]})"});
  // JSON has no notation for NaN or infinity, so writing them would make the record unparsable.
  // Each coordinate is omitted and the attachment stays.
  out.push_back({"location with a non-finite coordinate", consumerMessage([](CA::Content& c) {
                   auto* l = c.mutable_locationmessage();
                   l->mutable_location()->set_degreeslatitude(std::numeric_limits<double>::quiet_NaN());
                   l->mutable_location()->set_degreeslongitude(std::numeric_limits<double>::infinity());
                 }),
                 head(R"("")") + R"(,"attachments":[{"type":"location"}]})"});
  // With both link fields set, the canonical URL wins over the matched text for url. The title
  // becomes fileName, and the mention is found at offset 4 of "see @9@msgr".
  out.push_back({"extended text with link and thumbnail", consumerMessage([](CA::Content& c) {
                   auto* e = c.mutable_extendedtextmessage();
                   e->mutable_text()->set_text("see @9@msgr");
                   e->mutable_text()->add_mentionedjid("9@msgr");
                   e->set_matchedtext("example.com");
                   e->set_canonicalurl("https://example.com/");
                   e->set_title("Example");
                   e->set_description("An example");
                   mt::ImageTransport thumb;
                   thumb.mutable_ancillary()->set_width(100);
                   thumb.mutable_ancillary()->set_height(50);
                   // The thumbnail has a full media pointer, yet only its width and height are
                   // expected: its keys and path must not appear as if the link itself were
                   // downloadable media.
                   fillIntegral(*thumb.mutable_integral());
                   *e->mutable_thumbnail() = sub(thumb);
                 }),
                 head(R"("see @9@msgr")") +
                     R"(,"attachments":[{"type":"link","url":"https://example.com/","fileName":"Example","width":100,"height":50,"description":"An example"}],)"
                     R"("mentions":[{"userId":9,"offset":4,"length":7,"type":"user"}]})"});
  // Without a text the matched text stands in for it, and without a canonical URL it also serves
  // as the link address.
  out.push_back({"extended text falls back to the matched text", consumerMessage([](CA::Content& c) {
                   c.mutable_extendedtextmessage()->set_matchedtext("example.com");
                 }),
                 head(R"("example.com")") + R"(,"attachments":[{"type":"link","url":"example.com"}]})"});
  // With neither text nor matched text, the canonical URL fills both places. The thumbnail is
  // empty and of another version, and the link is reported without dimensions.
  out.push_back({"extended text falls back to the canonical URL", consumerMessage([](CA::Content& c) {
                   c.mutable_extendedtextmessage()->set_canonicalurl("https://a.example/");
                   *c.mutable_extendedtextmessage()->mutable_thumbnail() = sub(mt::ImageTransport(), 3);
                 }),
                 head(R"("https://a.example/")") + R"(,"attachments":[{"type":"link","url":"https://a.example/"}]})"});
  // A title alone does not make a link. The attachment needs a matched text or a canonical URL, so
  // the title is not reported.
  out.push_back({"extended text without a link", consumerMessage([](CA::Content& c) {
                   c.mutable_extendedtextmessage()->mutable_text()->set_text("just text");
                   c.mutable_extendedtextmessage()->set_title("ignored");
                 }),
                 head(R"("just text")") + "}"});
  // The target type decides here, before the message text is considered: although "sharing" is
  // set, no record results. This is the one case in the table that expects none.
  out.push_back({"live location sharing is dropped", armadilloMessage([](pb::Armadillo::Content& c) {
                   auto* x = c.mutable_extendedcontentmessage();
                   x->set_targettype(XMA::MSG_LOCATION_SHARING_V2);
                   x->set_messagetext("sharing");
                 }),
                 "none"});
  out.push_back({"link card through the link shim", armadilloMessage([](pb::Armadillo::Content& c) {
                   auto* x = c.mutable_extendedcontentmessage();
                   x->add_ctas()->set_nativeurl("fb://native");
                   // The shim's u parameter is extracted and percent-decoded, so %3A%2F%2F becomes
                   // :// and %3Fb%3D1 becomes ?b=1. The h parameter belongs to the shim and
                   // disappears.
                   x->add_ctas()->set_actionurl("https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1&h=x");
                   x->set_subtitletext("sub");
                   // No title text is set, so the header title becomes fileName. The subtitle goes
                   // to description and the overlay title to sourceText.
                   x->set_headertitle("Header");
                   x->set_overlaytitle("example.org");
                 }),
                 // The text takes the first call-to-action with any URL; the
                 // attachment prefers an action URL.
                 head(R"("fb://native")") +
                     R"(,"attachments":[{"type":"link","url":"https://example.org/a?b=1","fileName":"Header","description":"sub","sourceText":"example.org"}]})"});
  // The first call-to-action has a label but no URL and is passed over. The title is set but
  // empty, which counts as missing: the text falls through to the unwrapped URL and no fileName is
  // written.
  out.push_back({"link card text from the shim", armadilloMessage([](pb::Armadillo::Content& c) {
                   auto* x = c.mutable_extendedcontentmessage();
                   x->add_ctas()->set_buttontext("open");
                   x->add_ctas()->set_actionurl("https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.org%2F");
                   x->set_titletext("");
                 }),
                 head(R"("https://example.org/")") + R"(,"attachments":[{"type":"link","url":"https://example.org/"}]})"});
  // Shows the precedence when everything is set: message text before title for the text, title
  // before header title for fileName. The native URL is used because there is no action URL.
  out.push_back({"link card with title and message text", armadilloMessage([](pb::Armadillo::Content& c) {
                   auto* x = c.mutable_extendedcontentmessage();
                   x->set_messagetext("msg");
                   x->set_titletext("Title");
                   x->set_headertitle("Header");
                   x->add_ctas()->set_nativeurl("fb://n");
                 }),
                 head(R"("msg")") + R"(,"attachments":[{"type":"link","url":"fb://n","fileName":"Title"}]})"});
  // The title moves up to become the message text. Without a URL there is no attachment to carry
  // it as a fileName.
  out.push_back({"link card without URL", armadilloMessage([](pb::Armadillo::Content& c) {
                   c.mutable_extendedcontentmessage()->set_titletext("Only a title");
                 }),
                 head(R"("Only a title")") + "}"});
  // The native URL serves as both the text and the link address.
  out.push_back({"native URL content", armadilloMessage([](pb::Armadillo::Content& c) {
                   c.mutable_extendedmessagecontentwithsear()->set_nativeurl("fb://x");
                 }),
                 head(R"("fb://x")") + R"(,"attachments":[{"type":"link","url":"fb://x"}]})"});
  // The submessage is present but empty, which gives a record with empty text and no attachment.
  out.push_back({"native URL content without URL",
                 armadilloMessage([](pb::Armadillo::Content& c) { c.mutable_extendedmessagecontentwithsear(); }),
                 head(R"("")") + "}"});
  // A payload that offers nothing to extract still gives a record with ID, sender and time, so the
  // host learns of the message; only the text is empty.
  out.push_back({"armadillo without content", messageOf(pb::Armadillo()), head(R"("")") + "}"});
  out.push_back({"other application kind", messageOf(e2ee::client::OtherApplication{"Transport"}), head(R"("")") + "}"});
  {
    // Built by hand because consumerMessage() creates content, while this payload carries
    // application data instead.
    CA ca;
    ca.mutable_payload()->mutable_applicationdata();
    out.push_back({"application data without revoke", messageOf(ca), head(R"("")") + "}"});
  }
  return out;
}

// The second argument equals the sender's own number in each call, so these cases do not show what
// another value would do.
TEST(E2EEExtractTest, MessagesBecomeHostRecords) {
  for (const Case& c : cases()) {
    EXPECT_EQ(json(extractE2EEMessage(c.msg, 123)), c.want) << c.name;
  }
}

TEST(E2EEExtractTest, RepliesCarryTheQuotedMessage) {
  // senderId is written only if the part before the at sign parses as a number: "x1" and an empty
  // user omit it, while -5 is accepted. The message ID is written even when empty.
  struct Row {
    std::string stanza, participant;
    // Separates a quoted message without fields, which gives a reply with an empty ID, from no
    // quoted message, which gives no reply. The empty strings alone could not tell them apart.
    bool present;
    std::string want;
  } rows[] = {
      {"mid.0", "123@msgr", true, R"({"messageId":"mid.0","senderId":123})"},
      {"mid.0", "", true, R"({"messageId":"mid.0"})"},
      {"mid.0", "@msgr", true, R"({"messageId":"mid.0"})"},
      {"mid.0", "x1@msgr", true, R"({"messageId":"mid.0"})"},
      {"mid.0", "-5@msgr", true, R"({"messageId":"mid.0","senderId":-5})"},
      {"", "", true, R"({"messageId":""})"},
      {"", "", false, "none"},
  };
  for (const Row& r : rows) {
    MessengerMessage m = consumerMessage([](CA::Content& c) { c.mutable_messagetext()->set_text("re"); });
    if (r.present) {
      auto* q = m.envelope.mutable_metadata()->mutable_quotedmessage();
      // Empty strings skip the setters, so the fields stay unset as they would be if the peer had
      // left them out.
      if (!r.stanza.empty()) q->set_stanzaid(r.stanza);
      if (!r.participant.empty()) q->set_participant(r.participant);
    }
    auto reply = extractE2EEReplyTo(m);
    EXPECT_EQ(reply ? core::ToJson(*reply) : std::string("none"), r.want) << r.participant;
  }
  // Checks that the full record includes the reply as well, and that a quote without a participant
  // has no senderId.
  MessengerMessage m = consumerMessage([](CA::Content& c) { c.mutable_messagetext()->set_text("re"); });
  m.envelope.mutable_metadata()->mutable_quotedmessage()->set_stanzaid("mid.q");
  EXPECT_EQ(json(extractE2EEMessage(m, 123)), head(R"("re")") + R"(,"replyTo":{"messageId":"mid.q"}})");
}

TEST(E2EEExtractTest, ThreadAndSenderNumbersFromJIDs) {
  // Zero stands for no usable number. The out-of-range row is one more than the largest int64_t
  // and must give 0, not a clamped or wrapped value. The last two rows show that neither the third
  // member nor the server affects the result.
  struct Row {
    e2ee::JID chat;
    int64_t want;
  } rows[] = {
      {jid("456"), 456},
      {jid(""), 0},
      {jid("abc"), 0},
      {jid("9223372036854775808"), 0},  // out of range
      {e2ee::JID{"456", 0, 3, "msgr"}, 456},
      {e2ee::JID{"77", 0, 0, "g.msgr"}, 77},
  };
  for (const Row& r : rows) EXPECT_EQ(e2eeUserNumber(r.chat), r.want) << r.chat.String();
}

TEST(E2EEExtractTest, ReactionsEditsAndRevokes) {
  // Only the key is set. The reaction text is therefore empty, but the message is still classified
  // as a reaction and the ID of its target is still readable.
  auto reaction = consumerMessage([](CA::Content& c) { c.mutable_reactionmessage()->mutable_key()->set_id("mid.r"); });
  EXPECT_TRUE(isE2EEReactionMessage(reaction));
  EXPECT_FALSE(isE2EEEditMessage(reaction));
  EXPECT_EQ(extractE2EEReaction(reaction), "");
  EXPECT_EQ(extractE2EEReactionMessageID(reaction), "mid.r");

  // The edit has no key, so the ID comes back empty while the new text is still delivered; a
  // caller has to check the ID before using it.
  auto edit = consumerMessage([](CA::Content& c) { c.mutable_editmessage()->mutable_message()->set_text("new"); });
  EXPECT_TRUE(isE2EEEditMessage(edit));
  E2EEEditInfo info = extractE2EEEditInfo(edit);
  EXPECT_EQ(info.MessageID, "");
  EXPECT_EQ(info.NewText, "new");

  // A revoke lives under application data, not content, so consumerMessage() cannot build it.
  CA ca;
  ca.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_id("mid.x");
  auto revoke = messageOf(ca);
  EXPECT_TRUE(isE2EERevokeMessage(revoke));
  EXPECT_EQ(extractE2EERevokedMessageID(revoke), "mid.x");
  // The predicates are also asked about other application kinds, where they must answer false
  // instead of assuming a consumer message.
  EXPECT_FALSE(isE2EERevokeMessage(messageOf(pb::Armadillo())));
  EXPECT_FALSE(isE2EEReactionMessage(messageOf(e2ee::client::OtherApplication{"x"})));
}

}  // namespace
}  // namespace corvane::bridge::testing
