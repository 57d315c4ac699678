// Fuzzes the extraction of decrypted Messenger messages. The first byte
// chooses how the rest is read: as a ConsumerApplication, as an Armadillo,
// or as a MessageApplication envelope whose payload is decoded the way the
// E2EE client does. Every extractor runs; the result must encode,, coordinates must be finite, and
// each mention must point at its own text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/e2ee_extract.h"
#include "core/json_record.h"
#include "e2ee/proto/subprotocol.h"

namespace {

using namespace corvane;
using bridge::MessengerMessage;

MessengerMessage fromBytes(uint8_t mode, const std::string& bytes) {
  MessengerMessage m;
  m.info.chat = e2ee::JID{"456", 0, 0, "msgr"};
  m.info.sender = e2ee::JID{"123", 0, 0, "msgr"};
  m.info.id = "mid.fuzz";
  m.info.timestampMs = 1700000000000;
  switch (mode % 3) {
    case 0: {
      e2ee::pb::ConsumerApplication ca;
      (void)ca.ParseFromString(bytes);
      m.application = std::move(ca);
      break;
    }
    case 1: {
      e2ee::pb::Armadillo a;
      (void)a.ParseFromString(bytes);
      m.application = std::move(a);
      break;
    }
    default: {
      (void)m.envelope.ParseFromString(bytes);
      const auto& p = m.envelope.payload();
      if (p.has_consumerapplication()) {
        auto ca = e2ee::proto::DecodeSubProtocolAs<e2ee::pb::ConsumerApplication>(p.consumerapplication());
        if (ca.ok()) m.application = std::move(*ca);
      } else if (p.has_armadillo()) {
        auto a = e2ee::proto::DecodeSubProtocolAs<e2ee::pb::Armadillo>(p.armadillo());
        if (a.ok()) m.application = std::move(*a);
      } else {
        m.application = e2ee::client::OtherApplication{"none"};
      }
      break;
    }
  }
  return m;
}

void checkMentions(const std::string& text, const std::vector<bridge::Mention>& mentions) {
  for (const auto& mention : mentions) {
    if (mention.userId == 0 || mention.length < 2) std::abort();
    if (mention.offset == -1) continue;
    if (mention.offset < 0 || static_cast<size_t>(mention.offset) + static_cast<size_t>(mention.length) > text.size()) {
      std::abort();
    }
    if (text[static_cast<size_t>(mention.offset)] != '@') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const MessengerMessage m = fromBytes(data[0], bytes);

  (void)bridge::extractE2EEText(m);
  (void)bridge::extractE2EEReplyTo(m);
  (void)bridge::extractE2EEReaction(m);
  (void)bridge::extractE2EEReactionMessageID(m);
  (void)bridge::extractE2EEEditInfo(m);
  (void)bridge::extractE2EERevokedMessageID(m);
  const bool special = bridge::isE2EEReactionMessage(m) + bridge::isE2EEEditMessage(m) + bridge::isE2EERevokeMessage(m);
  (void)special;

  auto out = bridge::extractE2EEMessage(m, 123);
  if (!out) return 0;
  if (out->id != "mid.fuzz" || out->threadId != 456) std::abort();
  checkMentions(out->text, out->mentions);
  for (const auto& a : out->attachments) {
    if (!std::isfinite(a.latitude) || !std::isfinite(a.longitude)) std::abort();  // no JSON form
  }
  const std::string json = core::ToJson(*out);
  if (json.empty() || json.front() != '{') std::abort();
  return 0;
}
