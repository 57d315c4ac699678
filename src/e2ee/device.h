// The E2EE device record: the device's keys, registration and identity,
// and the references to the stores that keep its protocol state.
//
// The live record is handed to the E2EE client library, which reads it and
// calls the store roles through it. CloneDevice makes a copy that shares no
// byte string with the original (key pairs rebuilt from their private keys,
// public keys derived once per private key and remembered by its hash; the
// signed identity deep-copied); the role references, which all point at
// the one store, are copied as they are. A record wipes its private keys
// and ADV secret key when destroyed.
//
// Thread-safety: a plain record; whoever shares one must synchronise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "e2ee/device_identity.pb.h"
#include "e2ee/jid.h"
#include "e2ee/keys.h"
#include "e2ee/store_roles.h"

namespace corvane::e2ee {

using UUID = std::array<uint8_t, 16>;
using SignedDeviceIdentity = pb::SignedDeviceIdentity;

struct Device {
  Device() = default;
  Device(const Device&) = default;
  Device(Device&&) = default;
  Device& operator=(const Device&) = default;
  Device& operator=(Device&&) = default;
  ~Device();

  KeyPair noise_key;
  KeyPair identity_key;
  PreKey signed_pre_key;
  uint32_t registration_id = 0;
  Bytes adv_secret_key;
  UUID facebook_uuid{};  // all zero: none
  std::optional<JID> id;  // none until registered
  std::shared_ptr<SignedDeviceIdentity> account;  // null: none
  bool initialized = false;

  // The store roles; all point at the device's store.
  IdentityStore* identities = nullptr;
  SessionStore* sessions = nullptr;
  PreKeyStore* pre_keys = nullptr;
  SenderKeyStore* sender_keys = nullptr;
  DeviceContainer* container = nullptr;
  AppStateSyncKeyStore* app_state_keys = nullptr;
  AppStateStore* app_state = nullptr;
  ContactStore* contacts = nullptr;
  ChatSettingsStore* chat_settings = nullptr;
  MsgSecretStore* msg_secrets = nullptr;
  PrivacyTokenStore* privacy_tokens = nullptr;
  LIDStore* lids = nullptr;
  EventBuffer* event_buffer = nullptr;
};

// A deep copy of `d` (see the header comment).
Device CloneDevice(const Device& d);

// The placeholder identity of a device without a real one: empty details, an
// all-zero 32-byte account signature key, all-zero 64-byte signatures.
std::shared_ptr<SignedDeviceIdentity> PlaceholderDeviceIdentity();

}  // namespace corvane::e2ee
