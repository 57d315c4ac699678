/*
 * Multiplexes many logical streams over one websocket. Connect dials, publishes a ConnState and
 * blocks in readLoop until the connection ends, while four threads read, handle frames, send pings
 * and watch for pongs. The reading thread decodes messages and settles establish answers and acks
 * itself, but passes data and end-of-data through a bounded queue to the handler thread, which
 * keeps them in order. Callers on other threads claim a stream ID, register the stream, write, and
 * then wait on events or ack queues that those two threads signal. Connection failures go through
 * fatal, which stores the first error and fires the stop signal that ends the threads. Teardown
 * then closes the streams still registered and resets the ID counter.
 */
#include "corvane/dgw/socket.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "corvane/httpclient/http_query.h"

namespace corvane::dgw {

using core::Context;
using core::Error;
using core::Result;

// Defines a function whose error is built on its first call and shared by later calls, so it does
// not depend on the initialisation order of globals and keeps one identity for comparisons.
#define DGW_SENTINEL(fn, text)                   \
  const Error& fn() {                            \
    static const Error& e = Error::Sentinel(text); \
    return e;                                    \
  }
DGW_SENTINEL(ErrSocketNotOpen, "dgw: socket is not open")
DGW_SENTINEL(ErrSocketAlreadyOpen, "dgw: socket is already open")
DGW_SENTINEL(ErrFailedToDialSocket, "dgw: failed to dial socket")
DGW_SENTINEL(ErrExhaustedStreamIDs, "dgw: exhausted stream IDs")
DGW_SENTINEL(ErrAckTimedOut, "dgw: ack timed out")
DGW_SENTINEL(ErrStreamClosedBeforeAck, "dgw: stream closed before ack")
DGW_SENTINEL(ErrStreamAlreadyClosed, "dgw: stream already closed")
DGW_SENTINEL(ErrDataReceiveTimedOut, "dgw: oneoffstream: data receive timed out")
DGW_SENTINEL(ErrPongTimeout, "dgw: pong timeout")
DGW_SENTINEL(ErrNoResponseStatusCode, "no response status code")
DGW_SENTINEL(ErrDataUnexpectedlyNil, "dgw: data is unexpectedly nil")
#undef DGW_SENTINEL

namespace {

// The socket whose Connect or connection task runs on this thread, if any.
thread_local const Socket* t_own_socket = nullptr;

// Marks the current thread as one of `s`'s for the guard's lifetime.
class OwnThread {
 public:
  // The earlier value is saved and put back, so guards can nest: if a task of one socket runs
  // Connect on another, the thread belongs to the inner socket for that time and to the outer one
  // again afterwards.
  explicit OwnThread(const Socket* s) : previous_(t_own_socket) { t_own_socket = s; }
  ~OwnThread() { t_own_socket = previous_; }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

 private:
  const Socket* previous_;
};

// "<cause> for establish frame" and the like: the cause stays in the chain.
Error suffixed(const Error& cause, std::string_view suffix) {
  return Error::WithCause(cause.Text() + std::string(suffix), cause);
}

// Writes two digits per byte, high half first: the bytes 0x0A 0xF3 become "0af3".
std::string hexOf(const ByteSlice& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

}  // namespace

// Builds a random (version 4) UUID. The two masks overwrite the version and variant bits and leave
// the other bits random: 0xB7 in b[6] becomes 0x47, and 0xFF in b[8] becomes 0xBF.
std::string NewUUID() {
  uint8_t b[16];
  core::RandomFill(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Sends the frames as one binary message, so no other writer's message can come between, say, an
// establish frame and its first data frame. The write ends at the time-out or with ctx, whichever
// comes first.
Error writeFrames(const Context& ctx, WsConnection& conn, std::initializer_list<const Frame*> frames,
                  core::Duration timeout) {
  std::vector<uint8_t> buf = MarshalBatch(std::span<const Frame* const>(frames.begin(), frames.size()));
  auto [wctx, cancel] = Context::WithTimeout(ctx, timeout);
  Error e = conn.Write(wctx, WsMessage{true, ByteSlice::FromVector(std::move(buf))});
  cancel();
  return e;
}

// --- per-connection state ---

struct WrappedDataFrame {
  // Keeps the stream alive while it is queued: an end-of-data frame takes it out of the socket's
  // map before the handler thread gets to it.
  std::shared_ptr<Stream> stream;
  std::optional<DataFrame> frame;  // absent: the server ended the stream
};

// State of one connection, made afresh by each Connect that dials successfully. Streams own it
// through shared pointers, so callbacks that it stores, or that sit in the write queue, must
// capture it weakly; a strong capture in fail or fatal would be a cycle and it would never be
// freed.
struct ConnState {
  std::shared_ptr<WsConnection> ws;
  core::Logger log;
  SocketTimings timings;
  // The stop signal, and the context of everything the connection runs: a
  // child of the caller's context, so that it carries the caller's values
  // (logger, client) and ends with it.
  Context stop;
  core::CancelFunc stop_cancel;
  // Lets the first call of fail through and turns later ones into no-ops, so errors caused by the
  // teardown do not replace its cause.
  std::once_flag once;
  // Stores the first error and ends the connection; `fatal` is the public
  // face of it (FatalErrorFunc).
  std::function<void(const Error&)> fail;
  FatalErrorFunc fatal;  // set before any task starts, never changed

  std::mutex pong_mu;
  // The _any variant is needed because pongTask waits with a stop token, which the plain condition
  // variable does not accept.
  std::condition_variable_any pong_cv;
  core::TimePoint pong_deadline;  // guarded by pong_mu

  // Filled by the reading thread and emptied by the handler thread. With 64 items waiting, the
  // next push holds up reading until the handler catches up or the connection stops.
  core::BoundedQueue<WrappedDataFrame> queue{64};

  // Moves the deadline to a full pong_timeout from now and wakes pongTask, which is sleeping until
  // the old one.
  void restartPong() {
    std::lock_guard lk(pong_mu);
    pong_deadline = core::SteadyClock::now() + timings.pong_timeout;
    pong_cv.notify_all();
  }

  // W: the single frame as one message, fatal on failure.
  void writeOrFail(const Frame& f, std::string_view name) {
    // Waits for the write, so it suits the ping thread but not the reading thread, which uses
    // writeOrFailAsync. If the write fails because the connection is stopping, fatal ignores the
    // error.
    Error e = writeFrames(stop, *ws, {&f}, timings.write_timeout);
    if (e) fatal(Error::Wrapf(e, "dgw: failed to write {}", name));
  }

  // Queues the frames as one message on the connection without waiting; a
  // message still queued when the connection stops is never sent.
  void writeAsync(std::span<const Frame* const> frames, WsConnection::WriteDone done) const {
    // The frames are marshalled before this returns, so callers may pass pointers to local frames
    // that are gone by the time the message is sent.
    ws->WriteAsync(WsMessage{true, ByteSlice::FromVector(MarshalBatch(frames))}, stop,
                   core::SteadyClock::now() + timings.write_timeout, std::move(done));
  }

  // W in a task of its own: queued without waiting.
  static void writeOrFailAsync(const std::shared_ptr<ConnState>& cs, const Frame& f, std::string name) {
    const Frame* frames[] = {&f};
    // The callback may run late; a weak pointer keeps a queued write from prolonging the
    // connection state's life, and a failure after that state is gone is dropped.
    std::weak_ptr<ConnState> weak = cs;
    cs->writeAsync(frames, [weak, name](Error e) {
      if (!e) return;
      if (auto c = weak.lock()) c->fatal(Error::Wrapf(e, "dgw: failed to write {}", name));
    });
  }
};

// --- streams ---

Stream::Stream(core::Logger log, std::shared_ptr<ConnState> conn, StreamID id)
    : log_(std::move(log)), conn_(std::move(conn)), id_(id) {}

// Waits for the event for at most stream_wait. When the wait fails, the caller's own context is
// checked first: if it was cancelled, its error is returned, otherwise the limit set here ran out
// and timeout_error applies.
Error Stream::waitFor(const Context& ctx, const core::Event& ev, const Error& timeout_error) const {
  auto [wctx, cancel] = Context::WithTimeout(ctx, conn_->timings.stream_wait);
  Error e = ev.Wait(wctx);
  cancel();
  if (!e) return Error();
  if (ctx.Err()) return ctx.Err();
  return timeout_error;
}

Error Stream::establishErr() const {
  std::lock_guard lk(err_mu_);
  return establish_err_;
}

// Must be called before established_ is set, because a waiter reads this error as soon as the
// event wakes it.
void Stream::setEstablishErr(Error e) {
  std::lock_guard lk(err_mu_);
  establish_err_ = std::move(e);
}

void Stream::writeAsync(std::vector<const Frame*> frames, std::function<void(Error)> done) const {
  conn_->writeAsync(frames, std::move(done));
}

Error Stream::write(const Context& ctx, std::initializer_list<const Frame*> frames) const {
  return writeFrames(ctx, *conn_->ws, frames, conn_->timings.write_timeout);
}

namespace {

// What an establish answer's top-level "code" says.
struct EstablishCode {
  bool present = false;
  bool ok = false;      // numerically 200
  std::string text;     // for the error: the integer part, or the JSON text of a non-number
};

// Walks the top-level object to its end and reads the value of "code". Malformed input stops the
// walk and leaves what was found so far; a non-object gives present = false. {"code":200} is ok,
// while {"code":"200"} is present but not ok, since the value is a string.
EstablishCode readEstablishCode(std::string_view params) {
  EstablishCode out;
  core::JsonReader r(params);
  if (r.Peek() != core::JsonKind::kObject || r.BeginObject()) return out;
  std::string name;
  while (true) {
    auto more = r.NextMember(name);
    if (!more.ok() || !*more) break;
    if (name != "code") {
      if (!r.ReadRaw().ok()) break;
      continue;
    }
    // Duplicate members: the last one counts, as for any JSON object read
    // into a map.
    out = EstablishCode{true, false, ""};
    if (r.Peek() != core::JsonKind::kNumber) {
      auto raw = r.ReadRaw();
      if (!raw.ok()) break;
      // The text travels in errors and log lines: one short line.
      constexpr size_t kMaxShown = 32;
      out.text.clear();
      // Control characters become spaces and the text is cut at 32 bytes: a 40-byte value shows
      // its first 32 bytes followed by "...".
      for (char ch : raw->substr(0, kMaxShown)) out.text.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
      if (raw->size() > kMaxShown) out.text += "...";
      continue;
    }
    auto tok = r.ReadNumberToken();
    if (!tok.ok()) break;
    int64_t i = 0;
    auto [end, ec] = std::from_chars(tok->data(), tok->data() + tok->size(), i);
    // The whole token must be consumed. For "200.0" parsing stops at the point, so the
    // floating-point branch below decides instead.
    if (ec == std::errc() && end == tok->data() + tok->size()) {
      out.ok = i == 200;
      out.text = std::to_string(i);
      continue;
    }
    // A fraction, an exponent or an integer beyond 64 bits.
    double d = std::strtod(std::string(*tok).c_str(), nullptr);
    // 200.0 and 2e2 count as 200. 200.5 does not, although its text, being the integer part, is
    // also "200".
    out.ok = d == 200.0;
    double t = std::trunc(d);
    // Converting a double outside the int64_t range is undefined, so large values are formatted
    // directly: 1e19 gives "10000000000000000000". The negated test would also send a NaN this
    // way.
    if (!(t >= -9.2e18 && t <= 9.2e18)) {
      out.text = fmt::format("{:.0f}", t);
    } else {
      out.text = std::to_string(static_cast<int64_t>(t));
    }
  }
  return out;
}

}  // namespace

// Runs on the reading thread and turns the server's answer into an outcome for the caller blocked
// in Do or establish. A missing code and a code other than 200 both become an establish error.
void Stream::receiveEstablish(const EstablishStreamFrame& frame) {
  EstablishCode code = readEstablishCode(frame.raw_parameters.view());
  if (!code.present) {
    log_.Warn()
        .Uint("stream_id", id_)
        .Str("raw_params", frame.raw_parameters.view())
        .Msg("Encountered establish stream response without code field");
    setEstablishErr(ErrNoResponseStatusCode());
  } else if (code.ok) {
    log_.Debug().Uint("stream_id", id_).RawJSON("parameters", frame.raw_parameters.view()).Msg("Stream established");
  } else {
    setEstablishErr(Error::Format("code {}", code.text));
  }
  // Set in every case and after the error is stored, so the waiter wakes on failure too and finds
  // the outcome complete.
  established_.Set();
}

namespace {

// One request with at most one expected answer. The caller sits in Do, while receiveAck and
// receiveFrame are called from the connection's threads and signal it through the events.
class OneOffStream final : public Stream {
 public:
  OneOffStream(core::Logger log, std::shared_ptr<ConnState> conn, StreamID id, bool no_ack, bool no_data)
      : Stream(std::move(log), std::move(conn), id), no_ack_(no_ack), no_data_(no_data) {}

  // The exchange; `sent` tells whether the request went out (so that the
  // server knows the stream).
  Result<ByteSlice> Do(const Context& ctx, const ByteSlice& payload, bool& sent) {
    EstablishStreamFrame est(id_, ByteSlice::FromString("{}"));
    // The request carries ack ID 0, the single ID that receiveAck accepts here. With no_ack_ the
    // frame does not ask for an ack, and the wait for one is skipped below.
    DataFrame data(id_, payload, !no_ack_, 0);
    sent = false;
    if (Error e = write(ctx, {&est, &data})) return e;
    sent = true;
    // The waits follow the order establish, ack, data, and each has its own stream_wait limit, so
    // a full exchange can take up to three times that long plus the write. close sets all three
    // events, which makes the remaining waits fall through to the checks at the end.
    if (Error e = waitFor(ctx, established_, suffixed(ErrAckTimedOut(), " for establish frame"))) return e;
    if (Error e = establishErr()) return Error::Wrap(e, "dgw: establish error");
    if (!no_ack_) {
      if (Error e = waitFor(ctx, acked_, suffixed(ErrAckTimedOut(), " for init payload"))) return e;
    }
    if (!no_data_) {
      if (Error e = waitFor(ctx, received_, ErrDataReceiveTimedOut())) return e;
    }
    {
      std::lock_guard lk(data_mu_);
      // Checked before closed_, so an answer that arrived before the stream was closed is still
      // returned.
      if (data_) return *data_;
    }
    if (no_data_) return ByteSlice();
    if (closed_) return ErrStreamClosedBeforeAck();
    return ErrDataUnexpectedlyNil();
  }

  void close(bool) override {
    log_.Trace().Uint("stream_id", id_).Msg("Close called for one-off stream");
    // Must precede the events: Do reads closed_ once its waits have ended, to tell a closed stream
    // from missing data. All three events are set because Do may be blocked on any of them.
    closed_ = true;
    received_.Set();
    acked_.Set();
    established_.Set();
  }

  bool receiveAck(uint16_t ack_id) override {
    if (ack_id != 0) return false;
    // exchange returns the old value, so the first ack yields true and a repeated one false, which
    // dispatch logs as an unknown request.
    bool was = acked_flag_.exchange(true);
    acked_.Set();
    return !was;
  }

  Error receiveFrame(const Context&, const DataFrame& frame) override {
    bool had;
    {
      std::lock_guard lk(data_mu_);
      had = data_.has_value();
      // A later frame replaces the stored payload. It needs no new signal, because the first frame
      // has already set received_.
      data_ = frame.payload;
    }
    if (had) {
      log_.Warn().Uint("stream_id", id_).Uint("frame_ack_id", frame.ack_id).Msg("Received multiple frames in one-off stream");
    } else {
      log_.Trace().Uint("stream_id", id_).Msg("Received data frame for one-off stream");
      received_.Set();
    }
    // The server's answer is acknowledged and the stream ended from the
    // writer queue, so the frame handler never waits for the network.
    if (frame.requires_ack) {
      AckFrame ack(frame.stream_id, frame.ack_id);
      writeAsync({&ack}, nullptr);
    }
    // Ends our side as soon as an answer is in. The stream stays in the socket's map until the
    // server's own end-of-data frame arrives or the connection is torn down.
    EndOfDataFrame eod(id_);
    writeAsync({&eod}, nullptr);
    return Error();
  }

 private:
  bool no_ack_;
  bool no_data_;
  core::Event acked_;
  std::atomic<bool> acked_flag_{false};
  core::Event received_;
  std::atomic<bool> closed_{false};
  std::mutex data_mu_;
  std::optional<ByteSlice> data_;  // guarded by data_mu_
};

}  // namespace

PersistentStream::PersistentStream(core::Logger log, std::shared_ptr<ConnState> conn, StreamID id,
                                   FrameHandler handler, std::function<void()> on_close)
    : Stream(std::move(log), std::move(conn), id), on_close_(std::move(on_close)), frame_handler_(std::move(handler)) {}

// Reserves an ack ID and the queue its result will arrive in; a null queue means the stream is
// closed. closed_flag_ is tested under lock_, and close sets it before taking lock_, so a new
// entry is either refused here or found and failed by close.
PersistentStream::PendingAck PersistentStream::addAck() {
  std::lock_guard lk(lock_);
  if (closed_flag_) return {};
  uint16_t id = next_ack_id_;
  // IDs run from 0 to 32767 and then start again at 0. An entry still pending under a reused ID is
  // replaced, which is why cancelAck compares queues.
  next_ack_id_ = next_ack_id_ >= 32767 ? 0 : next_ack_id_ + 1;
  auto q = std::make_shared<core::SingleSlotQueue<bool>>();
  pending_acks_[id] = q;
  return {id, q};
}

// Drops a reservation when its wait is over. It does nothing without a queue, or when the ack or
// close has already removed the entry. The queue comparison protects a newer request that got the
// same ID after the numbering wrapped.
void PersistentStream::cancelAck(const PendingAck& p) {
  if (!p.queue) return;
  std::lock_guard lk(lock_);
  auto it = pending_acks_.find(p.id);
  if (it != pending_acks_.end() && it->second == p.queue) {
    pending_acks_.erase(it);
    p.queue->Close();
  }
}

void PersistentStream::SetNextAckIDForTest(uint16_t id) {
  std::lock_guard lk(lock_);
  // With 32767 here, the next reservation gets 32767 and the one after it 0.
  next_ack_id_ = id;
}

// The queue yields true for an ack and false when close ended the stream; a queue closed without a
// value also counts as a closed stream. Otherwise the caller's context error takes precedence over
// the time-out.
Error PersistentStream::waitAck(const Context& ctx, const PendingAck& p, const Error& closed_error,
                                const Error& timeout_error) {
  auto [wctx, cancel] = Context::WithTimeout(ctx, conn_->timings.stream_wait);
  Result<bool> r = p.queue->Pop(wctx);
  cancel();
  if (r.ok()) return *r ? Error() : closed_error;
  if (core::Is(r.error(), core::ErrQueueClosed())) return closed_error;
  if (ctx.Err()) return ctx.Err();
  return timeout_error;
}

Error PersistentStream::establish(const Context& ctx, ByteSlice params, std::optional<ByteSlice> initial) {
  EstablishStreamFrame est(id_, std::move(params));
  DataFrame data;
  PendingAck pending;
  if (initial) {
    // Reserved before the write, because the ack can arrive on the reading thread before write
    // returns, and receiveAck would then find no entry for it.
    pending = addAck();
    if (!pending.queue) return suffixed(ErrStreamAlreadyClosed(), " before establish");
    data = DataFrame(id_, std::move(*initial), true, pending.id);
  }
  // Releases the reservation on every return path. Without an initial payload pending has no
  // queue, and the release does nothing.
  struct Cancel {
    PersistentStream* s;
    PendingAck& p;
    ~Cancel() { s->cancelAck(p); }
  } guard{this, pending};
  Error e = initial ? write(ctx, {&est, &data}) : write(ctx, {&est});
  if (e) return e;
  if (Error w = waitFor(ctx, established_, suffixed(ErrAckTimedOut(), " for establish frame"))) return w;
  if (Error ee = establishErr()) return Error::Wrap(ee, "dgw: establish error");
  if (initial) {
    return waitAck(ctx, pending, suffixed(ErrStreamClosedBeforeAck(), " for init payload"),
                   suffixed(ErrAckTimedOut(), " for init payload"));
  }
  return Error();
}

// Blocks until the server acknowledges this payload, the stream closes, ctx ends or stream_wait
// passes. Calls may overlap: each has its own ack ID and queue, so an ack wakes the sender it
// belongs to.
Error PersistentStream::SendData(const Context& ctx, ByteSlice payload) {
  PendingAck pending = addAck();
  if (!pending.queue) return ErrStreamAlreadyClosed();
  struct Cancel {
    PersistentStream* s;
    PendingAck& p;
    ~Cancel() { s->cancelAck(p); }
  } guard{this, pending};
  DataFrame data(id_, std::move(payload), true, pending.id);
  if (Error e = write(ctx, {&data})) return e;
  return waitAck(ctx, pending, ErrStreamClosedBeforeAck(), ErrAckTimedOut());
}

bool PersistentStream::receiveAck(uint16_t ack_id) {
  std::lock_guard lk(lock_);
  auto it = pending_acks_.find(ack_id);
  if (it == pending_acks_.end()) return false;
  AckQueue q = std::move(it->second);
  // The entry is removed first, so a second ack with this ID reports false. Then true is pushed
  // before the queue closes, since waitAck takes a closed, empty queue for a closed stream.
  pending_acks_.erase(it);
  (void)q->TryPush(true);
  q->Close();
  return true;
}

// Runs on the handler thread. The ack is sent after the handler has succeeded, so it means handled
// and not merely received; a handler error leaves the frame unacknowledged and ends the connection
// in frameHandlerTask. Without a handler the frame counts as handled.
Error PersistentStream::receiveFrame(const Context& ctx, const DataFrame& frame) {
  Error e = frame_handler_ ? frame_handler_(ctx, frame.payload) : Error();
  if (e) {
    log_.Error().Err(e).Msg("Failed to handle frame");
    return e;
  }
  if (frame.requires_ack) {
    AckFrame ack(frame.stream_id, frame.ack_id);
    // The callback gets copies of the logger and ID because the stream may be gone when the write
    // finishes. A failure here is just logged.
    core::Logger log = log_;
    uint16_t ack_id = frame.ack_id;
    writeAsync({&ack}, [log, ack_id](Error we) {
      if (we) log.Error().Err(we).Uint("frame_ack_id", ack_id).Msg("Failed to send ack");
    });
  }
  return Error();
}

void PersistentStream::close(bool run_callback) {
  log_.Debug().Msg("Close called for persistent stream");
  // The first call wins. A stream ended by the server and then met again in the connection's
  // teardown is thus closed once, and its callback cannot run twice.
  if (closed_flag_.exchange(true)) return;
  closed_.Set();
  std::lock_guard lk(lock_);
  for (auto& [id, q] : pending_acks_) {
    (void)q->TryPush(false);
    q->Close();
  }
  pending_acks_.clear();
  // A stream closed before its establish answer wakes the caller of establish with an error, and
  // on_close_ is not run. For an established stream the callback runs with lock_ held, so senders
  // on other threads wait until it returns.
  if (!established_.IsSet()) {
    setEstablishErr(ErrStreamClosedBeforeAck());
    established_.Set();
  } else if (run_callback && on_close_) {
    on_close_();
  }
}

// --- socket ---

Socket::Socket(SocketOptions opts) : opts_(std::move(opts)) {
  if (opts_.DeviceID.empty()) opts_.DeviceID = NewUUID();
  // A socket that has never connected counts as stopped, so Disconnect on it returns without
  // waiting.
  stopped_.Set();
}

Socket::~Socket() = default;

std::shared_ptr<Socket> NewSocket(SocketOptions opts) { return std::make_shared<Socket>(std::move(opts)); }

// Takes effect at the next dial, when GetConnURL reads the IDs. An empty device ID is stored as
// given; the constructor's generated one is not recreated here.
void Socket::SetIDs(std::string app_id, std::string user_id, std::string device_id) {
  std::lock_guard lk(opts_mu_);
  opts_.AppID = std::move(app_id);
  opts_.UserID = std::move(user_id);
  opts_.DeviceID = std::move(device_id);
}

std::string Socket::UserID() const {
  std::lock_guard lk(opts_mu_);
  return opts_.UserID;
}

httpclient::WebsocketDialSettings Socket::dialOpts() const {
  return opts_.GetDialOpts ? opts_.GetDialOpts() : httpclient::WebsocketDialSettings{};
}

// BeginDisconnect leaves stopping_ set, and Connect then returns without dialling or an error.
// Call this before connecting again.
void Socket::Rearm() { stopping_ = false; }

std::string Socket::GetConnURL() const {
  // A sorted map gives the query parameters a fixed order whatever the insertion order. The lock
  // covers the IDs that SetIDs can change meanwhile.
  std::map<std::string, std::string> q;
  {
    std::lock_guard lk(opts_mu_);
    q["x-dgw-appid"] = opts_.AppID;
    q["x-dgw-appversion"] = "0";
    q["x-dgw-authtype"] = opts_.Facebook ? "1:0" : "6:0";
    q["x-dgw-version"] = "5";
    q["x-dgw-uuid"] = opts_.UserID;
    q["x-dgw-tier"] = "prod";
    if (opts_.LoggingID) q["x-dgw-loggingid"] = NewUUID();
    q["x-dgw-deviceid"] = opts_.DeviceID;
    if (!opts_.AppStreamGroup.empty()) q["x-dgw-app-stream-group"] = opts_.AppStreamGroup;
  }
  std::string url = opts_.WSURL + "?";
  bool first = true;
  for (const auto& [k, v] : q) {
    if (!first) url += '&';
    first = false;
    url += httpclient::QueryEscape(k);
    url += '=';
    url += httpclient::QueryEscape(v);
  }
  return url;
}

Headers Socket::GetConnHeaders() const { return connHeaders(dialOpts().user_agent); }

Headers Socket::connHeaders(const std::string& ua) const {
  return {
      {"Cookie", opts_.GetCookies ? opts_.GetCookies() : std::string()},
      {"User-Agent", ua},
      {"Origin", opts_.Origin},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "websocket"},
      {"Sec-Fetch-Site", "same-site"},
  };
}

bool Socket::IsConnected() const { return currentConn() != nullptr; }

// Returns a shared pointer, so the caller's connection state stays valid after the lock is
// released, even if readLoop unpublishes it a moment later.
std::shared_ptr<ConnState> Socket::currentConn() const {
  std::lock_guard lk(conn_mu_);
  return conn_;
}

size_t Socket::StreamCountForTest() const {
  std::shared_lock lk(streams_mu_);
  return streams_.size();
}

void Socket::setErr(Error e) {
  std::lock_guard lk(err_mu_);
  err_ = std::move(e);
}

// The first 65536 claims get 0 to 65535 without a lookup. After that the counter wraps modulo
// 65535 and IDs still in the map are skipped: counter value 65536 gives ID 1, and 131070 gives 0.
// After 65536 collisions it gives up. The ID is not reserved by this; registerStream checks for a
// clash again.
Result<StreamID> Socket::claimNextStreamID() {
  for (int collisions = 0; collisions < 65536;) {
    uint64_t v = next_stream_id_.fetch_add(1);
    if (v <= 65535) return static_cast<StreamID>(v);
    auto id = static_cast<StreamID>(v % 65535);
    {
      std::shared_lock lk(streams_mu_);
      if (!streams_.contains(id)) return id;
    }
    ++collisions;
  }
  return ErrExhaustedStreamIDs();
}

Error Socket::registerStream(const std::shared_ptr<Stream>& s) {
  std::unique_lock lk(streams_mu_);
  auto& slot = streams_[s->ID()];
  bool collided = slot != nullptr;
  // The newcomer takes the slot even in a collision; both callers treat the returned error as
  // fatal for the connection.
  slot = s;
  if (collided) return Error::Format("dgw: stream ID collision on {}", s->ID());
  return Error();
}

std::shared_ptr<Stream> Socket::findStream(StreamID id) const {
  std::shared_lock lk(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Hands the stream out of the map, so that the caller can close it without holding streams_mu_.
std::shared_ptr<Stream> Socket::removeStream(StreamID id) {
  std::unique_lock lk(streams_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

// Removes the entry only if it is still this stream: the server may have ended it already, and the
// ID may since have gone to another one.
void Socket::removeStreamIf(StreamID id, const Stream* s) {
  std::unique_lock lk(streams_mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
}

bool Socket::OnOwnThread() const { return t_own_socket == this; }

// Blocks for the whole life of the connection and returns the reason it ended, or no error after a
// disconnect. A second call during that time is refused, and the Done guard clears running_ on
// every way out.
Error Socket::Connect(const Context& ctx) {
  if (running_.exchange(true)) return ErrSocketAlreadyOpen();
  OwnThread own(this);
  struct Done {
    std::atomic<bool>& r;
    ~Done() { r = false; }
  } done{running_};
  if (stopping_) return Error();

  // Read at every dial: the proxy may have changed since the last one.
  httpclient::WebsocketDialSettings dial_opts = dialOpts();
  Dialer dial = opts_.Dial;
  if (!dial) {
    uint64_t limit = opts_.MaxMessageSize;
    dial = [limit](const Context& c, const std::string& url, const Headers& h,
                   const httpclient::WebsocketDialSettings& s) { return DialWebsocket(c, url, h, s, limit); };
  }
  auto conn = dial(ctx, GetConnURL(), connHeaders(dial_opts.user_agent), dial_opts);
  if (!conn.ok()) {
    const Error& de = conn.error();
    std::string text = fmt::format("{}: {}", ErrFailedToDialSocket().Text(), de.Text());
    if (const HandshakeStatus* hs = core::As<HandshakeStatus>(de)) text += fmt::format(" (status code {})", hs->status);
    // Both errors are joined as the cause, so a caller can match the general dial failure as well
    // as the specific one. The status, when there is one, is appended to the text, as in "(status
    // code 403)".
    return Error::WithCause(std::move(text), Error::Join({ErrFailedToDialSocket(), de}));
  }

  auto cs = std::make_shared<ConnState>();
  cs->ws = std::move(conn).value();
  cs->log = opts_.Log;
  cs->timings = opts_.Timings;
  std::tie(cs->stop, cs->stop_cancel) = Context::WithCancel(ctx);

  // Reset before the connection is published; otherwise a Disconnect that sees the new connection
  // could find the event still set and return before the teardown.
  stopped_.Reset();
  bool stopping;
  {
    std::lock_guard lk(conn_mu_);
    conn_ = cs;
    // Read under conn_mu_ after publishing. BeginDisconnect sets stopping_ before it looks up the
    // connection under the same lock, so either it finds this connection or the flag is seen here;
    // a disconnect during the dial is not lost.
    stopping = stopping_;
  }
  if (stopping) {
    {
      std::lock_guard lk(conn_mu_);
      conn_.reset();
    }
    cs->ws->Abort();
    stopped_.Set();
    return Error();
  }
  return readLoop(ctx, cs);
}

// Does no reading itself: it starts the threads, runs OnConnect, waits for the stop signal and
// tears everything down in order. The error of a previous connection is cleared first, so that it
// cannot be returned for this one.
Error Socket::readLoop(const Context& ctx, const std::shared_ptr<ConnState>& cs) {
  setErr(Error());
  {
    std::weak_ptr<ConnState> weak = cs;
    Socket* self = this;
    cs->fail = [weak, self](const Error& err) {
      auto c = weak.lock();
      if (!c) return;
      // The error is stored before the stop signal fires, so it is in place when readLoop wakes
      // up.
      std::call_once(c->once, [&] {
        self->setErr(err);
        core::Logger log = c->log;
        c->ws->Abort([log, err](Error ce) {
          log.Debug().Str("close_error", ce.Text()).Str("original_error", err.Text()).Msg(
              "Error closing DGW connection after error");
        });
        c->stop_cancel();
      });
    };
    // Once the stop signal has fired, the connection's first error is
    // stored or about to be: when the caller's context ended, the read
    // loop stores that context's error, not the failures it caused.
    cs->fatal = [weak](const Error& err) {
      auto c = weak.lock();
      if (!c || c->stop.Done()) return;
      c->fail(err);
    };
  }
  // Whoever fires the stop signal (a fatal error, the caller's context,
  // Disconnect), the websocket goes with it: a read, a write under way and
  // everything waiting on them end at once instead of at their time-outs.
  core::Context::Registration drop_on_stop = cs->stop.OnDone([weak = std::weak_ptr<ConnState>(cs)] {
    if (auto c = weak.lock()) c->ws->Abort();
  });
  // The first deadline must be set before pongTask starts, because that compares it with the clock
  // straight away.
  cs->restartPong();

  // An exception leaving a std::thread function would terminate the process; here it becomes a
  // fatal error of this connection. The OwnThread guard lets Disconnect recognise calls made from
  // these threads.
  auto guarded = [this, cs](const char* name, std::function<void()> fn) {
    return std::thread([this, cs, name, fn = std::move(fn)] {
      OwnThread own(this);
      try {
        fn();
      } catch (const std::exception& e) {
        cs->log.Error().Str("loop_name", name).Str("stack", e.what()).Msg("Panic in DGW socket loop");
        cs->fatal(Error::Format("dgw: panic in {}: {}", name, e.what()));
      } catch (...) {
        cs->log.Error().Str("loop_name", name).Str("stack", "").Msg("Panic in DGW socket loop");
        cs->fatal(Error::Format("dgw: panic in {}: unknown failure", name));
      }
    });
  };
  // Started before OnConnect, which may open streams and wait for answers that these threads have
  // to deliver.
  std::thread tasks[] = {
      guarded("frame handler", [this, cs] { frameHandlerTask(cs); }),
      guarded("read loop", [this, cs] { readTask(cs); }),
      guarded("pong timeout loop", [this, cs] { pongTask(cs); }),
      guarded("ping loop", [this, cs] { pingTask(cs); }),
  };

  // Under the connection's context, so that its waits end with the
  // connection and not only with the caller's context.
  Error oc = opts_.OnConnect ? opts_.OnConnect(cs->stop, cs->fatal) : Error();
  if (oc) {
    cs->fatal(Error::Wrap(oc, "dgw: OnConnect error"));
  } else {
    cs->log.Debug().Msg("DGW socket initialized");
  }

  cs->stop.Wait();
  // This uses fail because fatal drops errors once the stop signal has fired. If an error was
  // stored earlier, the once flag keeps it.
  if (Error e = ctx.Err()) cs->fail(e);

  // The threads use this object and the queue, so they must have finished before the cleanup
  // below. Joining also settles err_, which readTask may still write.
  for (auto& t : tasks) t.join();
  drop_on_stop = {};
  // Items left in the handler queue hold their streams, which hold this
  // connection state: drop them, or the connection would never be freed.
  cs->queue.Close();
  while (cs->queue.TryPop()) {
  }
  // The connection is unpublished before the stop is signalled, so that
  // once Disconnect returns the socket no longer reports it as connected.
  {
    std::lock_guard lk(conn_mu_);
    if (conn_ == cs) conn_.reset();
  }
  stopped_.Set();
  cs->log.Debug().Msg("DGW socket closed");
  std::map<StreamID, std::shared_ptr<Stream>> old;
  {
    std::unique_lock lk(streams_mu_);
    old.swap(streams_);
  }
  // Wakes callers still waiting on a stream, without running their close callbacks. The map was
  // swapped out first, so streams_mu_ is not held during these calls. stopped_ is already set, so
  // Disconnect may return before this loop is done.
  for (auto& [id, s] : old) s->close(false);
  next_stream_id_ = 0;

  // After a requested disconnect the stored error is just a result of the shutdown and is not
  // reported.
  if (stopping_) return Error();
  std::lock_guard lk(err_mu_);
  return err_;
}

// Reads until Read fails, which also happens when the stop signal aborts the websocket.
void Socket::readTask(const std::shared_ptr<ConnState>& cs) {
  while (true) {
    Result<WsMessage> m = cs->ws->Read();
    if (!m.ok()) {
      cs->fatal(Error::Wrap(m.error(), "dgw: reading message"));
      auto status = CloseStatus(m.error());
      // If the peer sent a close status, the plain close error replaces what is stored, so Connect
      // returns it without the "reading message" wrapping. This bypasses the first-error rule of
      // fail.
      if (status && *status > 0) setErr(m.error());
      cs->queue.Close();
      return;
    }
    if (!m->binary) {
      cs->log.Warn().Str("bytes", m->data.view()).Int("msg_type", 1).Msg("Unexpected non-binary DGW message, dropping");
      continue;
    }
    handleMessage(cs, m->data);
  }
}

// Splits one message into its frames, with DecodeFrame advancing rest past each. An undecodable
// frame drops the remainder of the message but not the connection, and frames before it stay
// handled. The first byte is saved before decoding moves on, for naming unsupported frames.
void Socket::handleMessage(const std::shared_ptr<ConnState>& cs, const ByteSlice& msg) {
  ByteSlice rest = msg;
  while (!rest.empty()) {
    uint8_t first = rest[0];
    Result<AnyFrame> f = DecodeFrame(rest);
    if (!f.ok()) {
      cs->log.Warn().Err(f.error()).Msg("Failed to unmarshal DGW frame, dropping");
      return;
    }
    dispatch(cs, *f, first);
  }
}

// Runs on the reading thread, so replies are queued and not waited for. Acks and establish answers
// bypass the handler queue, while data and end-of-data share it.
void Socket::dispatch(const std::shared_ptr<ConnState>& cs, AnyFrame& frame, uint8_t first_byte) {
  const core::Logger& log = cs->log;
  std::visit(
      [&](auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PongFrame>) {
          cs->restartPong();
        } else if constexpr (std::is_same_v<T, PingFrame>) {
          // A ping from the server proves it is alive as well as a pong does, so it extends the
          // deadline too.
          cs->restartPong();
          ConnState::writeOrFailAsync(cs, PongFrame(), "pong");
        } else if constexpr (std::is_same_v<T, UnsupportedFrame>) {
          log.Warn()
              .Str("frame_type", FrameTypeName(first_byte))
              .Str("bytes", hexOf(f.raw))
              .Msg("Encountered unknown unsupported frame, dropping with potential data loss");
        } else if constexpr (std::is_same_v<T, EstablishStreamFrame>) {
          if (auto s = findStream(f.stream_id)) {
            s->receiveEstablish(f);
          } else {
            log.Warn().Str("frame", f.String()).Msg("Received establish stream response for unknown stream, dropping");
          }
        } else if constexpr (std::is_same_v<T, DataFrame>) {
          if (auto s = findStream(f.stream_id)) {
            (void)cs->queue.Push(cs->stop, WrappedDataFrame{std::move(s), std::move(f)});
          } else {
            log.Warn().Str("frame", f.String()).Msg("Received data frame for unknown stream");
            // The payload is dropped, but a requested ack is still sent.
            if (f.requires_ack) ConnState::writeOrFailAsync(cs, AckFrame(f.stream_id, f.ack_id), "ack for unknown stream");
          }
        } else if constexpr (std::is_same_v<T, EndOfDataFrame>) {
          // The ID is free at once, and later frames for it count as unknown. The stream itself
          // closes when the handler thread reaches the marker, after the data queued ahead of it.
          if (auto s = removeStream(f.stream_id)) {
            log.Debug().Uint("stream_id", f.stream_id).Msg("Received end of data frame");
            (void)cs->queue.Push(cs->stop, WrappedDataFrame{std::move(s), std::nullopt});
          } else {
            log.Debug().Uint("stream_id", f.stream_id).Msg("Received end of data frame for unknown stream");
          }
        } else if constexpr (std::is_same_v<T, AckFrame>) {
          if (auto s = findStream(f.stream_id)) {
            if (s->receiveAck(f.ack_id)) {
              log.Trace().Str("frame", f.String()).Msg("Received ack frame");
            } else {
              log.Warn().Str("frame", f.String()).Msg("Encountered ack for unknown request");
            }
          } else {
            log.Warn().Str("frame", f.String()).Msg("Encountered ack for unknown stream");
          }
        } else if constexpr (std::is_same_v<T, DeauthFrame>) {
          log.Debug().Msg("Received deauth frame");
        } else if constexpr (std::is_same_v<T, DrainFrame>) {
          log.Debug().Str("reason", DrainReasonName(f.reason)).Msg("Received drain frame");
        }
      },
      frame);
}

// Handles frames of all streams one at a time, in arrival order. A slow FrameHandler therefore
// delays the other streams as well.
void Socket::frameHandlerTask(const std::shared_ptr<ConnState>& cs) {
  while (true) {
    Result<WrappedDataFrame> item = cs->queue.Pop(cs->stop);
    // The queue hands out what it holds even after the stop signal; the
    // connection is over, so is the handling.
    if (!item.ok() || cs->stop.Done()) return;
    if (!item->frame) {
      item->stream->close(true);
      continue;
    }
    if (Error e = item->stream->receiveFrame(cs->stop, *item->frame)) {
      cs->fatal(Error::Wrap(e, "dgw: frame handler error"));
      return;
    }
  }
}

// Sleeps until the deadline and ends the connection if it passes unrenewed. With a 10-second
// timeout and a pong at second 6, the deadline moves from 10 to 16; the wait ends because it
// differs from d, and the loop sleeps again. The stop token ends the wait at shutdown.
void Socket::pongTask(const std::shared_ptr<ConnState>& cs) {
  std::stop_token tok = cs->stop.StopToken();
  std::unique_lock lk(cs->pong_mu);
  while (!tok.stop_requested()) {
    if (core::SteadyClock::now() >= cs->pong_deadline) {
      // Released before fatal, which tears the connection down, so that restartPong on the reading
      // thread is not blocked meanwhile.
      lk.unlock();
      cs->fatal(ErrPongTimeout());
      return;
    }
    core::TimePoint d = cs->pong_deadline;
    cs->pong_cv.wait_until(lk, tok, d, [&] { return cs->pong_deadline != d; });
  }
}

void Socket::pingTask(const std::shared_ptr<ConnState>& cs) {
  // The wait comes first, so the first ping goes out one interval after the start, and the stop
  // signal ends the loop without waiting the interval out.
  while (!cs->stop.WaitFor(cs->timings.ping_interval)) {
    cs->writeOrFail(PingFrame(), "ping");
  }
}

// Sends one request and waits for its answer; with no_response it waits just for the establish
// answer. Failing to get a unique ID ends the whole connection, whereas a failed exchange ends
// this stream alone.
Result<ByteSlice> Socket::DoOneOffStream(const Context& ctx, ByteSlice payload, bool no_response) {
  auto cs = currentConn();
  if (!cs) return ErrSocketNotOpen();
  Result<StreamID> id = claimNextStreamID();
  if (!id.ok()) {
    cs->fatal(id.error());
    return id.error();
  }
  auto st = std::make_shared<OneOffStream>(opts_.Log, cs, *id, no_response, no_response);
  // Registered before anything is written, so that the reading thread can find the stream however
  // fast the answer comes.
  if (Error e = registerStream(st)) {
    cs->fatal(e);
    return e;
  }
  bool sent = false;
  Result<ByteSlice> r = st->Do(ctx, payload, sent);
  if (!r.ok() && !stopping_) {
    // Tell the server we gave up on the stream; its id may be reused. A
    // request that never went out opened nothing to end.
    if (sent) {
      EndOfDataFrame eod(*id);
      const Frame* frames[] = {&eod};
      cs->writeAsync(frames, nullptr);
    }
    removeStreamIf(*id, st.get());
  }
  return r;
}

// Opens a long-lived stream and waits until the server accepts it and acknowledges any initial
// payload. Unlike in DoOneOffStream, every failure after the ID is claimed is fatal to the
// connection, including a time-out or the end of the caller's context.
Result<std::shared_ptr<PersistentStream>> Socket::EstablishStream(const Context& ctx, ByteSlice params,
                                                                  std::optional<ByteSlice> initial,
                                                                  const std::string& name, FrameHandler handler,
                                                                  std::function<void()> on_close) {
  auto cs = currentConn();
  if (!cs) return ErrSocketNotOpen();
  Result<StreamID> id = claimNextStreamID();
  if (!id.ok()) {
    cs->fatal(id.error());
    return id.error();
  }
  auto lc = opts_.Log.With().Uint("stream_id", *id);
  if (!name.empty()) lc.Str("stream_name", name);
  auto st = std::make_shared<PersistentStream>(lc.Build(), cs, *id, std::move(handler), std::move(on_close));
  if (Error e = registerStream(st)) {
    cs->fatal(e);
    return e;
  }
  if (Error e = st->establish(ctx, std::move(params), std::move(initial))) {
    Error wrapped = Error::Wrapf(e, "dgw: failed to establish stream {}", *id);
    cs->fatal(wrapped);
    return wrapped;
  }
  return st;
}

// Starts the shutdown without waiting for it. The flag is set before the lookup so that a Connect
// still dialling sees it, and it makes Connect return no error.
void Socket::BeginDisconnect() {
  stopping_ = true;
  auto cs = currentConn();
  if (!cs) return;
  // The close frame is queued before the stop signal drops the websocket,
  // and the drop waits for it: the server learns of a normal closure
  // instead of a vanished connection.
  cs->ws->CloseAndAbort(1000, "", core::SteadyClock::now() + opts_.Timings.close_write_timeout);
  cs->stop_cancel();
}

void Socket::Disconnect() {
  BeginDisconnect();
  // On the connection's own threads the wait could only time out.
  if (OnOwnThread()) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.Timings.disconnect_wait);
  // Set by readLoop after the threads are joined and the connection is unpublished, or by Connect
  // when it drops a fresh connection.
  Error e = stopped_.Wait(ctx);
  cancel();
  if (!e) return;
  opts_.Log.Warn().Msg("Timed out waiting for DGW socket to close");
  // A peer that neither answers the close nor reads (the close frame then
  // waits behind a stuck write) must not keep the connection alive after
  // Disconnect: it is dropped.
  if (auto cs = currentConn()) cs->stop_cancel();
}

}  // namespace corvane::dgw
