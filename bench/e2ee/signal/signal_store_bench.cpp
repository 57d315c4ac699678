// Signal encrypt+decrypt pairs per second on an established session, with
// both device stores memory-only and with both host-persisted (every
// commit hands the whole device data to a callback that keeps it, as the
// host round trip would). Each pair is two store transactions: the
// sender's session update and the receiver's. The argument is the number
// of other sessions each store holds, since every commit serialises the
// whole state.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::signal {
namespace {

using core::Context;

struct Side {
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<SignalStore> sig;
  JID jid;
  std::string kept;
};

void must(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<Side> side(std::string user, bool host, int64_t others) {
  auto s = std::make_unique<Side>();
  auto st = newFreshInMemoryDeviceStore(SystemRandom());
  must(st.ok());
  s->store = std::move(*st);
  s->jid = JID{std::move(user), 0, 0, "msgr"};
  if (others > 0) {
    std::map<std::string, Bytes> filler;
    for (int64_t i = 0; i < others; ++i) filler.emplace("9" + std::to_string(i) + ".0", Bytes(600, 0x5a));
    must(!s->store->PutManySessions(Context::Background(), filler));
  }
  if (host) {
    s->store->SetDataChangedCallback([p = s.get()](const Context&, std::string text, uint64_t) {
      p->kept = std::move(text);
      return core::Error();
    });
  }
  auto sig = SignalStore::New(*s->store);
  must(sig.ok());
  s->sig = std::move(*sig);
  return s;
}

void BM_SignalPair(benchmark::State& state, bool host) {
  const Context bg = Context::Background();
  auto alice = side("100001", host, state.range(0));
  auto bob = side("100002", host, state.range(0));
  auto bundle = bob->sig->LocalBundle(bg, 0);
  must(bundle.ok());
  must(!alice->sig->ProcessBundle(bg, bob->jid, *bundle));
  const Bytes text(64, 'x');
  auto first = alice->sig->Encrypt(bg, bob->jid, text);
  must(first.ok() && bob->sig->Decrypt(bg, alice->jid, first->type, first->data).ok());
  auto reply = bob->sig->Encrypt(bg, alice->jid, text);
  must(reply.ok() && alice->sig->Decrypt(bg, bob->jid, reply->type, reply->data).ok());
  for (auto _ : state) {
    auto c = alice->sig->Encrypt(bg, bob->jid, text);
    if (!c.ok()) std::abort();
    auto p = bob->sig->Decrypt(bg, alice->jid, c->type, c->data);
    if (!p.ok()) std::abort();
  }
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_SignalPair, memory_only, false)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignalPair, host_persisted, true)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::e2ee::signal

BENCHMARK_MAIN();
