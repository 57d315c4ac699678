/*
 * Sets up an encrypted stanza session over a websocket and shares it between many callers.
 * Outgoing stanzas are encoded, split into flagged chunks, encrypted and sent; incoming messages
 * take the reverse path and end as an answer to a pending request or as a queued push. Three locks
 * divide the work: turn_mu_ orders requests by id, write_mu_ keeps one stanza's chunks together,
 * and mu_ guards the pending table and the closing state. Where they nest, write_mu_ is taken
 * before mu_, and callbacks run with mu_ released. Open must succeed before Start, and Close is
 * the single way down for every failure after login.
 */
#include "e2ee/client/connection.h"

#include <algorithm>
#include <cctype>

#include "e2ee/client/server_cert.h"
#include "e2ee/noise/handshake_state.h"
#include "e2ee/proto/stanza_codec.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

core::Result<std::string> WebsocketHost(const std::string& url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.rfind(kScheme, 0) != 0) return core::Error::New("e2ee websocket URL must use wss");
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Without this check the cut at the first ':' would turn "user:pw@host" into the host "user".
  if (rest.find('@') != std::string_view::npos) return core::Error::New("e2ee websocket URL must not carry user information");
  std::string_view host = rest;
  // A bracketed IPv6 literal contains colons itself, so its end is the ']' and not the first ':'.
  // "[::1]:443" gives "::1".
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return core::Error::New("invalid e2ee websocket URL");
    host = host.substr(1, end - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return core::Error::New("invalid e2ee websocket URL");
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<Bytes> ChunkStanza(std::span<const uint8_t> stanza) {
  std::vector<Bytes> out;
  size_t off = 0;
  // The flag is 0x01 while more data follows and 0x00 on the last chunk. With 65518 data bytes per
  // chunk, a 70000-byte stanza becomes 65518 bytes flagged 0x01 and 4482 flagged 0x00. The body
  // runs at least once, so an empty stanza still yields one chunk holding just the flag, which
  // ChunkAssembler rejects.
  do {
    const size_t n = std::min(kMaxChunkData, stanza.size() - off);
    Bytes c;
    c.reserve(n + 1);
    c.push_back(off + n < stanza.size() ? 0x01 : 0x00);
    c.insert(c.end(), stanza.begin() + off, stanza.begin() + off + n);
    out.push_back(std::move(c));
    off += n;
  } while (off < stanza.size());
  return out;
}

core::Result<std::optional<Bytes>> ChunkAssembler::Add(std::span<const uint8_t> chunk) {
  if (chunk.empty()) return core::Error::New("empty chunk");
  const uint8_t flag = chunk[0];
  if (flag > 0x01) return core::Error::Format("bad chunk flag {}", flag);
  // Counts chunks as well as bytes, because chunks that carry only a flag would never reach the
  // size limit. The 64th chunk is accepted and the 65th fails. The counter and buffer are not
  // reset on this error, so the assembler must not be fed again.
  if (++chunks_ > kMaxChunks) return core::Error::New("too many chunks in one stanza");
  if (buf_.size() + chunk.size() - 1 > proto::kMaxStanzaSize) return core::Error::New("stanza too large");
  buf_.insert(buf_.end(), chunk.begin() + 1, chunk.end());
  if (flag == 0x01) return std::optional<Bytes>();
  chunks_ = 0;
  Bytes out = std::move(buf_);
  // A moved-from vector has an unspecified value, so it is cleared before the next stanza starts.
  buf_.clear();
  if (out.empty()) return core::Error::New("empty stanza");
  return std::optional<Bytes>(std::move(out));
}

namespace {

// Gives one handshake read its own time limit below the caller's context, so a silent server
// cannot hold Open for longer than kStepTimeout per read.
core::Result<Bytes> receiveStep(const core::Context& ctx, MessageConn& conn) {
  auto [step, cancel] = core::Context::WithTimeout(ctx, kStepTimeout);
  auto r = conn.Receive(step);
  cancel();
  return r;
}

core::Error sendStep(const core::Context& ctx, MessageConn& conn, Bytes msg) {
  auto [step, cancel] = core::Context::WithTimeout(ctx, kWriteTimeout);
  core::Error e = conn.Send(step, std::move(msg));
  cancel();
  return e;
}

// The returned function shares ownership of the random source, so the handshake state can use it
// for as long as it lives.
crypto::RandomFill fillFrom(std::shared_ptr<RandomSource> random) {
  return [random = std::move(random)](std::span<uint8_t> out) { return random->Read(out); };
}

}  // namespace

core::Result<Connection::Opened> Connection::Open(const core::Context& ctx, MessageDialer& dialer,
                                                  ConnectionConfig cfg) {
  if (cfg.trust.roots.empty()) return ErrNoTrustRoot();
  auto conn = dialer.Dial(ctx, cfg.url, cfg.headers, cfg.proxy, noise::kMaxMessageSize);
  if (!conn.ok()) return conn.error();
  MessageConn& mc = **conn;
  // Close the socket on every failure below.
  struct Closer {
    // Declared after conn, so it is destroyed first and the pointer is still valid when Close
    // runs. A null pointer disarms it.
    MessageConn* c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{&mc};

  noise::HandshakeConfig hc;
  hc.pattern = "XX";
  hc.initiator = true;
  // Noise hashes the prologue into the handshake, so both ends must use identical bytes or
  // authentication fails. The same bytes also start the buffer of the first message below.
  hc.prologue.assign(std::begin(kPrologue), std::end(kPrologue));
  hc.s = crypto::X25519KeyPair::FromPrivate(std::span<const uint8_t, 32>(cfg.noise_key.priv));
  hc.random = fillFrom(cfg.random);
  auto hs = noise::HandshakeState::New(std::move(hc));
  if (!hs.ok()) return hs.error();

  Bytes first(std::begin(kPrologue), std::end(kPrologue));
  if (core::Error e = hs->WriteMessage({}, first)) return e;
  if (core::Error e = sendStep(ctx, mc, std::move(first))) return core::Error::Wrap(e, "send handshake");

  auto m2 = receiveStep(ctx, mc);
  if (!m2.ok()) return core::Error::Wrap(m2.error(), "read server hello");
  if (m2->size() > kMaxHandshake2) return core::Error::New("server hello too large");
  Bytes payload;
  if (core::Error e = hs->ReadMessage(*m2, payload)) return core::Error::Wrap(e, "read server hello");
  wire::ServerHello hello;
  if (!hello.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !hello.has_certificate())
    return core::Error::WithCause("untrusted E2EE server certificate: server hello does not parse",
                                  ErrUntrustedServer());
  const auto& rs = hs->RemoteStatic();
  if (!rs) return core::Error::New("server sent no static key");
  const int64_t now = cfg.clock->UnixNanos() / 1'000'000'000;
  // Noise XX on its own accepts whatever static key the peer presents. This check is what ties the
  // key from this handshake to the configured roots and host, so it must come before the client
  // payload is sent.
  if (core::Error e = VerifyServerCertificate(hello.certificate(), cfg.trust, *rs, cfg.host, now)) return e;

  // Taken after message 2 and before message 3 is written, since writing changes the hash. Signing
  // the context string plus this hash binds the proof to this one handshake.
  const crypto::Digest32 h = hs->HandshakeHash();
  Bytes proof_msg(kLoginProofContext.begin(), kLoginProofContext.end());
  proof_msg.insert(proof_msg.end(), h.begin(), h.end());
  auto proof = SignXEdDSA(cfg.identity_priv, proof_msg, cfg.random.get());
  if (!proof.ok()) return core::Error::Wrap(proof.error(), "sign login proof");
  wire::ClientFinish fin;
  fin.set_clientpayload(cfg.client_payload);
  fin.set_deviceproof(std::string(proof->begin(), proof->end()));
  const std::string fin_bytes = fin.SerializeAsString();
  Bytes m3;
  if (core::Error e = hs->WriteMessage({reinterpret_cast<const uint8_t*>(fin_bytes.data()), fin_bytes.size()}, m3))
    return e;
  if (m3.size() > kMaxHandshake3) return core::Error::New("login too large");
  if (core::Error e = sendStep(ctx, mc, std::move(m3))) return core::Error::Wrap(e, "send login");
  auto tc = hs->TakeTransport();
  if (!tc.ok()) return tc.error();

  // From here the Connection owns the socket and closes it, so the guard must let go before conn
  // is moved.
  closer.c = nullptr;
  std::shared_ptr<Connection> c(new Connection(std::move(*conn), std::move(tc->send), std::move(tc->receive), std::move(cfg)));
  auto [login_ctx, cancel] = core::Context::WithTimeout(ctx, kStepTimeout);
  // Reads on the calling thread. This is allowed because the reader thread does not exist until
  // Start, so recv_ and assembler_ still have a single user.
  auto first_stanza = c->readStanza(login_ctx);
  cancel();
  if (!first_stanza.ok()) {
    c->Close(first_stanza.error());
    return core::Error::Wrap(first_stanza.error(), "read login result");
  }
  if (first_stanza->body_case() != wire::Stanza::kLoginResult) {
    c->Close(core::Error::New("login result expected"));
    return core::Error::New("server did not answer the login");
  }
  return Opened{c, first_stanza->loginresult()};
}

Connection::Connection(std::unique_ptr<MessageConn> conn, noise::CipherState send, noise::CipherState recv,
                       ConnectionConfig cfg)
    : conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      pushes_(std::make_shared<PushQueue>(kMaxQueuedPushes)),
      send_(std::move(send)),
      recv_(std::move(recv)) {
  // Derived from the background context and not from the one given to Open, so the session
  // outlives the context that limited the login.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Connection::~Connection() {
  Close(core::Error::New("connection closed"));
  if (reader_.joinable()) {
    // The reader thread holds a reference and may drop the last one, which runs this destructor on
    // the reader itself. A thread cannot join itself, and destroying a joinable std::thread
    // terminates the process, hence the detach.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

// Call at most once, on an object owned by a shared_ptr: assigning over a running std::thread
// terminates the process. on_closed_ is set before the thread starts, so the reader sees it. The
// thread keeps the Connection alive until readLoop returns, so dropping outside references does
// not end the session; Close does.
void Connection::Start(std::function<void(const core::Error&)> on_closed) {
  on_closed_ = std::move(on_closed);
  reader_ = std::thread([self = shared_from_this()] { self->readLoop(); });
}

core::Result<wire::Stanza> Connection::readStanza(const core::Context& ctx) {
  for (;;) {
    auto msg = conn_->Receive(ctx);
    if (!msg.ok()) return msg.error();
    // Each message uses one nonce, so the limit counts chunks, not stanzas.
    if (recv_.Nonce() >= kNonceLimit) return core::Error::New("receive nonce limit reached");
    Bytes chunk;
    if (core::Error e = recv_.DecryptWithAd({}, *msg, chunk)) return e;
    auto st = assembler_.Add(chunk);
    if (!st.ok()) {
      cfg_.log->Warn("Failed to decompress frame: %v", WALogArgs(st.error()));
      return st.error();
    }
    if (!st->has_value()) continue;
    auto decoded = proto::DecodeStanza(**st);
    if (!decoded.ok()) {
      cfg_.log->Warn("Failed to decode node in frame: %v", WALogArgs(decoded.error()));
      return decoded.error();
    }
    return std::move(*decoded);
  }
}

void Connection::readLoop() {
  core::Error cause;
  for (;;) {
    auto st = readStanza(ctx_);
    if (!st.ok()) {
      cause = st.error();
      break;
    }
    if (st->body_case() == wire::Stanza::kStreamError) {
      {
        // Stored before Close runs, so the closed handler can already read it through
        // StreamErrorReceived.
        std::lock_guard lk(mu_);
        stream_error_ = st->streamerror();
      }
      cause = core::Error::Format("stream error {}", st->streamerror().code());
      break;
    }
    if (st->has_replyto()) {
      // The id is copied out first because the next call moves the stanza, and argument evaluation
      // order is not fixed. Answers bypass the push queue, so a slow push worker does not delay
      // them.
      const uint64_t reply_to = st->replyto();
      resolve(reply_to, std::move(*st));
      continue;
    }
    // Read before the stanza is moved into the queue.
    const bool presence = st->body_case() == wire::Stanza::kChatPresenceDelivery;
    const core::PushStatus ps = pushes_->TryPush(std::move(*st));
    if (ps == core::PushStatus::kClosed) break;
    if (ps == core::PushStatus::kFull) {
      cfg_.log->Warn("Handler queue is full, message ordering is no longer guaranteed", {});
      if (!presence) {
        // Only presence may overflow (the server's delivery window is
        // smaller than the queue): anything else is a broken server.
        cause = core::Error::New("inbound queue overflow");
        break;
      }
    }
  }
  // Has no effect if another thread closed first; the earlier cause then stands, which is why the
  // handler gets Cause() and not the local value.
  Close(cause ? cause : core::Error::New("connection closed"));
  std::function<void(const core::Error&)> cb;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock but called after it is released, so the handler can call Closed or
    // Cause, which lock mu_, without deadlock.
    cb = std::move(on_closed_);
    on_closed_ = nullptr;
  }
  if (cb) cb(Cause());
}

core::Error Connection::writeStanza(const core::Context& ctx, wire::Stanza& st, bool* started) {
  auto bytes = proto::EncodeStanza(st);
  if (!bytes.ok()) return bytes.error();
  // Held across all chunks: they carry no stanza id, so chunks of two stanzas mixed on the wire
  // could not be told apart. It also keeps nonce order equal to send order.
  std::lock_guard lk(write_mu_);
  if (Closed()) return core::Error::Wrap(Cause(), "connection closed");
  auto [wctx, cancel] = core::Context::WithTimeout(ctx, kWriteTimeout);
  for (Bytes& chunk : ChunkStanza(*bytes)) {
    if (send_.Nonce() >= kNonceLimit) {
      cancel();
      Close(core::Error::New("send nonce limit reached"));
      return Cause();
    }
    Bytes ct;
    if (core::Error e = send_.EncryptWithAd({}, chunk, ct)) {
      cancel();
      Close(e);
      return e;
    }
    // Set before the send, because a failed send may still have put bytes on the wire. It stays
    // false if encoding fails or the connection is already closed.
    if (started) *started = true;
    if (core::Error e = conn_->Send(wctx, std::move(ct))) {
      cancel();
      // A stanza cut in the middle cannot be resumed.
      Close(e);
      return e;
    }
  }
  cancel();
  return core::Error();
}

core::Error Connection::Send(const core::Context& ctx, wire::Stanza st) { return writeStanza(ctx, st); }

// The caller holds mu_. Callbacks are collected in `fire` to be run after unlocking, since they
// may call back into this class.
void Connection::expireLocked(std::vector<std::function<void()>>& fire) {
  const core::TimePoint now = core::SteadyClock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      auto done = std::move(it->second.done);
      auto err = core::Error::Format("timed out waiting for {} response", it->second.name);
      fire.push_back([done = std::move(done), err] { done(err); });
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

core::Result<uint64_t> Connection::reserve(const core::Context& ctx, std::string_view name,
                                           std::function<void(core::Result<wire::Stanza>)> done) {
  std::vector<std::function<void()>> fire;
  core::Result<uint64_t> out = core::Error::New("connection closed");
  {
    std::unique_lock lk(mu_);
    expireLocked(fire);
    std::stop_token tok = ctx.StopToken();
    // Wakes for a free slot, a closed connection or a stop request. The branches below follow from
    // that: if it is not closed and the table is still full, the context was stopped.
    slot_cv_.wait(lk, tok, [&] { return closed_ || pending_.size() < kMaxPendingRequests; });
    if (closed_) {
      out = core::Error::Wrap(cause_, "connection closed");
    } else if (pending_.size() >= kMaxPendingRequests) {
      out = ctx.Err() ? ctx.Err() : core::Canceled();
    } else {
      // Taking an id obliges the caller to pass it to writeInTurn, even if the write will fail; a
      // skipped id would block all later ones.
      const uint64_t id = next_id_++;
      pending_[id] = PendingEntry{std::move(done), core::SteadyClock::now() + cfg_.request_timeout, std::string(name)};
      out = id;
    }
  }
  for (auto& f : fire) f();
  return out;
}

// Whoever removes the entry under mu_ gets to run its callback, so an answer, a timeout and Close
// cannot both complete the same request. An id that is no longer pending is logged and dropped.
void Connection::resolve(uint64_t id, core::Result<wire::Stanza> r) {
  std::function<void(core::Result<wire::Stanza>)> done;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      cfg_.log->Warn("Dropping response to unknown request %d", WALogArgs(id));
      return;
    }
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  slot_cv_.notify_one();
  done(std::move(r));
}

// Does not wait for the answer, but can block the caller for a free slot and for its write turn.
// `done` is passed as a copy because reserve does not call it on failure, so it is needed here.
void Connection::RequestAsync(wire::Stanza req, std::string_view name,
                              std::function<void(core::Result<wire::Stanza>)> done) {
  auto id = reserve(ctx_, name, done);
  if (!id.ok()) {
    done(id.error());
    return;
  }
  req.set_id(*id);
  if (core::Error e = writeInTurn(ctx_, *id, req)) resolve(*id, e);
}

core::Error Connection::writeInTurn(const core::Context& ctx, uint64_t id, wire::Stanza& st, bool* started) {
  // The turn passes as soon as the previous request is written or failed,
  // and each write is bounded (kWriteTimeout, or at once once closed).
  {
    std::unique_lock lk(turn_mu_);
    // Takes no context on purpose of order: a caller that left early would leave a gap. With ids 5
    // and 6 reserved, the thread holding 6 sleeps until 5 has set next_write_id_ to 6.
    turn_cv_.wait(lk, [&] { return next_write_id_ == id; });
  }
  core::Error e = writeStanza(ctx, st, started);
  {
    std::lock_guard lk(turn_mu_);
    // Advances after a failed write too, otherwise every later request would wait forever.
    next_write_id_ = id + 1;
  }
  // Each waiter wants a different id, so waking just one could wake the wrong thread.
  turn_cv_.notify_all();
  return e;
}

namespace {
// One request's answer, handed from the reader thread to the waiter.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<core::Result<wire::Stanza>> answer;
};
}  // namespace

core::Result<wire::Stanza> Connection::Request(const core::Context& ctx, wire::Stanza req, std::string_view name,
                                               bool* written) {
  if (written) *written = false;
  // Shared with the callback, so an answer that arrives after this call has given up still has a
  // valid place to land.
  auto slot = std::make_shared<AnswerSlot>();
  auto id = reserve(ctx, name, [slot](core::Result<wire::Stanza> r) {
    std::lock_guard lk(slot->mu);
    slot->answer.emplace(std::move(r));
    slot->cv.notify_all();
  });
  if (!id.ok()) return id.error();
  req.set_id(*id);
  if (core::Error e = writeInTurn(ctx, *id, req, written)) {
    // Frees the slot when the write failed without closing the connection, such as on an encoding
    // error. If Close already took the entry, this finds nothing.
    resolve(*id, e);
    return e;
  }
  // The wait for the answer starts after the write, so time spent queueing for a slot or a turn
  // does not count against it.
  auto [wctx, cancel] = core::Context::WithTimeout(ctx, cfg_.request_timeout);
  std::optional<core::Result<wire::Stanza>> answer;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, wctx.StopToken(), [&] { return slot->answer.has_value(); });
    answer = std::move(slot->answer);
  }
  // No answer while the caller's context is still live means that the local timer ran out;
  // otherwise the caller's own error is returned.
  const bool own_timeout = !answer && !ctx.Err();
  cancel();
  if (answer) return std::move(*answer);
  // Withdraw the waiting entry (its answer, if it ever comes, is dropped).
  {
    std::lock_guard lk(mu_);
    pending_.erase(*id);
  }
  slot_cv_.notify_one();
  if (own_timeout) return core::Error::Format("timed out waiting for {} response", name);
  return ctx.Err();
}

// The first caller wins and fixes the cause. Setting closed_ and emptying pending_ under one lock
// means reserve cannot add an entry that nobody would fail.
void Connection::Close(const core::Error& cause) {
  std::map<uint64_t, PendingEntry> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cause_ = cause ? cause : core::Error::New("connection closed");
    pending.swap(pending_);
  }
  // Every thread waiting for a slot must wake and see closed_, not just one.
  slot_cv_.notify_all();
  // Cancelling ctx_ and closing the socket end the reader's receive, and closing the queue makes
  // its next push return kClosed. The callbacks come last, when the connection is already shut
  // down.
  cancel_();
  conn_->Close();
  pushes_->Close();
  for (auto& [id, p] : pending) p.done(core::Error::Wrap(cause, fmt::format("timed out waiting for {} response", p.name)));
}

std::optional<wire::StreamError> Connection::StreamErrorReceived() const {
  std::lock_guard lk(mu_);
  return stream_error_;
}

bool Connection::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Holds an empty error until Close has run.
core::Error Connection::Cause() const {
  std::lock_guard lk(mu_);
  return cause_;
}

}  // namespace corvane::e2ee::client
