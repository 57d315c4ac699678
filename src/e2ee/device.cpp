#include "e2ee/device.h"

#include "e2ee/secure_wipe.h"

namespace corvane::e2ee {

// The key pairs wipe themselves.
Device::~Device() { SecureWipe(adv_secret_key); }

Device CloneDevice(const Device& d) {
  Device out;
  out.noise_key = KeyPair::FromPrivate(d.noise_key.priv);
  out.identity_key = KeyPair::FromPrivate(d.identity_key.priv);
  out.signed_pre_key = ClonePreKey(d.signed_pre_key);
  out.registration_id = d.registration_id;
  out.adv_secret_key = Bytes(d.adv_secret_key.begin(), d.adv_secret_key.end());
  out.facebook_uuid = d.facebook_uuid;
  out.id = d.id;
  if (d.account) out.account = std::make_shared<SignedDeviceIdentity>(*d.account);
  out.initialized = d.initialized;
  out.identities = d.identities;
  out.sessions = d.sessions;
  out.pre_keys = d.pre_keys;
  out.sender_keys = d.sender_keys;
  out.container = d.container;
  out.app_state_keys = d.app_state_keys;
  out.app_state = d.app_state;
  out.contacts = d.contacts;
  out.chat_settings = d.chat_settings;
  out.msg_secrets = d.msg_secrets;
  out.privacy_tokens = d.privacy_tokens;
  out.lids = d.lids;
  out.event_buffer = d.event_buffer;
  return out;
}

std::shared_ptr<SignedDeviceIdentity> PlaceholderDeviceIdentity() {
  auto id = std::make_shared<SignedDeviceIdentity>();
  id->set_details("");
  id->set_account_signature_key(std::string(32, '\0'));
  id->set_account_signature(std::string(64, '\0'));
  id->set_device_signature(std::string(64, '\0'));
  return id;
}

}  // namespace corvane::e2ee
