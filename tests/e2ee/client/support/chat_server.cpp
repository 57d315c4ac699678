/*
 * Runs the responder side of the client's wire. A pipe pair carries the messages, PipeDialer
 * starts one thread per successful dial, and that thread stays in Serve from the handshake through
 * the login to the end of the stanza loop. Script setters and observers meet those threads through
 * mu_ and cv_, with current_ naming the logged-in connection. Pushes enter queue_ in Deliver, go
 * out through sendQueued and stay queued until a deliveryAck erases them. mu_ is released before
 * send() is called, so it is not held while write_mu is taken or a pipe is used.
 */
#include "e2ee/client/support/chat_server.h"

#include <algorithm>
#include <set>

#include <openssl/bytestring.h>
#include <openssl/mem.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>

#include "e2ee/client/connection.h"
#include "e2ee/client/server_cert.h"
#include "e2ee/noise/handshake_state.h"
#include "e2ee/proto/stanza_codec.h"

namespace corvane::e2ee::testing {

namespace wire = pb::wire;
using core::Bytes;

// ---- pipes -------------------------------------------------------------------

namespace {

// One queue per direction, owned jointly by the two ends. Closing or destroying either end closes
// both queues, which is how the other side learns of it.
struct PipeShared {
  core::BoundedQueue<Bytes> a_to_b{4096};
  core::BoundedQueue<Bytes> b_to_a{4096};
  void Close() {
    a_to_b.Close();
    b_to_a.Close();
  }
};

class PipeEnd final : public MessageConn {
 public:
  PipeEnd(std::shared_ptr<PipeShared> s, bool a) : s_(std::move(s)), a_(a) {}
  ~PipeEnd() override { Close(); }
  core::Error Send(const core::Context& ctx, std::vector<uint8_t> message) override {
    if (core::Error e = ctx.Err()) return e;
    auto& q = a_ ? s_->a_to_b : s_->b_to_a;
    // Any push status other than kOk reaches the caller as the same error.
    if (q.TryPush(std::move(message)) != core::PushStatus::kOk) return core::Error::New("pipe closed");
    return core::Error();
  }
  core::Result<Bytes> Receive(const core::Context& ctx) override {
    auto& q = a_ ? s_->b_to_a : s_->a_to_b;
    auto r = q.Pop(ctx);
    if (!r.ok()) {
      if (core::Is(r.error(), core::ErrQueueClosed())) return core::Error::New("pipe closed");
      // A receive that fails for another reason than a closed queue, such as an expired context,
      // closes both directions, so a timed-out read ends the connection.
      Close();
      return r.error();
    }
    return std::move(*r);
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<PipeShared> s_;
  bool a_;
};

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::pair<std::unique_ptr<MessageConn>, std::unique_ptr<MessageConn>> NewPipe() {
  auto s = std::make_shared<PipeShared>();
  return {std::make_unique<PipeEnd>(s, true), std::make_unique<PipeEnd>(s, false)};
}

// Joins the Serve threads, so it blocks until each connection has ended: close the client ends or
// Drop() the server's connection first. The server must outlive this object because those threads
// still use it.
PipeDialer::~PipeDialer() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

// A positive n is counted down by Dial, a negative one never reaches zero. With n = 2 the next two
// dials fail and the third connects; with n = 0 none fails.
void PipeDialer::FailDials(core::Error e, int n) {
  std::lock_guard lk(mu_);
  fail_ = std::move(e);
  fail_left_ = n;
}

core::Result<std::unique_ptr<MessageConn>> PipeDialer::Dial(const core::Context& ctx, const std::string&,
                                                            const client::UpgradeHeaders& headers,
                                                            const std::string&, size_t) {
  // Counted ahead of the checks, so cancelled and scripted-to-fail dials show up in Dials() too.
  ++dials_;
  if (core::Error e = ctx.Err()) return e;
  std::lock_guard lk(mu_);
  if (fail_ && fail_left_ != 0) {
    if (fail_left_ > 0) --fail_left_;
    return fail_;
  }
  server_->SetHeaders(headers);
  auto [c, s] = NewPipe();
  // Ownership passes through a raw pointer here; the lambda wraps it again as soon as the thread
  // runs, and Serve then owns the end.
  MessageConn* server_end = s.release();
  threads_.emplace_back([this, server_end] { server_->Serve(std::unique_ptr<MessageConn>(server_end)); });
  return std::move(c);
}

// ---- the server --------------------------------------------------------------

struct TestChatServer::Conn {
  std::unique_ptr<MessageConn> mc;
  std::mutex write_mu;
  noise::CipherState send;
  // Only the thread running Serve touches recv and the assembler, so neither needs a lock.
  noise::CipherState recv;
  client::ChunkAssembler assembler;
  std::set<uint64_t> sent;  // queue ids sent on this connection (guarded by the server's mu_)
};

// Makes two separate keys: an X25519 pair for the Noise handshake and a P-256 root that signs the
// certificate naming it. Trust() hands out the root's encoded public key, which differs for each
// server built.
TestChatServer::TestChatServer(std::string host, std::shared_ptr<core::Clock> clock)
    : host_(std::move(host)), clock_(std::move(clock)), cert_host_(host_) {
  auto kp = crypto::GenerateX25519KeyPair();
  static_ = std::move(*kp);
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(ec);
  EVP_PKEY* key = EVP_PKEY_new();
  // The EVP_PKEY takes ownership of the EC key, so the destructor frees only the former.
  EVP_PKEY_assign_EC_KEY(key, ec);
  root_key_ = key;
  bssl::ScopedCBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  CBB_init(cbb.get(), 128);
  EVP_marshal_public_key(cbb.get(), key);
  // CBB_finish passes the buffer to the caller, hence the OPENSSL_free after the copy.
  CBB_finish(cbb.get(), &der, &len);
  root_spki_.assign(der, der + len);
  OPENSSL_free(der);
  const int64_t now = clock_->UnixNanos() / 1'000'000'000;
  not_before_ = now - 3600;
  not_after_ = now + 86400;
}

// Closes the current connection but waits for no thread. Calls to Serve must have returned by now,
// since they use members that are about to go.
TestChatServer::~TestChatServer() {
  Drop();
  EVP_PKEY_free(static_cast<EVP_PKEY*>(root_key_));
}

client::ServerTrust TestChatServer::Trust() const { return client::ServerTrust{{root_spki_}}; }

void TestChatServer::RegisterDevice(const JID& device, const Key32& identity_pub) {
  std::lock_guard lk(mu_);
  devices_[device.String()] = identity_pub;
}

void TestChatServer::QueueLoginFailure(uint32_t code, uint64_t retry_after_ms) {
  std::lock_guard lk(mu_);
  login_failures_.emplace_back(code, retry_after_ms);
}

void TestChatServer::SetPreKeyCount(uint32_t n) {
  std::lock_guard lk(mu_);
  pre_key_count_ = n;
}

void TestChatServer::SetCertificate(std::string host, int64_t not_before, int64_t not_after) {
  std::lock_guard lk(mu_);
  cert_host_ = std::move(host);
  not_before_ = not_before;
  not_after_ = not_after;
}

void TestChatServer::SetDeviceList(const std::string& user, wire::UserDevices ud) {
  std::lock_guard lk(mu_);
  lists_[user] = std::move(ud);
}

void TestChatServer::SetHeaders(const client::UpgradeHeaders& h) {
  std::lock_guard lk(mu_);
  headers_.clear();
  for (const auto& [k, v] : h) headers_.push_back(k + ": " + v);
}

core::Error TestChatServer::send(Conn& c, wire::Stanza st) {
  auto bytes = proto::EncodeStanza(std::move(st));
  if (!bytes.ok()) return bytes.error();
  // Held for the whole stanza. Noise nonces are counted implicitly, so messages must reach the
  // wire in the order they were encrypted; two threads swapping nonces 5 and 6 would make the
  // peer's decryption fail. It also keeps one stanza's chunks together.
  std::lock_guard lk(c.write_mu);
  for (Bytes& chunk : client::ChunkStanza(*bytes)) {
    Bytes ct;
    if (core::Error e = c.send.EncryptWithAd({}, chunk, ct)) return e;
    if (core::Error e = c.mc->Send(core::Context::Background(), std::move(ct))) return e;
  }
  return core::Error();
}

// Chooses the entries under mu_ and sends them after releasing it. A failed send is ignored: the
// id stays marked for this connection, but the entry is still in queue_ and goes out on the next
// one, whose `sent` starts empty.
void TestChatServer::sendQueued(Conn& c) {
  std::vector<wire::Stanza> out;
  {
    std::lock_guard lk(mu_);
    // The map yields ids in ascending order, and insert().second is true only the first time. With
    // 3, 4, 5 queued and 3 already sent, 4 and 5 go out, even if Deliver and Serve get here
    // together.
    for (auto& [id, st] : queue_)
      if (c.sent.insert(id).second) out.push_back(st);
  }
  for (auto& st : out) (void)send(c, std::move(st));
}

uint64_t TestChatServer::Deliver(wire::Stanza push) {
  std::shared_ptr<Conn> c;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_queue_id_++;
    switch (push.body_case()) {
      case wire::Stanza::kMessageDelivery:
        push.mutable_messagedelivery()->set_queueid(id);
        break;
      case wire::Stanza::kReceiptDelivery:
        push.mutable_receiptdelivery()->set_queueid(id);
        break;
      case wire::Stanza::kDeviceListNotice:
        push.mutable_devicelistnotice()->set_queueid(id);
        break;
      // Other bodies are queued as well, but carry no queue id for the client to acknowledge.
      default:
        break;
    }
    // Copied once the id is set and before push is moved from, so a redelivery carries the same
    // queue id.
    last_delivered_ = push;
    queue_[id] = std::move(push);
    // Read under the same lock as the insertion. If no login is complete yet, Serve's last
    // sendQueued picks the entry up.
    c = current_;
  }
  if (c) sendQueued(*c);
  return id;
}

wire::Stanza TestChatServer::LastDelivered() const {
  std::lock_guard lk(mu_);
  return last_delivered_;
}

core::Error TestChatServer::PushNow(wire::Stanza push) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    c = current_;
  }
  if (!c) return core::Error::New("no connection");
  return send(*c, std::move(push));
}

void TestChatServer::StreamError(uint32_t code) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    c = current_;
  }
  if (!c) return;
  wire::Stanza st;
  st.mutable_streamerror()->set_code(code);
  (void)send(*c, std::move(st));
  // Makes the Receive in Serve fail; Serve's own thread then clears current_ and counts the
  // connection as ended.
  c->mc->Close();
}

// Returns without waiting for Serve to notice; use WaitConnectionsEnded for that.
void TestChatServer::Drop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    c = current_;
  }
  if (c) c->mc->Close();
}

// Three handshake messages, the login checks, the replacement of an older connection, the offline
// burst, then the read loop. Each early exit goes through finish, so ended_ catches up with
// connections_.
void TestChatServer::Serve(std::unique_ptr<MessageConn> mc) {
  auto c = std::make_shared<Conn>();
  c->mc = std::move(mc);
  {
    std::lock_guard lk(mu_);
    ++connections_;
  }
  auto finish = [&] {
    c->mc->Close();
    std::lock_guard lk(mu_);
    // A connection that has been replaced must not clear its successor's entry.
    if (current_ == c) current_ = nullptr;
    ++ended_;
    cv_.notify_all();
  };
  // The deadline covers only the handshake; the stanza loop below waits without one.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto m1 = c->mc->Receive(ctx);
  // 46 bytes are the 14 skipped below plus the 32-byte X25519 ephemeral key that opens Noise XX.
  // The size is tested first so that the comparison has bytes to read.
  if (!m1.ok() || m1->size() != 46 || !std::equal(std::begin(client::kPrologue), std::end(client::kPrologue), m1->begin())) {
    cancel();
    return finish();
  }
  noise::HandshakeConfig hc;
  hc.pattern = "XX";
  hc.initiator = false;
  // The prologue is mixed into the handshake hash as well as sent in clear ahead of the first
  // message, so both sides must use identical bytes.
  hc.prologue.assign(std::begin(client::kPrologue), std::end(client::kPrologue));
  hc.s = static_;
  auto hs = noise::HandshakeState::New(std::move(hc));
  Bytes payload;
  if (hs->ReadMessage(std::span<const uint8_t>(*m1).subspan(14), payload) || !payload.empty()) {
    cancel();
    return finish();
  }
  // Built anew for each connection, so SetCertificate affects the next handshake and not one that
  // is past this point.
  wire::NoiseCertificate cert;
  {
    wire::NoiseCertificate::Details d;
    std::lock_guard lk(mu_);
    d.set_serial(1);
    const Bytes kid = client::RootKeyID(root_spki_);
    d.set_issuerkeyid(std::string(kid.begin(), kid.end()));
    d.set_key(std::string(static_.pub.begin(), static_.pub.end()));
    d.set_host(cert_host_);
    d.set_notbefore(not_before_);
    d.set_notafter(not_after_);
    cert.set_details(d.SerializeAsString());
    // The signature covers the context string followed by the exact serialized details placed in
    // the certificate.
    std::string msg(client::kServerCertContext);
    msg += cert.details();
    bssl::ScopedEVP_MD_CTX md;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(root_key_));
    size_t sig_len = 0;
    // The call without a buffer yields the maximum size. A DER-encoded ECDSA signature varies in
    // length, so the second call reports the real one and the string is cut to it, for example
    // from 72 to 71 bytes.
    EVP_DigestSign(md.get(), nullptr, &sig_len, bytesOf(msg).data(), msg.size());
    std::string sig(sig_len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<uint8_t*>(sig.data()), &sig_len, bytesOf(msg).data(), msg.size());
    sig.resize(sig_len);
    cert.set_signature(sig);
  }
  wire::ServerHello hello;
  *hello.mutable_certificate() = cert;
  Bytes m2;
  (void)hs->WriteMessage(bytesOf(hello.SerializeAsString()), m2);
  // Taken between messages 2 and 3: the client's proof travels inside message 3, so it can only
  // sign the hash as it stands here. Reading message 3 changes the hash.
  const crypto::Digest32 h = hs->HandshakeHash();
  if (c->mc->Send(ctx, std::move(m2))) {
    cancel();
    return finish();
  }
  auto m3 = c->mc->Receive(ctx);
  cancel();
  Bytes fin_bytes;
  if (!m3.ok() || hs->ReadMessage(*m3, fin_bytes)) return finish();
  wire::ClientFinish fin;
  pb::ClientPayload cp;
  if (!fin.ParseFromArray(fin_bytes.data(), static_cast<int>(fin_bytes.size())) ||
      !cp.ParseFromString(fin.clientpayload()))
    return finish();
  // From here on send() works; a refused login is also reported through these ciphers.
  auto tc = hs->TakeTransport();
  c->send = std::move(tc->send);
  c->recv = std::move(tc->receive);

  wire::Stanza lr;
  auto* res = lr.mutable_loginresult();
  uint32_t fail = 0;
  uint64_t retry_after = 0;
  {
    std::lock_guard lk(mu_);
    payload_ = cp;
    // The text must equal the String() of the JID given to RegisterDevice, as it is the lookup
    // key.
    const JID device{std::to_string(cp.username()), 0, static_cast<uint16_t>(cp.device()), "msgr"};
    auto it = devices_.find(device.String());
    Bytes proof_msg(client::kLoginProofContext.begin(), client::kLoginProofContext.end());
    proof_msg.insert(proof_msg.end(), h.begin(), h.end());
    Signature64 proof{};
    // Only a proof of exactly 64 bytes is copied, which keeps the copy within the array.
    if (fin.deviceproof().size() == 64) std::copy(fin.deviceproof().begin(), fin.deviceproof().end(), proof.begin());
    // A scripted failure comes before the device and proof checks and is used up by this login,
    // whichever device is asking.
    if (!login_failures_.empty()) {
      std::tie(fail, retry_after) = login_failures_.front();
      login_failures_.pop_front();
    } else if (it == devices_.end()) {
      fail = 415;
    } else if (!VerifyXEdDSA(it->second, proof_msg, proof)) {
      fail = 418;
    }
  }
  if (fail) {
    res->mutable_failure()->set_code(fail);
    res->mutable_failure()->set_text("refused");
    if (retry_after) res->mutable_failure()->set_retryafterms(retry_after);
    (void)send(*c, std::move(lr));
    return finish();
  }
  std::shared_ptr<Conn> older;
  {
    std::lock_guard lk(mu_);
    res->mutable_success()->set_servertimems(clock_->UnixMillis());
    res->mutable_success()->set_jid(JID{std::to_string(cp.username()), 0, static_cast<uint16_t>(cp.device()), "msgr"}.String());
    res->mutable_success()->set_prekeycount(pre_key_count_);
    res->mutable_success()->set_offlinecount(static_cast<uint32_t>(queue_.size()));
    older = current_;
  }
  // One connection is current at a time: the older one gets stream error 409 and is closed before
  // the new login is answered.
  if (older) {
    wire::Stanza se;
    se.mutable_streamerror()->set_code(409);
    (void)send(*older, std::move(se));
    older->mc->Close();
  }
  (void)send(*c, std::move(lr));
  uint32_t offline = 0;
  {
    std::lock_guard lk(mu_);
    offline = static_cast<uint32_t>(queue_.size());
  }
  // The client sees the login result, then the queued entries, then offlineComplete.
  sendQueued(*c);
  {
    wire::Stanza oc;
    oc.mutable_offlinecomplete()->set_count(offline);
    (void)send(*c, std::move(oc));
  }
  {
    std::lock_guard lk(mu_);
    // Set only after the offline burst, so PushNow cannot slip a stanza in before it. Waiters wake
    // with current_ already in place.
    current_ = c;
    ++logins_;
    cv_.notify_all();
  }
  sendQueued(*c);  // what arrived between the login and now
  for (;;) {
    auto msg = c->mc->Receive(core::Context::Background());
    if (!msg.ok()) break;
    Bytes chunk;
    if (c->recv.DecryptWithAd({}, *msg, chunk)) break;
    auto st = c->assembler.Add(chunk);
    if (!st.ok()) break;
    // The stanza is still incomplete; more chunks are needed.
    if (!st->has_value()) continue;
    auto decoded = proto::DecodeStanza(**st);
    if (!decoded.ok()) break;
    handle(*c, *decoded);
  }
  finish();
}

void TestChatServer::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void TestChatServer::handle(Conn& c, const wire::Stanza& st) {
  wire::Stanza answer;
  answer.set_replyto(st.id());
  Handler h;
  {
    std::lock_guard lk(mu_);
    // Copied so that it runs without mu_, which lets a handler call the server's own methods
    // without deadlock. One that returns false should leave `answer` untouched, since the built-in
    // cases go on filling the same object.
    h = handler_;
  }
  if (h && h(st, answer)) {
    if (answer.has_error() || answer.body_case() != wire::Stanza::BODY_NOT_SET) (void)send(c, std::move(answer));
    return;
  }
  switch (st.body_case()) {
    case wire::Stanza::kPing:
      answer.mutable_pong()->set_servertimems(clock_->UnixMillis());
      break;
    case wire::Stanza::kPreKeyUpload: {
      std::lock_guard lk(mu_);
      uploads_.push_back(st.prekeyupload());
      // Adds to the scripted count: 100 uploaded keys turn the default 812 into 912.
      pre_key_count_ += st.prekeyupload().prekeys_size();
      answer.mutable_prekeycount()->set_count(pre_key_count_);
      cv_.notify_all();
      break;
    }
    case wire::Stanza::kPreKeyCountQuery: {
      std::lock_guard lk(mu_);
      answer.mutable_prekeycount()->set_count(pre_key_count_);
      break;
    }
    case wire::Stanza::kDeliveryAck: {
      std::lock_guard lk(mu_);
      // Acknowledged entries are not sent to later connections. Unknown or repeated ids are
      // recorded too and erase nothing. No answer is sent.
      for (uint64_t id : st.deliveryack().queueids()) {
        acked_.push_back(id);
        queue_.erase(id);
      }
      cv_.notify_all();
      return;
    }
    case wire::Stanza::kReceiptSend: {
      std::lock_guard lk(mu_);
      receipts_.push_back(st.receiptsend());
      answer.mutable_ok();
      cv_.notify_all();
      break;
    }
    case wire::Stanza::kDeviceListQuery: {
      std::lock_guard lk(mu_);
      // Creates the body up front, so a query for unknown users still gets an answer, with those
      // users left out.
      auto* out = answer.mutable_devicelists();
      for (const auto& u : st.devicelistquery().users())
        if (auto it = lists_.find(u); it != lists_.end()) *out->add_users() = it->second;
      break;
    }
    case wire::Stanza::kChatPresence:
      return;
    default:
      // Without an id there is nothing for a reply to refer to.
      if (!st.has_id()) return;
      answer.mutable_error()->set_code(501);
      break;
  }
  (void)send(c, std::move(answer));
}

int TestChatServer::Logins() const {
  std::lock_guard lk(mu_);
  return logins_;
}
// Counts each Serve call, failed handshakes and refused logins included, so it can run ahead of
// Logins().
int TestChatServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}
// Counts from the server's construction, not from the call: to await a reconnect, pass Logins() +
// 1. Returns false if the timeout passes first.
bool TestChatServer::WaitLoggedIn(int logins, core::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return logins_ >= logins; });
}
// Acknowledgements are never forgotten, so one that came before the call satisfies it at once.
bool TestChatServer::WaitAcked(uint64_t id, core::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return std::find(acked_.begin(), acked_.end(), id) != acked_.end(); });
}
bool TestChatServer::Acked(uint64_t id) const {
  std::lock_guard lk(mu_);
  return std::find(acked_.begin(), acked_.end(), id) != acked_.end();
}
bool TestChatServer::WaitConnectionsEnded(int n, core::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ended_ >= n; });
}
std::vector<wire::ReceiptSend> TestChatServer::Receipts() const {
  std::lock_guard lk(mu_);
  return receipts_;
}
std::vector<wire::PreKeyUpload> TestChatServer::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}
std::vector<std::string> TestChatServer::Headers() const {
  std::lock_guard lk(mu_);
  return headers_;
}
pb::ClientPayload TestChatServer::LastPayload() const {
  std::lock_guard lk(mu_);
  return payload_;
}

}  // namespace corvane::e2ee::testing
