/*
 * Turns the words of an "e2ee" command into a protobuf message or a state change on the
 * ChatServer, and answers with lines of text for the operator. Message commands build a
 * ConsumerApplication or Armadillo payload, wrap it in a MessageApplication and hand it to
 * ChatServer::Send. Media commands first encrypt random bytes and store the resulting file, then
 * put its key, hashes and path in the message. DescribeApplication goes the other way and sums up
 * a received MessageApplication in one line, which the "received" command prints. Nothing is kept
 * here between commands; the lasting state is in the ChatServer.
 */
#include "metasim/chat_content.h"

#include <charconv>

#include <fmt/format.h>
#include <openssl/cipher.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "e2ee/proto/armadillo.pb.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/wa_armadillo_xma.pb.h"
#include "e2ee/proto/wa_media_transport.pb.h"
#include "metasim/chat_server.h"

namespace corvane::metasim {

using core::Error;
using core::Result;
namespace pb = e2ee::pb;

namespace {

// The HMAC is cut to this many bytes and stands at the very end of an encrypted file, where
// DecryptMedia splits it off again.
constexpr size_t kMacSize = 10;
constexpr int64_t kMaxMediaBytes = 16 << 20;

std::string sha256(std::string_view s) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// Keys derived for one media file. The destructor wipes the two secret keys when the value goes
// out of scope, so copies taken out of it are not covered.
struct MediaKeys {
  std::string iv, cipher, mac;
  ~MediaKeys() {
    OPENSSL_cleanse(cipher.data(), cipher.size());
    OPENSSL_cleanse(mac.data(), mac.size());
  }
};

// Derives the keys with HKDF-SHA256 and no salt, `info` being the media kind's text. Of the 112
// bytes, 0 to 15 are the IV, 16 to 47 the AES key and 48 to 79 the MAC key; the last 32 are not
// used here. The same media key with another `info` gives quite different keys.
MediaKeys expand(const std::string& media_key, std::string_view info) {
  uint8_t out[112];
  HKDF(out, sizeof out, EVP_sha256(), reinterpret_cast<const uint8_t*>(media_key.data()), media_key.size(), nullptr, 0,
       reinterpret_cast<const uint8_t*>(info.data()), info.size());
  MediaKeys k{std::string(reinterpret_cast<char*>(out), 16), std::string(reinterpret_cast<char*>(out) + 16, 32),
              std::string(reinterpret_cast<char*>(out) + 48, 32)};
  // The buffer still holds both keys after they were copied into `k`; unlike a plain memset, this
  // call is not optimised away.
  OPENSSL_cleanse(out, sizeof out);
  return k;
}

// Authenticates the IV together with the ciphertext, so a change to either shows, and keeps the
// first 10 of the 32 HMAC bytes.
std::string mac10(const MediaKeys& k, std::string_view ciphertext) {
  const std::string data = k.iv + std::string(ciphertext);
  uint8_t out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), k.mac.data(), k.mac.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), kMacSize);
}

// Runs AES-256-CBC in either direction and reports the outcome in `ok`. A failed step stops the
// chain, and the result is then an empty string. As an empty plaintext also decrypts to an empty
// string, callers have to test `ok` and not the length.
std::string cbc(const MediaKeys& k, std::string_view in, bool encrypt, bool& ok) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves room for the padding, which adds 1 to 16 bytes when encrypting: 1024 bytes become 1040.
  // The resize at the end cuts the string to what was really written.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(k.cipher.data()),
                         reinterpret_cast<const uint8_t*>(k.iv.data()), encrypt ? 1 : 0) == 1 &&
       EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n1, reinterpret_cast<const uint8_t*>(in.data()),
                        static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return out;
}

// Serialises the content into the consumer part of a MessageApplication. The version has to stay
// 1, as DescribeApplication calls other versions unreadable.
pb::MessageApplication consumer(const pb::ConsumerApplication& ca) {
  pb::MessageApplication app;
  app.mutable_payload()->mutable_consumerapplication()->set_payload(ca.SerializeAsString());
  app.mutable_payload()->mutable_consumerapplication()->set_version(1);
  return app;
}

// The Armadillo counterpart of consumer(): the extended content is serialised inside an Armadillo
// message, which is in turn carried as bytes in the outer message.
pb::MessageApplication armadillo(const pb::WAArmadilloXMA::ExtendedContentMessage& xma) {
  pb::Armadillo a;
  *a.mutable_payload()->mutable_content()->mutable_extendedcontentmessage() = xma;
  pb::MessageApplication app;
  app.mutable_payload()->mutable_armadillo()->set_payload(a.SerializeAsString());
  app.mutable_payload()->mutable_armadillo()->set_version(1);
  return app;
}

// True only if the whole word is a number from `lo` to `hi`. "12x" fails because parsing stops
// before the end, and an empty word fails because there is nothing to parse, so callers can pass a
// word that was not given.
bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

// Works as parseInt does. "nan" is a number to from_chars but fails both comparisons, and "inf"
// lies outside finite bounds, so neither gets through.
bool parseDouble(std::string_view s, double lo, double hi, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};

// The media kinds: info text, upload type, MIME type.
struct MediaKind {
  // `name` is the command word that selects the kind, `info` goes into the key derivation and
  // `mime` into the message.
  std::string_view name, info, mime;
};
// The receiver has to derive its keys with the same info text, or the MAC check fails. Voice
// shares its text with audio, and sticker shares its text with image.
constexpr MediaKind kMediaKinds[] = {
    {"image", "WhatsApp Image Keys", "image/jpeg"},     {"video", "WhatsApp Video Keys", "video/mp4"},
    {"voice", "WhatsApp Audio Keys", "audio/ogg; codecs=opus"}, {"audio", "WhatsApp Audio Keys", "audio/mpeg"},
    {"document", "WhatsApp Document Keys", "application/pdf"}, {"sticker", "WhatsApp Image Keys", "image/webp"},
};

// Percent-encodes each byte outside the URL's unreserved characters: "a b&c" becomes "a%20b%26c".
// The loop variable is unsigned because isalnum is undefined for negative values and a byte such
// as 0xC3 has to print as %C3.
std::string urlEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Encrypts under a fresh random key, then authenticates the ciphertext and appends the short MAC.
// 1024 plain bytes give 1040 of ciphertext and a file of 1050. One hash covers the plaintext; the
// other covers the stored file, MAC included.
EncryptedMedia EncryptMedia(const std::string& plain, std::string_view info) {
  EncryptedMedia m;
  m.media_key.resize(32);
  RAND_bytes(reinterpret_cast<uint8_t*>(m.media_key.data()), 32);
  MediaKeys k = expand(m.media_key, info);
  bool ok = false;
  std::string enc = cbc(k, plain, true, ok);
  m.file = enc + mac10(k, enc);
  m.file_sha256 = sha256(plain);
  m.file_enc_sha256 = sha256(m.file);
  return m;
}

// Undoes EncryptMedia, which needs the same `info`. The stored file's hash and MAC are checked
// before anything is decrypted, the plaintext's hash afterwards, and each failure gives the same
// error text.
Result<std::string> DecryptMedia(const EncryptedMedia& m, std::string_view info) {
  // The length test comes first because the subtraction below would wrap around for a file shorter
  // than the MAC.
  if (m.file.size() < kMacSize || sha256(m.file) != m.file_enc_sha256) return Error::New("metasim media: integrity");
  MediaKeys k = expand(m.media_key, info);
  const std::string_view enc(m.file.data(), m.file.size() - kMacSize);
  // Compares in constant time. The temporary string from mac10 lives until the end of the whole
  // condition, so its data pointer holds for the call.
  if (CRYPTO_memcmp(mac10(k, enc).data(), m.file.data() + enc.size(), kMacSize) != 0) {
    return Error::New("metasim media: integrity");
  }
  bool ok = false;
  std::string plain = cbc(k, enc, false, ok);
  if (!ok || sha256(plain) != m.file_sha256) return Error::New("metasim media: integrity");
  return plain;
}

// `mentions` are full addresses such as "5@msgr". They travel beside the text, which is not
// changed to show them.
pb::MessageApplication TextContent(const std::string& text, const std::vector<std::string>& mentions) {
  pb::ConsumerApplication ca;
  auto* t = ca.mutable_payload()->mutable_content()->mutable_messagetext();
  t->set_text(text);
  for (const auto& m : mentions) t->add_mentionedjid(m);
  return consumer(ca);
}

// Sums up a serialised MessageApplication. The payload is itself serialised bytes, so there are
// two parses, and either one failing gives "unreadable". Armadillo content is named but not
// opened.
std::string DescribeApplication(const std::string& bytes) {
  pb::MessageApplication app;
  if (!app.ParseFromString(bytes)) return "unreadable";
  std::string out;
  const auto& p = app.payload();
  pb::ConsumerApplication ca;
  if (p.has_armadillo()) {
    out = "armadillo";
  } else if (!p.has_consumerapplication() || p.consumerapplication().version() != 1 ||
             !ca.ParseFromString(p.consumerapplication().payload())) {
    out = "unreadable";
  } else if (ca.payload().has_applicationdata()) {
    // Application data stands beside the content and is read here as a revoke; the id is that of
    // the revoked message.
    out = "revoke " + ca.payload().applicationdata().revoke().key().id();
  } else {
    const auto& c = ca.payload().content();
    using C = pb::ConsumerApplication::Content;
    switch (c.content_case()) {
      case C::kMessageText:
        out = "text: " + c.messagetext().text();
        break;
      case C::kExtendedTextMessage:
        out = "link: " + c.extendedtextmessage().text().text();
        break;
      case C::kReactionMessage:
        // A removed reaction is an ordinary reaction message with empty text, which is also how
        // "unreact" sends it.
        out = c.reactionmessage().text().empty()
                  ? "reaction removed from " + c.reactionmessage().key().id()
                  : fmt::format("reaction {} to {}", c.reactionmessage().text(), c.reactionmessage().key().id());
        break;
      case C::kEditMessage:
        out = fmt::format("edit {} at {}: {}", c.editmessage().key().id(), c.editmessage().timestampms(),
                          c.editmessage().message().text());
        break;
      case C::kImageMessage:
        out = "image: " + c.imagemessage().caption().text();
        break;
      case C::kVideoMessage:
        out = "video: " + c.videomessage().caption().text();
        break;
      case C::kAudioMessage:
        out = c.audiomessage().ptt() ? "voice" : "audio";
        break;
      case C::kDocumentMessage:
        out = "document: " + c.documentmessage().filename();
        break;
      case C::kStickerMessage:
        out = "sticker";
        break;
      case C::kLocationMessage:
        out = "location";
        break;
      default:
        out = "empty";
        break;
    }
  }
  // The quote is in the outer message's metadata, so this suffix can follow whatever kind of
  // payload was described above.
  if (app.metadata().has_quotedmessage()) out += " (reply to " + app.metadata().quotedmessage().stanzaid() + ")";
  return out;
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. It is kept by hand beside RunChatCommand: a new command needs an entry here as well
// as a branch there.
const std::vector<std::string>& ChatCommandHelp() {
  static const std::vector<std::string> help = {
      "e2ee friend USER [DEVICES]                a friend with 1 or 2 simulated E2EE devices",
      "e2ee own-device                           the account's own second (simulated) device",
      "[as USER] e2ee text TEXT...               an E2EE text from USER (the friend) to the account",
      "[as USER] e2ee reply MESSAGE TEXT...      a reply quoting MESSAGE",
      "[as USER] e2ee mention WHO TEXT...        a text mentioning user WHO",
      "[as USER] e2ee react MESSAGE EMOJI        a reaction (e2ee unreact MESSAGE removes it)",
      "[as USER] e2ee edit MESSAGE TEXT...       a new text for USER's own MESSAGE",
      "[as USER] e2ee unsend MESSAGE             USER's own MESSAGE is revoked",
      "[as USER] e2ee image|video|voice|audio|document|sticker [BYTES] [CAPTION...]  encrypted media (1024 random bytes)",
      "[as USER] e2ee location LAT LON [NAME...] a location",
      "[as USER] e2ee link URL [TITLE...]        a text with a link preview",
      "[as USER] e2ee live-location TITLE...     Armadillo extended content of type 2003 (dropped by the bridge)",
      "[as USER] e2ee cta URL TITLE...           Armadillo extended content whose CTA goes through /l.php",
      "e2ee group GROUP USER...                  group GROUP (NUMBER@g.msgr) with the friends USER...",
      "[as USER] e2ee group-text GROUP TEXT...   a group text with sender keys",
      "[as USER] e2ee receipt delivery|read|played MESSAGE...   a receipt",
      "[as USER] e2ee typing on|off [audio]      chat presence to the connected devices",
      "e2ee own-text USER TEXT...                the account's own second device writes to USER (a copy reaches the bridge)",
      "e2ee logout [DEVICE]                      the device is removed: stream error 401",
      "e2ee refuse 401|415|418|419|429|500|503   the next login is refused with that code",
      "e2ee stream-error CODE                    stream error CODE (515: restart) on every connection",
      "e2ee drop                                 drops every E2EE connection",
      "e2ee stall on|off                         message sends of clients go unanswered",
      "e2ee refuse-send CODE [MS]                the next message send is refused with CODE (429/503 wait MS)",
      "[as USER] e2ee add-device [quiet]         another device for USER (quiet: no list notice, the next send meets 409)",
      "[as USER] e2ee received [N]               the last N (1-100, default 10) messages USER's devices got from clients",
      "e2ee status                               devices, queues and pre-key counts",
  };
  return help;
}

// Runs one command for `user`. w[0] is the command word, and rest(i) supplies the free text that
// starts at word i. Failures come back as a line beginning with "error: ", while most branches
// answer with one line of what was done. Branches are tried in order and the first match returns.
std::vector<std::string> RunChatCommand(ChatServer& chat, int64_t user, const std::vector<std::string_view>& w,
                                        const std::function<std::string(size_t)>& rest) {
  // A word past the end reads as empty, which the number parsers and the comparisons with fixed
  // words reject, so branches may look at optional words before checking the count.
  auto word = [&](size_t i) { return i < w.size() ? w[i] : std::string_view(); };
  const std::string_view cmd = word(0);
  int64_t n = 0;
  // Makes the answer of a Send. Callers can tell success by the leading "queued".
  auto sent = [&](const Result<ChatServer::Sent>& r) -> std::vector<std::string> {
    if (!r.ok()) return {"error: " + r.error().Text()};
    return {fmt::format("queued {} at {} for {} devices", r->message_id, r->server_timestamp_ms, r->deliveries)};
  };
  // Sends from the user's device 1. The third argument is empty here, where own-text passes a
  // user's address and group-text a group.
  auto send = [&](const pb::MessageApplication& app) { return sent(chat.Send(user, 1, "", app)); };
  // Builds the key that names an earlier message. `fromme` is seen from `user`, so it is true when
  // that user wrote the message. Only a call with `own_only` can return nullopt, and then just
  // when somebody else is the sender.
  auto target = [&](const std::string& id, bool own_only) -> std::optional<pb::WACommon::MessageKey> {
    auto from = chat.SenderOf(id);
    if (own_only && from != user) return std::nullopt;
    pb::WACommon::MessageKey k;
    k.set_remotejid(fmt::format("{}@msgr", user));
    k.set_fromme(from == user);
    k.set_id(id);
    return k;
  };

  if (cmd == "friend") {
    int64_t devices = 1;
    // Both numbers are checked before the server is touched. Without DEVICES the count stays 1.
    if (!parseInt(word(1), 1, INT64_MAX, n) || w.size() > 3 || (w.size() == 3 && !parseInt(word(2), 1, 2, devices))) {
      return {"error: e2ee friend USER [DEVICES (1-2)]"};
    }
    if (Error e = chat.AddFriend(n, static_cast<int>(devices))) return {"error: " + e.Text()};
    return {fmt::format("friend {} with {} devices", n, devices)};
  }
  if (cmd == "own-device" && w.size() == 1) {
    if (Error e = chat.AddOwnDevice()) return {"error: " + e.Text()};
    return {fmt::format("own device {}", chat.OwnDevice())};
  }
  if (cmd == "text" && w.size() >= 2) return send(TextContent(rest(1)));
  // The sender is the account itself, through its second device, and USER is the recipient. That
  // device has to be made with own-device beforehand.
  if (cmd == "own-text") {
    if (!parseInt(word(1), 1, INT64_MAX, n) || w.size() < 3) return {"error: e2ee own-text USER TEXT..."};
    if (!chat.OwnDevice()) return {"error: metasim chat: no own second device (e2ee own-device)"};
    return sent(chat.Send(chat.Account(), chat.OwnDevice(), fmt::format("{}@msgr", n), TextContent(rest(2))));
  }
  // WHO goes only into the list of mentioned addresses; the text is sent as typed.
  if (cmd == "mention") {
    if (!parseInt(word(1), 1, INT64_MAX, n) || w.size() < 3) return {"error: e2ee mention WHO TEXT..."};
    return send(TextContent(rest(2), {fmt::format("{}@msgr", n)}));
  }
  if (cmd == "reply") {
    if (w.size() < 3) return {"error: e2ee reply MESSAGE TEXT..."};
    pb::MessageApplication app = TextContent(rest(2));
    auto* q = app.mutable_metadata()->mutable_quotedmessage();
    q->set_stanzaid(std::string(word(1)));
    q->set_remotejid(fmt::format("{}@msgr", user));
    const int64_t from = chat.SenderOf(std::string(word(1)));
    // Where SenderOf gives 0, the quoted message is put down to the account.
    q->set_participant(fmt::format("{}@msgr", from ? from : chat.Account()));
    return send(app);
  }
  // Both commands send the same message type and differ only in its text. The exact word counts
  // mean that an emoji has to be a single word. `target` is called without `own_only`, so it
  // returns a key for a message by anybody.
  if (cmd == "react" || cmd == "unreact") {
    if (w.size() != (cmd == "react" ? 3u : 2u)) return {"error: e2ee react MESSAGE EMOJI | e2ee unreact MESSAGE"};
    pb::ConsumerApplication ca;
    auto* r = ca.mutable_payload()->mutable_content()->mutable_reactionmessage();
    *r->mutable_key() = *target(std::string(word(1)), false);
    r->set_text(cmd == "react" ? std::string(word(2)) : "");
    r->set_sendertimestampms(chat.NowMs());
    return send(consumer(ca));
  }
  // Both act only on a message that `user` sent. An edit travels as content with its new text and
  // time, a revoke as application data that holds nothing but the key.
  if (cmd == "edit" || cmd == "unsend") {
    if (w.size() < (cmd == "edit" ? 3u : 2u)) return {"error: e2ee edit MESSAGE TEXT... | e2ee unsend MESSAGE"};
    auto key = target(std::string(word(1)), true);
    if (!key) return {fmt::format("error: metasim chat: {} is not a message {} sent", word(1), user)};
    pb::ConsumerApplication ca;
    if (cmd == "edit") {
      auto* e = ca.mutable_payload()->mutable_content()->mutable_editmessage();
      *e->mutable_key() = *key;
      e->mutable_message()->set_text(rest(2));
      e->set_timestampms(chat.NowMs());
    } else {
      *ca.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key() = *key;
    }
    return send(consumer(ca));
  }
  for (const auto& kind : kMediaKinds) {
    if (cmd != kind.name) continue;
    int64_t size = 1024;
    size_t caption_at = 1;
    if (w.size() >= 2 && parseInt(word(1), 1, kMaxMediaBytes, size)) caption_at = 2;
    std::string plain(static_cast<size_t>(size), '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    // An image starts like a PNG, so that previews recognise it.
    if (kind.name == "image") std::copy_n(kPNGSignature.begin(), std::min(plain.size(), kPNGSignature.size()), plain.begin());
    EncryptedMedia m = EncryptMedia(plain, kind.info);
    // The server gets the encrypted file alone. The key and hashes go to the recipient inside the
    // message built below.
    auto id = chat.PutMedia(m.file);
    if (!id.ok()) return {"error: " + id.error().Text()};
    pb::WAMediaTransport::WAMediaTransport t;
    auto* in = t.mutable_integral();
    in->set_filesha256(m.file_sha256);
    in->set_mediakey(m.media_key);
    in->set_fileencsha256(m.file_enc_sha256);
    in->set_directpath("/e2ee/m/" + *id);
    // NowMs counts milliseconds and this field takes seconds: 1700000000000 becomes 1700000000.
    in->set_mediakeytimestamp(chat.NowMs() / 1000);
    // This is the plaintext's length, not the stored file's, which is longer by the padding and
    // the MAC.
    t.mutable_ancillary()->set_filelength(plain.size());
    t.mutable_ancillary()->set_mimetype(std::string(kind.mime));
    t.mutable_ancillary()->set_objectid(*id);
    // Images and videos carry this as their caption and documents as their file name. Voice, audio
    // and stickers leave it out.
    const std::string caption = rest(caption_at);
    pb::ConsumerApplication ca;
    auto* content = ca.mutable_payload()->mutable_content();
    // Puts the shared transport into the kind's own one and serialises the result into the
    // content. It serialises at once, so width, height and duration have to be set before the
    // call; a later change to `transport` would not reach the message.
    auto wrap = [&](auto& transport, pb::WACommon::SubProtocol* out) {
      *transport.mutable_integral()->mutable_transport() = t;
      out->set_payload(transport.SerializeAsString());
      out->set_version(1);
    };
    if (kind.name == "image") {
      pb::WAMediaTransport::ImageTransport it;
      it.mutable_ancillary()->set_width(640);
      it.mutable_ancillary()->set_height(480);
      wrap(it, content->mutable_imagemessage()->mutable_image());
      if (!caption.empty()) content->mutable_imagemessage()->mutable_caption()->set_text(caption);
    } else if (kind.name == "video") {
      pb::WAMediaTransport::VideoTransport vt;
      vt.mutable_ancillary()->set_seconds(3);
      vt.mutable_ancillary()->set_width(320);
      vt.mutable_ancillary()->set_height(240);
      wrap(vt, content->mutable_videomessage()->mutable_video());
      if (!caption.empty()) content->mutable_videomessage()->mutable_caption()->set_text(caption);
    } else if (kind.name == "voice" || kind.name == "audio") {
      pb::WAMediaTransport::AudioTransport at;
      at.mutable_ancillary()->set_seconds(2);
      wrap(at, content->mutable_audiomessage()->mutable_audio());
      // The two kinds share one message type, and this flag alone tells a voice note from an audio
      // file in it.
      content->mutable_audiomessage()->set_ptt(kind.name == "voice");
    } else if (kind.name == "document") {
      pb::WAMediaTransport::DocumentTransport dt;
      // Touching the field creates it, so the document's ancillary part is present though empty.
      dt.mutable_ancillary();
      wrap(dt, content->mutable_documentmessage()->mutable_document());
      content->mutable_documentmessage()->set_filename(caption.empty() ? "file.pdf" : caption);
    } else {
      pb::WAMediaTransport::StickerTransport st;
      st.mutable_ancillary()->set_width(512);
      st.mutable_ancillary()->set_height(512);
      wrap(st, content->mutable_stickermessage()->mutable_sticker());
    }
    auto out = send(consumer(ca));
    // This line follows even when the send failed, since the file is already stored by then. The
    // size is that of the stored file, 1050 bytes for 1024 of plaintext.
    out.push_back(fmt::format("media /e2ee/m/{} {} bytes", *id, m.file.size()));
    return out;
  }
  if (cmd == "location") {
    double lat = 0, lon = 0;
    // Missing coordinates read as empty words and fail here, so no separate count is needed.
    if (!parseDouble(word(1), -90, 90, lat) || !parseDouble(word(2), -180, 180, lon)) {
      return {"error: e2ee location LAT LON [NAME...]"};
    }
    pb::ConsumerApplication ca;
    auto* l = ca.mutable_payload()->mutable_content()->mutable_locationmessage();
    l->mutable_location()->set_degreeslatitude(lat);
    l->mutable_location()->set_degreeslongitude(lon);
    if (w.size() > 3) l->mutable_location()->set_name(rest(3));
    return send(consumer(ca));
  }
  if (cmd == "link") {
    if (w.size() < 2) return {"error: e2ee link URL [TITLE...]"};
    const std::string url(word(1));
    pb::ConsumerApplication ca;
    auto* x = ca.mutable_payload()->mutable_content()->mutable_extendedtextmessage();
    // The text contains the URL, so the matched text set next really occurs in it.
    x->mutable_text()->set_text("look: " + url);
    x->set_matchedtext(url);
    x->set_canonicalurl(url);
    x->set_title(w.size() > 2 ? rest(2) : "A page");
    x->set_description("A page about things");
    return send(consumer(ca));
  }
  if (cmd == "live-location" || cmd == "cta") {
    if (w.size() < (cmd == "cta" ? 3u : 2u)) return {"error: e2ee live-location TITLE... | e2ee cta URL TITLE..."};
    pb::WAArmadilloXMA::ExtendedContentMessage x;
    if (cmd == "live-location") {
      x.set_targettype(pb::WAArmadilloXMA::ExtendedContentMessage::MSG_LOCATION_SHARING_V2);
      x.set_titletext(rest(1));
    } else {
      auto* cta = x.add_ctas();
      cta->set_buttontext("Open");
      // The target is escaped so that an "&" or "?" in it stays part of the `u` parameter. The
      // subtitle below keeps the address as typed.
      cta->set_actionurl("https://l.facebook.com/l.php?u=" + urlEscape(word(1)) + "&h=AT0metasim");
      x.set_titletext(rest(2));
      x.set_subtitletext(std::string(word(1)));
    }
    return send(armadillo(x));
  }
  if (cmd == "group") {
    std::vector<int64_t> members;
    // Members start at word 2, after the group's name. One bad number ends the command before the
    // group is made.
    for (size_t i = 2; i < w.size(); ++i) {
      if (!parseInt(word(i), 1, INT64_MAX, n)) return {"error: e2ee group GROUP USER..."};
      members.push_back(n);
    }
    if (w.size() < 3) return {"error: e2ee group GROUP USER..."};
    if (Error e = chat.MakeGroup(std::string(word(1)), members)) return {"error: " + e.Text()};
    return {fmt::format("group {} with {} friends", word(1), members.size())};
  }
  if (cmd == "group-text") {
    if (w.size() < 3) return {"error: e2ee group-text GROUP TEXT..."};
    return sent(chat.Send(user, 1, std::string(word(1)), TextContent(rest(2))));
  }
  if (cmd == "receipt") {
    if (w.size() < 3) return {"error: e2ee receipt delivery|read|played MESSAGE..."};
    std::vector<std::string> ids;
    for (size_t i = 2; i < w.size(); ++i) ids.emplace_back(word(i));
    // The receipt's kind is not checked here; an error from the server is passed on as the answer.
    if (Error e = chat.Receipt(user, ids, std::string(word(1)))) return {"error: " + e.Text()};
    return {fmt::format("queued {} receipt for {} messages", word(1), ids.size())};
  }
  if (cmd == "typing") {
    if ((word(1) != "on" && word(1) != "off") || w.size() > 3 || (w.size() == 3 && word(2) != "audio")) {
      return {"error: e2ee typing on|off [audio]"};
    }
    // "on" becomes "composing" and "off" becomes "paused". Without the word "audio" the last
    // argument is an empty string.
    if (Error e = chat.Presence(user, word(1) == "on" ? "composing" : "paused", std::string(word(2)))) {
      return {"error: " + e.Text()};
    }
    return {fmt::format("sent typing {}", word(1))};
  }
  if (cmd == "logout") {
    // Without DEVICE, device 1 is logged out.
    int64_t device = 1;
    if (w.size() > 2 || (w.size() == 2 && !parseInt(word(1), 1, 65535, device))) return {"error: e2ee logout [DEVICE]"};
    if (Error e = chat.LogOut(static_cast<uint32_t>(device))) return {"error: " + e.Text()};
    return {fmt::format("device {} logged out", device)};
  }
  if (cmd == "refuse") {
    if (w.size() != 2 || !parseInt(word(1), 400, 599, n)) return {"error: e2ee refuse CODE"};
    chat.RefuseNextLogin(static_cast<uint32_t>(n));
    return {fmt::format("the next login is refused with {}", n)};
  }
  if (cmd == "stream-error") {
    if (w.size() != 2 || !parseInt(word(1), 400, 599, n)) return {"error: e2ee stream-error CODE"};
    return {fmt::format("stream error {} on {} connections", n, chat.StreamError(static_cast<uint32_t>(n)))};
  }
  if (cmd == "drop" && w.size() == 1) return {fmt::format("dropped {} connections", chat.Drop())};
  if (cmd == "stall" && w.size() == 2 && (word(1) == "on" || word(1) == "off")) {
    chat.StallAcks(word(1) == "on");
    return {fmt::format("stalling message sends {}", word(1))};
  }
  if (cmd == "refuse-send") {
    int64_t code = 0, ms = 1000;
    // MS stays 1000 when it is not given, and 0 is accepted.
    if (w.size() < 2 || w.size() > 3 || !parseInt(word(1), 400, 599, code) ||
        (w.size() == 3 && !parseInt(word(2), 0, 600000, ms))) {
      return {"error: e2ee refuse-send CODE (400-599) [MS (0-600000)]"};
    }
    chat.RefuseNextSend(static_cast<uint32_t>(code), static_cast<uint64_t>(ms));
    return {fmt::format("the next message send is refused with {}", code)};
  }
  if (cmd == "add-device" && (w.size() == 1 || (w.size() == 2 && word(1) == "quiet"))) {
    // The second argument is true for the plain command and false with "quiet".
    auto number = chat.AddDevice(user, w.size() == 1);
    if (!number.ok()) return {"error: " + number.error().Text()};
    return {fmt::format("device {}:{}@msgr added{}", user, *number, w.size() == 1 ? "" : " quietly")};
  }
  if (cmd == "received") {
    int64_t count = 10;
    if (w.size() > 2 || (w.size() == 2 && !parseInt(word(1), 1, 100, count))) return {"error: e2ee received [N (1-100)]"};
    // The colon ends the user's number, so user 5 does not pick up lines for a device of user 51.
    const std::string prefix = fmt::format("{}:", user);
    std::vector<std::string> lines;
    for (const ChatSendSeen& s : chat.SendsSeen()) {
      if (!s.recipient.starts_with(prefix)) continue;
      lines.push_back(fmt::format("{} to {} at {}: {}", s.message_id, s.recipient, s.server_timestamp_ms,
                                  DescribeApplication(s.application)));
    }
    // Keeps the newest lines at the end: of 25 lines with a count of 10, the first 15 go. The size
    // test is needed because end() - count would otherwise lie before begin().
    if (lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);
    if (lines.empty()) lines.push_back(fmt::format("nothing received by {}", user));
    return lines;
  }
  if (cmd == "status" && w.size() == 1) return chat.Status();
  // Commands that test their word count in the branch condition also end here when it is wrong,
  // for example "drop" followed by another word.
  return {"error: unknown e2ee command (try help)"};
}

}  // namespace corvane::metasim
