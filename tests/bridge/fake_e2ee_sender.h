// A stand-in of the E2EE library client for tests of the send operations:
// it records every send, presence, key and upload it is asked for and
// answers as the test set it up. Message keys come from the real key
// builder over the account's own JID.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/web_client.h"
#include "e2ee/message_key.h"

namespace corvane::bridge::testing {

// Implements E2EEClient in memory: each send, presence, key request and upload is appended to its
// own list under mu, and the reply comes from the members a test has set, or from a built-in
// success. The answer functions run without mu held, so they may block or call Sends() without
// deadlocking. They are also read without the lock, so set them before other threads start
// calling.
class FakeE2EESender : public E2EEClient {
 public:
  struct Sent {
    bool ctx_done = false;  // the context had ended when the call returned
    bool ctx_has_deadline = false;
    e2ee::JID to;
    e2ee::pb::ConsumerApplication message;
    // A copy of what the caller's pointer referred to, or nullopt when it was null.
    std::optional<e2ee::pb::MessageApplication::Metadata> metadata;
    e2ee::client::SendOptions options;
  };
  struct Presence {
    bool ctx_has_deadline = false;
    bool ctx_done = false;
    std::string state, media;
    e2ee::JID chat;
  };
  struct KeyAsk {
    e2ee::JID chat;
    std::optional<e2ee::JID> sender;
    std::string id;
  };
  struct Uploaded {
    std::vector<uint8_t> data;
    e2ee::mediacrypto::MediaType type;
    bool ctx_has_deadline = false;
  };

  bool IsConnected() const override { return connected; }
  void Disconnect() override { connected = false; }

  // Gets the reply first and records afterwards, so ctx_done shows the context as it stood once
  // the answer had finished. A send whose answer is an error is recorded too.
  core::Result<e2ee::client::SendResponse> SendFBMessage(const core::Context& ctx, const e2ee::JID& to,
                                                         const e2ee::pb::ConsumerApplication& message,
                                                         const e2ee::pb::MessageApplication::Metadata* metadata,
                                                         const e2ee::client::SendOptions& options) override {
    // The default reply echoes the caller's options.ID, so the ID in the response matches the one
    // that was sent.
    core::Result<e2ee::client::SendResponse> r = answer ? answer(ctx) : core::Result<e2ee::client::SendResponse>(
                                                                          e2ee::client::SendResponse{server_ts, options.ID});
    std::lock_guard lk(mu);
    Sent s{ctx.Done(), ctx.Deadline().has_value(), to, message, std::nullopt, options};
    if (metadata) s.metadata = *metadata;
    sent.push_back(std::move(s));
    return r;
  }
  core::Error SendChatPresence(const core::Context& ctx, std::string_view state, std::string_view media,
                               const e2ee::JID& chat) override {
    std::lock_guard lk(mu);
    // The fields are filled by position and the deadline flag comes first here, unlike in Sent;
    // both flags are bool, so a swap would still compile.
    presences.push_back({ctx.Deadline().has_value(), ctx.Done(), std::string(state), std::string(media), chat});
    return presence_error;
  }
  // Const in the interface, which is why mu and keys are mutable.
  e2ee::pb::WACommon::MessageKey BuildMessageKey(const e2ee::JID& chat, const std::optional<e2ee::JID>& sender,
                                                 std::string_view id) const override {
    std::lock_guard lk(mu);
    keys.push_back({chat, sender, std::string(id)});
    return e2ee::BuildMessageKey(chat, sender, id, own);
  }
  core::Result<e2ee::client::UploadResponse> Upload(const core::Context& ctx, std::span<const uint8_t> plaintext,
                                                    e2ee::mediacrypto::MediaType type) override {
    {
      // The lock ends with this block, before upload_answer runs; failed uploads are therefore
      // recorded as well.
      std::lock_guard lk(mu);
      uploads.push_back({std::vector<uint8_t>(plaintext.begin(), plaintext.end()), type, ctx.Deadline().has_value()});
    }
    if (upload_answer) return upload_answer();
    return GoodUpload();
  }

  // The key and the two hashes have different fill bytes, so a test can tell when two of them are
  // mixed up.
  static e2ee::client::UploadResponse GoodUpload() {
    e2ee::client::UploadResponse u;
    u.DirectPath = "/e2ee/m/0123456789abcdef0123456789abcdef";
    u.Handle = "handle-1";
    u.ObjectID = "object-1";
    u.MediaKey = core::Bytes(32, 0x11);
    u.FileSHA256 = core::Bytes(32, 0x22);
    u.FileEncSHA256 = core::Bytes(32, 0x33);
    return u;
  }

  // Returns a copy, so a test can inspect it while other threads keep sending.
  std::vector<Sent> Sends() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::atomic<bool> connected{true};
  // The user part equals the id of the user that FakeWebClient's page load returns.
  e2ee::JID own{"100042", 0, 7, "msgr"};
  int64_t server_ts = 1'700'000'123'456;
  // Answers each send; a success with server_ts when unset.
  std::function<core::Result<e2ee::client::SendResponse>(const core::Context&)> answer;
  std::function<core::Result<e2ee::client::UploadResponse>()> upload_answer;
  core::Error presence_error;

  mutable std::mutex mu;
  std::vector<Sent> sent;                // guarded by mu
  std::vector<Presence> presences;       // guarded by mu
  mutable std::vector<KeyAsk> keys;      // guarded by mu
  std::vector<Uploaded> uploads;         // guarded by mu
};

}  // namespace corvane::bridge::testing
