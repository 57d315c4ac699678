// The server side of sends for the in-test chat server: friends' devices
// and the account's other devices as real Signal parties with stores of
// their own, signed device lists, bundles, and messageSend checked as the
// protocol's server checks it (participants exactly the current devices,
// else 409 with the lists; a re-send only of an accepted id to one
// device). Each copy is decrypted by the party it is for (unless turned
// off, for benchmarks). Answers can be scripted: 409, 429, 503, 403, no
// answer, or a dropped connection.
//
// Thread-safety: all methods from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "e2ee/client/support/chat_server.h"
#include "e2ee/device_store.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::testing {

// A device of another party (a friend's, or our account's other one).
struct Party {
  explicit Party(JID j);
  JID jid;
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<signal::SignalStore> ss;
  KeyPair identity;
};

// What one device decrypted from one messageSend.
struct Received {
  std::string id;
  std::string chat;
  JID device;
  int type = 0;
  std::string ciphertext;
  pb::wire::DevicePlaintext plain;
};

// The server's answer to the next messageSend.
enum class Next { kAccept, kStale, kBusy, kUnavailable, kRefuse, kStall, kDrop };

class SendWorld {
 public:
  // Installs itself as `server`'s handler; `self` is the client's device.
  SendWorld(TestChatServer& server, JID self, Key32 self_key);

  void Add(Party* p);
  // Removes a device from its account's list (no notice).
  void Remove(const JID& device);
  void Script(std::vector<Next> next);
  // Off: copies are not decrypted (benchmarks measure the sender).
  void SetDecrypt(bool on);

  std::vector<Received> Got() const;
  std::vector<pb::wire::MessageSend> Sends() const;
  size_t SendCount() const;
  std::vector<pb::wire::ChatPresence> Presence() const;
  int ListQueries() const;
  int BundleQueries() const;
  // What went wrong on the server's side (undecryptable copies, bad
  // re-sends); empty when all was well.
  std::vector<std::string> Faults() const;
  // Set once a kDrop send arrived; the test then drops the connection.
  bool Dropping() const;

  // The account's signed list: every device's key, signed by the first.
  pb::wire::UserDevices ListOf(const JID& user) const;  // requires mu_

 private:
  Party* find(const std::string& device);  // requires mu_
  bool handle(const pb::wire::Stanza& in, pb::wire::Stanza& out);
  bool messageSend(const pb::wire::Stanza& in, pb::wire::Stanza& out);  // requires mu_

  TestChatServer& server_;
  const JID self_;
  const Key32 self_key_;
  mutable std::mutex mu_;
  std::vector<Party*> parties_;             // guarded by mu_
  std::deque<Next> script_;                 // guarded by mu_
  std::vector<Received> got_;               // guarded by mu_
  std::vector<pb::wire::MessageSend> sends_;  // guarded by mu_
  size_t send_count_ = 0;                   // guarded by mu_
  std::vector<pb::wire::ChatPresence> presence_;  // guarded by mu_
  std::vector<std::string> faults_;         // guarded by mu_
  std::set<std::string> accepted_;          // guarded by mu_
  int list_queries_ = 0;                    // guarded by mu_
  int bundle_queries_ = 0;                  // guarded by mu_
  bool drop_ = false;                       // guarded by mu_
  bool decrypt_ = true;                     // guarded by mu_
  mutable int32_t seq_ = 0;                 // guarded by mu_
};

}  // namespace corvane::e2ee::testing
