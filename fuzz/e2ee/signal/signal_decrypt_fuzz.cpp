// Decrypts arbitrary bytes at a device that holds live sessions: as a
// pre-key message, a normal message, a sender-key message and a sender-key
// distribution. The first input byte picks the kind. Refusals are errors;
// nothing may crash, and a refused message must leave the peer's session as
// it was.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "e2ee/signal/signal_store.h"

namespace {

using namespace corvane::e2ee;
using corvane::core::Context;

struct World {
  std::unique_ptr<DeviceStore> alice_store, bob_store;
  std::unique_ptr<signal::SignalStore> alice, bob;
  JID alice_jid{"100001", 0, 0, "msgr"};
  JID bob_jid{"100002", 0, 0, "msgr"};
  const char* group = "4242@g.us";
};

void check(bool ok) {
  if (!ok) std::abort();
}

World* world() {
  static World* w = [] {
    auto* w = new World;
    const Context bg = Context::Background();
    auto a = newFreshInMemoryDeviceStore(SystemRandom());
    auto b = newFreshInMemoryDeviceStore(SystemRandom());
    check(a.ok() && b.ok());
    w->alice_store = std::move(*a);
    w->bob_store = std::move(*b);
    auto sa = signal::SignalStore::New(*w->alice_store);
    auto sb = signal::SignalStore::New(*w->bob_store);
    check(sa.ok() && sb.ok());
    w->alice = std::move(*sa);
    w->bob = std::move(*sb);
    // A session both ways, and Alice's sender key known to Bob.
    auto bundle = w->bob->LocalBundle(bg, 0);
    check(bundle.ok());
    check(!w->alice->ProcessBundle(bg, w->bob_jid, *bundle));
    const uint8_t hi[] = {'h', 'i'};
    auto m = w->alice->Encrypt(bg, w->bob_jid, hi);
    check(m.ok());
    check(w->bob->Decrypt(bg, w->alice_jid, m->type, m->data).ok());
    auto r = w->bob->Encrypt(bg, w->alice_jid, hi);
    check(r.ok());
    check(w->alice->Decrypt(bg, w->bob_jid, r->type, r->data).ok());
    auto dist = w->alice->CreateSenderKeyDistribution(bg, w->group, w->alice_jid);
    check(dist.ok());
    check(!w->bob->ProcessSenderKeyDistribution(bg, w->group, w->alice_jid, *dist));
    // Keep more pre-keys around so that pre-key messages find one.
    check(w->bob_store->GetOrGenPreKeys(bg, 4).ok());
    return w;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World* w = world();
  const Context bg = Context::Background();
  std::span<const uint8_t> body(data + 1, size - 1);
  const auto before = w->bob_store->GetSession(bg, w->alice_jid.SignalAddress());
  corvane::core::Error err;
  switch (data[0] % 4) {
    case 0:
      err = w->bob->Decrypt(bg, w->alice_jid, signal::MessageType::kPreKeyMessage, body).error();
      break;
    case 1:
      err = w->bob->Decrypt(bg, w->alice_jid, signal::MessageType::kMessage, body).error();
      break;
    case 2:
      err = w->bob->GroupDecrypt(bg, w->group, w->alice_jid, body).error();
      break;
    case 3:
      // Into a group of its own, so that Alice's sender key stays usable.
      err = w->bob->ProcessSenderKeyDistribution(bg, "other@g.us", w->alice_jid, body);
      break;
  }
  if (err) {
    const auto after = w->bob_store->GetSession(bg, w->alice_jid.SignalAddress());
    if (!before.ok() || !after.ok() || *before != *after) std::abort();
  }
  return 0;
}
