// A simulated E2EE device: a real Signal party on libsignal-protocol-c with
// an in-memory store of its own (identity, registration id, signed pre-key,
// one-time pre-keys, sessions, sender keys). The simulator's friends and
// the account's second device are made of these; they encrypt to the
// bridge's device from the bundles the chat server hands out, and decrypt
// what the bridge sends them.
//
// Addresses are (user, device number); the names stay inside this store,
// so they need not match anyone else's.
//
// Thread-safety: all methods are safe from any thread (one lock per device).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

struct signal_context;
struct signal_protocol_store_context;

namespace corvane::metasim {

struct SimBundle {
  uint32_t registration_id = 0;
  uint32_t device = 0;
  std::string identity;  // 32 bytes
  uint32_t signed_pre_key_id = 0;
  std::string signed_pre_key;  // 32 bytes
  std::string signed_pre_key_signature;  // 64 bytes
  std::optional<std::pair<uint32_t, std::string>> pre_key;  // id, 32 bytes
};

// libsignal's ciphertext types as they travel.
enum class SimCiphertextType { kPreKey = 1, kMessage = 2 };

class SimDevice {
 public:
  static core::Result<std::unique_ptr<SimDevice>> New(std::string user, uint32_t device);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& User() const { return user_; }
  uint32_t Device() const { return device_; }
  // "user:device@msgr"
  std::string JID() const;
  const std::string& IdentityPublic() const { return identity_pub_; }  // 32 bytes
  uint32_t RegistrationID() const { return registration_id_; }
  // Its own bundle with the next unused one-time pre-key (consumed), or
  // none when all are used.
  SimBundle OwnBundle(bool with_pre_key);
  // XEdDSA signature by the identity key.
  core::Result<std::string> Sign(const std::string& message);

  // Pairwise: builds a session from `bundle` of (user, device).
  core::Error BuildSession(const std::string& user, uint32_t device, const SimBundle& bundle);
  bool HasSession(const std::string& user, uint32_t device);
  void DeleteSession(const std::string& user, uint32_t device);
  core::Result<std::pair<SimCiphertextType, std::string>> Encrypt(const std::string& user, uint32_t device,
                                                                   const std::string& plaintext);
  core::Result<std::string> Decrypt(const std::string& user, uint32_t device, SimCiphertextType type,
                                    const std::string& ciphertext);

  // Groups: the serialised sender-key distribution message of this
  // device's sender key in `group` (made on first use), the group
  // ciphertext of `plaintext`, and the receiving side.
  core::Result<std::string> SenderKeyDistribution(const std::string& group);
  core::Result<std::string> GroupEncrypt(const std::string& group, const std::string& plaintext);
  core::Error ProcessSenderKeyDistribution(const std::string& group, const std::string& user, uint32_t device,
                                           const std::string& distribution);
  core::Result<std::string> GroupDecrypt(const std::string& group, const std::string& user, uint32_t device,
                                         const std::string& ciphertext);

  // The store, for the callbacks.
  struct Store {
    std::string identity_pub33, identity_priv;
    uint32_t registration_id = 0;
    std::map<std::pair<std::string, int32_t>, std::string> sessions;
    std::map<std::pair<std::string, int32_t>, std::string> identities;
    std::map<uint32_t, std::string> pre_keys;
    std::map<uint32_t, std::string> signed_pre_keys;
    std::map<std::string, std::string> sender_keys;  // group + "\0" + name + "\0" + device
  };

 private:
  SimDevice() = default;

  std::string user_;
  uint32_t device_ = 0;
  std::string identity_pub_;
  uint32_t registration_id_ = 0;
  uint32_t signed_pre_key_id_ = 1;
  std::string signed_pre_key_pub_, signed_pre_key_sig_;
  std::vector<std::pair<uint32_t, std::string>> unused_pre_keys_;  // guarded by mu_
  std::recursive_mutex mu_;
  Store store_;  // guarded by mu_
  signal_context* ctx_ = nullptr;
  signal_protocol_store_context* store_ctx_ = nullptr;
};

}  // namespace corvane::metasim
