/*
 * Plays the client's half of the chat protocol. Dial opens the websocket and starts a reader
 * thread that moves frames into a queue. Hello and Finish run the Noise XX handshake over those
 * frames and leave a pair of transport ciphers, which Send and Next then use for chunked stanzas.
 * The calls must come in that order, because Finish needs the state Hello stored, and Send and
 * Next need the ciphers Finish stored. The test thread meets the reader in the queue, the close
 * event and the close status.
 */
#include "chat_client.h"

#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "support/test_ca.h"

namespace corvane::metasim::testing {

using core::Error;
using core::Result;

namespace {

std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string str(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Checks the certificate as a client must: signature by the CA (chosen by
// issuerKeyID), key = rs, host, validity.
Error checkCertificate(const wire::NoiseCertificate& cert, const e2ee::noise::HandshakeState& hs) {
  const std::string pem = testsupport::TestCA::Get().ca_cert_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY* pub = X509_get_pubkey(x);
  X509_free(x);
  uint8_t* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free. The first
  // 8 bytes of the SHA-256 of this DER key are what issuerKeyID must equal below.
  int len = i2d_PUBKEY(pub, &der);
  uint8_t digest[32];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  wire::NoiseCertificate::Details d;
  if (!d.ParseFromString(cert.details())) return Error::New("details do not parse");
  // The signed text is a 31-byte context label, one zero byte, then the serialized details exactly
  // as received. Serializing the parsed details again could give other bytes and break the
  // signature.
  const std::string message = std::string("corvane-e2ee server certificate", 31) + '\0' + cert.details();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const uint8_t*>(cert.signature().data()), cert.signature().size(),
                             reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  if (!ok) return Error::New("certificate signature does not verify with the CA");
  if (d.issuerkeyid() != std::string(reinterpret_cast<char*>(digest), 8)) return Error::New("issuerKeyID");
  const auto& rs = *hs.RemoteStatic();
  if (d.key() != std::string(rs.begin(), rs.end())) return Error::New("certificate key is not rs");
  if (d.host() != "127.0.0.1") return Error::New("certificate host " + d.host());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Times are in seconds. The clock may be off by 300 either way, and a lifetime over 31 days
  // (2678400 seconds) is refused even when the current time lies inside it.
  if (d.notbefore() - 300 > now || now > d.notafter() + 300 || d.notafter() - d.notbefore() > 31 * 86400) {
    return Error::New("certificate validity");
  }
  return Error();
}

}  // namespace

TestDevice RegisterTestDevice(Simulator& sim) {
  TestDevice d;
  // SimDevice needs its number before the registry hands one out, so the next one is worked out
  // here: with devices 1 and 3 of the account present it is 4, with none it is 1.
  int number = 1;
  for (const auto& r : sim.Reg().Devices()) {
    if (r.account == kAccountID) number = std::max(number, r.number + 1);
  }
  d.signal = std::move(SimDevice::New(std::to_string(kAccountID), static_cast<uint32_t>(number)).value());
  d.number = static_cast<uint32_t>(RegisterSimulated(sim.Reg(), kAccountID, *d.signal));
  auto kp = e2ee::crypto::GenerateX25519KeyPair().value();
  std::copy_n(kp.priv.data(), 32, d.noise_priv.begin());
  return d;
}

e2ee::pb::ClientPayload GoodPayload(const TestDevice& d, const std::string& cat) {
  e2ee::pb::ClientPayload p;
  p.set_username(static_cast<uint64_t>(kAccountID));
  p.set_device(d.number);
  p.set_fbcat(cat);
  p.set_fbuseragent(std::string(kRegistrationUserAgent));
  p.set_product(e2ee::pb::ClientPayload::MESSENGER);
  p.set_connecttype(e2ee::pb::ClientPayload::WIFI_UNKNOWN);
  p.set_connectreason(e2ee::pb::ClientPayload::USER_ACTIVATED);
  // Set although false is the default: the login test clears this field and expects refusal 400,
  // so presence counts and not just the value.
  p.set_passive(false);
  p.set_pull(true);
  auto* ua = p.mutable_useragent();
  ua->set_platform(e2ee::pb::ClientPayload::UserAgent::BLUE_WEB);
  ua->set_releasechannel(e2ee::pb::ClientPayload::UserAgent::DEBUG);
  ua->mutable_appversion()->set_primary(301);
  ua->mutable_appversion()->set_secondary(0);
  ua->mutable_appversion()->set_tertiary(2);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("");
  ua->set_osbuildnumber("");
  ua->set_manufacturer("Linux");
  ua->set_device("Chrome");
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("en");
  return p;
}

ChatClient::~ChatClient() {
  // Aborting makes the reader's blocked Read fail, which ends its loop. Joining first could wait
  // forever, and destroying a thread still joinable terminates the process.
  if (ws_) ws_->Abort();
  if (reader_.joinable()) reader_.join();
}

Result<std::unique_ptr<ChatClient>> ChatClient::Dial(Simulator& sim) {
  httpclient::WebsocketDialSettings s;
  s.root_ca_pem = sim.CaPem();
  s.user_agent = std::string(kRegistrationUserAgent);
  s.timeout = std::chrono::seconds(10);
  auto ws = dgw::DialWebsocket(core::Context::Background(), fmt::format("wss://{}/ws/chat", sim.Host()), {}, s);
  if (!ws.ok()) return ws.error();
  std::unique_ptr<ChatClient> c(new ChatClient());
  c->ws_ = *ws;
  // The thread holds a plain pointer to the client. It stays valid because the object lives on the
  // heap and its destructor joins the thread before the members go.
  c->reader_ = std::thread([p = c.get()] {
    while (true) {
      auto m = p->ws_->Read();
      if (!m.ok()) {
        // The status is stored before the event is set, so a woken WaitClosed reads the final
        // value. It is 0 when the connection ended without a close status.
        p->close_status_ = dgw::CloseStatus(m.error()).value_or(0);
        p->closed_.Set();
        p->in_.Close();
        return;
      }
      (void)p->in_.TryPush(m->data.str());
    }
  });
  return c;
}

Result<std::string> ChatClient::nextRaw(core::Duration timeout) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  auto r = in_.Pop(ctx);
  cancel();
  if (!r.ok()) return Error::Wrap(r.error(), "chat client: no message");
  return std::move(*r);
}

Result<std::string> ChatClient::Hello(const e2ee::Key32& noise_priv, std::string prologue) {
  e2ee::noise::HandshakeConfig cfg;
  cfg.pattern = "XX";
  cfg.initiator = true;
  cfg.prologue = core::Bytes(prologue.begin(), prologue.end());
  cfg.s = e2ee::crypto::X25519KeyPair::FromPrivate(std::span<const uint8_t, 32>(noise_priv));
  auto hs = e2ee::noise::HandshakeState::New(std::move(cfg));
  if (!hs.ok()) return hs.error();
  // Kept in the client because Finish writes message 3 with the same state. The prologue goes both
  // into this state and, in clear, before message 1; the two ends must agree on it or message 2
  // does not decrypt.
  hs_.emplace(std::move(*hs));
  core::Bytes m1;
  CORVANE_RETURN_IF_ERROR(hs_->WriteMessage({}, m1));
  CORVANE_RETURN_IF_ERROR(SendRaw(prologue + str(m1)));
  auto m2 = nextRaw(std::chrono::seconds(10));
  if (!m2.ok()) return m2.error();
  core::Bytes payload;
  CORVANE_RETURN_IF_ERROR(hs_->ReadMessage(span(*m2), payload));
  wire::ServerHello hello;
  if (!hello.ParseFromString(str(payload)) || !hello.has_certificate()) return Error::New("ServerHello does not parse");
  CORVANE_RETURN_IF_ERROR(checkCertificate(hello.certificate(), *hs_));
  // Taken after message 2 and before message 3, since the hash changes with each handshake
  // message. A proof over it is bound to this one handshake.
  const auto& h = hs_->HandshakeHash();
  return std::string(h.begin(), h.end());
}

Result<wire::Stanza> ChatClient::Finish(const wire::ClientFinish& finish) {
  core::Bytes m3;
  CORVANE_RETURN_IF_ERROR(hs_->WriteMessage(span(finish.SerializeAsString()), m3));
  CORVANE_RETURN_IF_ERROR(SendRaw(str(m3)));
  // XX is complete after its third message, so the ciphers exist only now. They must be in place
  // before Next, which decrypts with them.
  auto t = hs_->TakeTransport();
  if (!t.ok()) return t.error();
  t_.emplace(std::move(*t));
  return Next();
}

Result<wire::Stanza> ChatClient::Login(const TestDevice& d, const std::string& cat) {
  auto h = Hello(d.noise_priv);
  if (!h.ok()) return h.error();
  wire::ClientFinish f;
  f.set_clientpayload(GoodPayload(d, cat).SerializeAsString());
  // The proof covers the 18-byte label, a zero byte and the handshake hash, signed with the
  // device's Signal identity.
  f.set_deviceproof(d.signal->Sign(std::string("corvane-e2ee login", 18) + '\0' + *h).value());
  return Finish(f);
}

Error ChatClient::SendRaw(const std::string& bytes, bool binary) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  Error e = ws_->Write(ctx, dgw::WsMessage{binary, dgw::ByteSlice::FromString(bytes)});
  cancel();
  return e;
}

Error ChatClient::SendEncrypted(const std::string& chunk) {
  core::Bytes out;
  CORVANE_RETURN_IF_ERROR(t_->send.EncryptWithAd({}, span(chunk), out));
  return SendRaw(str(out));
}

Error ChatClient::Send(const wire::Stanza& s, size_t chunk) {
  const std::string bytes = s.SerializeAsString();
  size_t at = 0;
  // A do loop, so that an empty stanza still sends one chunk. With chunk 4, 10 bytes go as 4, 4
  // and 2 with flags 1, 1, 0. The default 65518 plus the flag byte and a 16-byte tag is 65535, the
  // largest Noise message.
  do {
    const size_t n = std::min(chunk, bytes.size() - at);
    const bool last = at + n == bytes.size();
    CORVANE_RETURN_IF_ERROR(SendEncrypted(std::string(1, last ? '\0' : '\1') + bytes.substr(at, n)));
    at += n;
  } while (at < bytes.size());
  return Error();
}

Error ChatClient::Request(wire::Stanza s) {
  s.set_version(1);
  s.set_id(next_id_++);
  return Send(s);
}

Result<wire::Stanza> ChatClient::Next(core::Duration timeout) {
  std::string stanza;
  while (true) {
    // The timeout applies to each chunk, so a stanza of several chunks may take longer in all.
    auto m = nextRaw(timeout);
    if (!m.ok()) return m.error();
    core::Bytes plain;
    CORVANE_RETURN_IF_ERROR(t_->receive.DecryptWithAd({}, span(*m), plain));
    if (plain.empty() || plain[0] > 1) return Error::New("chat client: bad chunk flag");
    stanza.append(plain.begin() + 1, plain.end());
    if (plain[0] == 0) break;
  }
  wire::Stanza s;
  if (!s.ParseFromString(stanza) || s.version() != 1) return Error::New("chat client: stanza does not decode");
  return s;
}

Result<wire::Stanza> ChatClient::NextOf(wire::Stanza::BodyCase body, core::Duration timeout) {
  // One deadline covers the whole search: each skipped stanza shortens what the next read may
  // wait.
  const auto deadline = core::SteadyClock::now() + timeout;
  while (true) {
    auto left = deadline - core::SteadyClock::now();
    if (left <= core::Duration::zero()) return Error::New("chat client: timed out");
    auto s = Next(left);
    if (!s.ok() || s->body_case() == body) return s;
  }
}

std::optional<uint16_t> ChatClient::WaitClosed(core::Duration timeout) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  Error e = closed_.Wait(ctx);
  cancel();
  // Empty means the connection was still open at the timeout, unlike 0, which means it ended
  // without a status.
  if (e) return std::nullopt;
  return static_cast<uint16_t>(close_status_.load());
}

void ChatClient::Abort() { ws_->Abort(); }

}  // namespace corvane::metasim::testing
