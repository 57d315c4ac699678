// What the client does with the server's bytes after the handshake: chunk
// reassembly, the stanza codec, and the checks each push gets before use
// (delivery fields and dedupe key, receipts' and presence's JIDs, device
// lists). The first byte picks the chunk size the rest is cut into.
#include <cstdint>
#include <cstdlib>

#include "e2ee/client/connection.h"
#include "e2ee/client/directory.h"
#include "e2ee/client/payload.h"
#include "e2ee/proto/stanza_codec.h"

using namespace corvane::e2ee;
namespace wire = pb::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] * 64;
  client::ChunkAssembler a;
  size_t chunks = 0;
  for (size_t off = 1; off < size; off += step) {
    const size_t n = std::min(step, size - off);
    auto r = a.Add({data + off, n});
    if (!r.ok()) return 0;
    if (++chunks > client::kMaxChunks) std::abort();  // the assembler must have refused
    if (!r->has_value()) continue;
    auto st = proto::DecodeStanza(**r);
    if (!st.ok()) continue;
    if (st->version() != proto::kStanzaVersion) std::abort();
    switch (st->body_case()) {
      case wire::Stanza::kMessageDelivery: {
        auto c = client::CheckDelivery(st->messagedelivery());
        if (c.ok() && !client::ValidMessageID(c->message_id)) std::abort();
        if (client::DeliveryKey(st->messagedelivery()).size() != 32) std::abort();
        break;
      }
      case wire::Stanza::kReceiptDelivery:
        (void)ParseJID(st->receiptdelivery().chat());
        for (const auto& id : st->receiptdelivery().messageids()) (void)client::ValidMessageID(id);
        break;
      case wire::Stanza::kDeviceLists:
        for (const auto& u : st->devicelists().users()) {
          auto l = client::VerifyDeviceList(u, 3);
          if (l.ok() && (l->devices.empty() || l->devices.size() > client::kMaxDevicesPerUser || l->seq < 3))
            std::abort();
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
