/*
 * Checks the device list the server sends for one user and, from a list that passes, confirms a
 * device's changed identity key. VerifyDeviceList keeps no state: it takes the list and the lowest
 * seq it may accept and returns a map of device number to key. Client::confirmIdentity fetches the
 * list, supplies the seq remembered for that user, stores the new seq once the list has passed and
 * only then offers the key to the signal store.
 */
#include "e2ee/client/directory.h"

#include <algorithm>
#include <set>

#include "e2ee/client/client.h"
#include "e2ee/proto/icdc.pb.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

core::Result<VerifiedDeviceList> VerifyDeviceList(const wire::UserDevices& ud, std::optional<int32_t> accepted_seq) {
  auto fail = [&](std::string_view why) {
    return core::Error::Wrap(core::Error::New(std::string(why)),
                             fmt::format("device list for {} does not verify", ud.user().substr(0, kMaxJIDText)));
  };
  auto user = ParseJID(ud.user());
  if (!user.ok() || user->user.empty() || user->device != 0) return fail("bad user");
  if (ud.devices_size() < 1 || ud.devices_size() > static_cast<int>(kMaxDevicesPerUser)) return fail("device count");
  pb::SignedICDCIdentityList signed_list;
  if (!signed_list.ParseFromString(ud.signedlist())) return fail("signed list does not parse");
  pb::ICDCIdentityList list;
  if (!list.ParseFromString(signed_list.details())) return fail("identity list does not parse");
  const int idx = list.signingdeviceindex();
  if (idx < 0 || idx >= list.devices_size()) return fail("bad signing index");
  const std::string& signer = list.devices(idx);
  // Both lengths are checked before the copies below, because std::copy into a fixed array does no
  // bounds check of its own.
  if (signer.size() != 32 || signed_list.signature().size() != 64) return fail("bad signature");
  Key32 signer_key;
  std::copy(signer.begin(), signer.end(), signer_key.begin());
  Signature64 sig;
  std::copy(signed_list.signature().begin(), signed_list.signature().end(), sig.begin());
  // The signature covers the bytes as they were received. Serializing the parsed list again could
  // give different bytes for the same content, so the raw string is what gets verified.
  const std::string& details = signed_list.details();
  if (!VerifyXEdDSA(signer_key, {reinterpret_cast<const uint8_t*>(details.data()), details.size()}, sig))
    return fail("signature does not verify");
  // An equal seq passes, since the same list may be fetched again: with 7 accepted before, 7 and 8
  // pass and 6 fails.
  if (accepted_seq && list.seq() < *accepted_seq) return fail("list rolled back");
  const std::set<std::string> signed_keys(list.devices().begin(), list.devices().end());
  VerifiedDeviceList out;
  out.user = *user;
  out.seq = list.seq();
  std::set<std::string> seen;
  for (const auto& dev : ud.devices()) {
    // The range check comes before the cast to uint16_t below, which would otherwise turn device
    // number 65537 into 1.
    if (dev.identitykey().size() != 32 || dev.devicenumber() > 0xFFFF) return fail("bad device entry");
    if (!signed_keys.count(dev.identitykey())) return fail("identity key not in the signed list");
    if (!seen.insert(dev.identitykey()).second) return fail("identity key listed twice");
    Key32 k;
    std::copy(dev.identitykey().begin(), dev.identitykey().end(), k.begin());
    if (!out.devices.emplace(static_cast<uint16_t>(dev.devicenumber()), k).second) return fail("device listed twice");
  }
  return out;
}

bool Client::confirmIdentity(const JID& device) {
  wire::Stanza q;
  q.mutable_devicelistquery()->add_users(device.UserJID().String());
  auto conn = current();
  if (!conn) return false;
  auto r = Request(conn->Ctx(), std::move(q), "device list");
  if (!r.ok()) {
    log_->Warn("Failed to fetch device list of %s: %v", WALogArgs(device.UserJID().String(), r.error()));
    return false;
  }
  for (const auto& ud : r->devicelists().users()) {
    auto user = ParseJID(ud.user());
    if (!user.ok() || user->UserJID() != device.UserJID()) continue;
    std::optional<int32_t> seq;
    {
      // The lock covers just the map lookup here and the store further down, so it is not held
      // during signature checking.
      std::lock_guard lk(dedupe_mu_);
      auto it = accepted_seq_.find(user->UserJID().String());
      if (it != accepted_seq_.end()) seq = it->second;
    }
    auto list = VerifyDeviceList(ud, seq);
    if (!list.ok()) {
      log_->Warn("Ignoring device list: %v", WALogArgs(list.error()));
      return false;
    }
    {
      std::lock_guard lk(dedupe_mu_);
      // The seq is kept even when the asked device turns out to be absent from the list, so an
      // older list for this user fails from now on.
      accepted_seq_[user->UserJID().String()] = list->seq;
    }
    auto it = list->devices.find(device.device);
    if (it == list->devices.end()) return false;
    signal::SignalStore* ss = signalStore();
    if (!ss) return false;
    auto changed = ss->AcceptIdentityChange(conn->Ctx(), signal::ConfirmedIdentity{device, it->second});
    // True tells handleDelivery to run its batch again, so a store error and "nothing changed"
    // both count as not confirmed.
    return changed.ok() && *changed;
  }
  return false;
}

}  // namespace corvane::e2ee::client
