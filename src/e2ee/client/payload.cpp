/*
 * Checks and decodes what a delivery carries, and pads plaintext for sending. CheckDelivery vets
 * the outer fields and leaves the ciphertexts unopened. After decryption, DecodeDevicePlaintext
 * strips the padding through Unpad and parses the rest, and DecodeApplication opens the two nested
 * protocol layers inside it. DeliveryKey condenses a delivery into a hash by which repeats can be
 * recognised. The functions share no state and report bad input as error values.
 */
#include "e2ee/client/payload.h"

#include "e2ee/crypto/hash.h"
#include "e2ee/proto/subprotocol.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

core::Result<Bytes> Unpad(std::span<const uint8_t> padded) {
  if (padded.empty()) return core::Error::New("empty plaintext");
  const uint8_t n = padded.back();
  // The test against the size keeps the subtraction below from wrapping: a lone byte 5 is refused,
  // since five padding bytes cannot fit in one. Sixteen bytes of value 16 pass and yield an empty
  // plaintext.
  if (n == 0 || n > 16 || n > padded.size()) return core::Error::New("invalid padding");
  for (size_t i = padded.size() - n; i < padded.size(); ++i)
    if (padded[i] != n) return core::Error::New("invalid padding");
  return Bytes(padded.begin(), padded.end() - n);
}

Bytes Pad(std::span<const uint8_t> plaintext, uint8_t random_byte) {
  // The remainder is 0 to 15, so even an empty input gains a byte, which Unpad needs: 0 adds 1
  // byte, 42 adds 11, 255 adds 16.
  const uint8_t n = static_cast<uint8_t>(1 + random_byte % 16);
  Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

core::Result<wire::DevicePlaintext> DecodeDevicePlaintext(std::span<const uint8_t> padded) {
  auto raw = Unpad(padded);
  if (!raw.ok()) return raw.error();
  wire::DevicePlaintext dp;
  if (!dp.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return core::Error::New("invalid device plaintext");
  if (dp.version() != 1) return core::Error::Format("unsupported device plaintext version {}", dp.version());
  return dp;
}

core::Result<DecodedApplication> DecodeApplication(const pb::WACommon::SubProtocol& sp) {
  if (sp.payload().size() > kMaxApplication) return core::Error::New("application message too large");
  DecodedApplication out;
  if (core::Error e = proto::DecodeSubProtocol(sp, out.envelope)) return e;
  const auto& p = out.envelope.payload();
  switch (p.application_case()) {
    case pb::MessageApplication::Payload::kConsumerApplication: {
      auto app = proto::DecodeSubProtocolAs<pb::ConsumerApplication>(p.consumerapplication());
      if (!app.ok()) return app.error();
      out.application = std::move(*app);
      break;
    }
    case pb::MessageApplication::Payload::kArmadillo: {
      auto app = proto::DecodeSubProtocolAs<pb::Armadillo>(p.armadillo());
      if (!app.ok()) return app.error();
      out.application = std::move(*app);
      break;
    }
    default:
      // Another kind of payload is a result, not an error: the caller still gets the envelope, and
      // the word tells an unsupported payload from an absent one.
      out.application = OtherApplication{out.envelope.has_payload() ? "unknown" : "none"};
      break;
  }
  return out;
}

bool ValidMessageID(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageID) return false;
  for (unsigned char c : id)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

core::Result<CheckedDelivery> CheckDelivery(const wire::MessageDelivery& d) {
  auto bad = [](std::string_view why) { return core::Error::New("malformed delivery: " + std::string(why)); };
  CheckedDelivery out;
  if (!ValidMessageID(d.messageid())) return bad("message id");
  out.message_id = d.messageid();
  auto sender = ParseJID(d.sender());
  if (!sender.ok() || sender->user.empty() || sender->server != kMessengerServer) return bad("sender");
  out.sender = *sender;
  if (d.has_chat()) {
    auto chat = ParseJID(d.chat());
    if (!chat.ok()) return bad("chat");
    out.chat = *chat;
  }
  if (!d.has_pairwise() && !d.has_groupciphertext()) return bad("no ciphertext");
  if (d.has_pairwise()) {
    const auto& pw = d.pairwise();
    if (pw.ciphertext().empty() || pw.ciphertext().size() > kMaxPairwiseCiphertext) return bad("pairwise ciphertext");
    if (pw.type() == wire::PKMSG)
      out.pairwise_type = 3;
    else if (pw.type() == wire::MSG)
      out.pairwise_type = 2;
    else
      return bad("pairwise type");
  }
  // Not an else: a delivery may carry both ciphertexts, and then both must pass. The group one
  // also needs a chat on the group server.
  if (d.has_groupciphertext()) {
    if (d.groupciphertext().empty() || d.groupciphertext().size() > kMaxPairwiseCiphertext)
      return bad("group ciphertext");
    if (out.chat.server != kGroupServer || out.chat.user.empty()) return bad("group chat");
  }
  return out;
}

namespace {
crypto::Digest32 sha(std::span<const uint8_t> a) { return crypto::Sha256(a); }
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::string DeliveryKey(const wire::MessageDelivery& d) {
  crypto::Sha256Hasher h;
  // The explicit length, 21 characters plus the NUL, keeps the terminator in the hash; built from
  // the pointer alone, the view would stop before it.
  static constexpr std::string_view kLabel = std::string_view("corvane-e2ee delivery\0", 22);
  const uint8_t zero = 0;
  h.Update({reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()});
  h.Update(bytesOf(d.sender()));
  h.Update({&zero, 1});
  h.Update(bytesOf(d.messageid()));
  h.Update({&zero, 1});
  // Both ciphertexts enter the key as 32-byte digests, so bytes cannot shift from one to the other
  // and give the same input. A missing ciphertext is hashed as empty.
  Bytes pw;
  pw.push_back(static_cast<uint8_t>(d.pairwise().type()));
  pw.insert(pw.end(), d.pairwise().ciphertext().begin(), d.pairwise().ciphertext().end());
  const auto pwd = sha(pw);
  h.Update(pwd);
  const auto gd = sha(bytesOf(d.groupciphertext()));
  h.Update(gd);
  const auto k = h.Final();
  return std::string(k.begin(), k.end());
}

}  // namespace corvane::e2ee::client
