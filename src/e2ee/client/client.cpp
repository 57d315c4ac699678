/*
 * Runs the connection life cycle of one device: log in, keep the connection, and reconnect after
 * it is lost. Connect makes the first attempt on the caller's thread; attemptOnce copies the
 * settings, dials and logs in, and startLive publishes the connection in live_. A supervisor
 * thread then waits in finishLive for the connection to end and decides whether to try again. The
 * run context, cancelled by Disconnect, ties these steps together. mu_ guards the settings and is
 * released before hooks, handlers or network calls run.
 */
#include "e2ee/client/client.h"

#include <string_view>

#include "e2ee/client/server_cert.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::client {

namespace wire = pb::wire;

const core::Error& ErrAlreadyConnected() {
  static const core::Error& e = core::Error::Sentinel("client is already connected");
  return e;
}
const core::Error& ErrNotConnected() {
  static const core::Error& e = core::Error::Sentinel("client is not connected");
  return e;
}
const core::Error& ErrNoTransport() {
  static const core::Error& e = core::Error::Sentinel("no E2EE transport configured");
  return e;
}

namespace {
constexpr core::Duration kBackoffSteps[] = {std::chrono::seconds(2),  std::chrono::seconds(4),
                                            std::chrono::seconds(8),  std::chrono::seconds(16),
                                            std::chrono::seconds(32), std::chrono::seconds(60)};
// A connection that lasted at least this long sends the back-off to its first step again.
constexpr auto kResetAfter = std::chrono::seconds(60);
}  // namespace

Client::Client(DeviceStore* store, core::Logger log)
    : Client(store, std::make_shared<CoreWALogger>(std::move(log))) {}

// A null logger is replaced by the no-op one, so the rest of the class uses log_ without a check.
Client::Client(DeviceStore* store, std::shared_ptr<WALogger> log)
    : store_(store),
      log_(log ? std::move(log) : NoopWALogger()),
      clock_(core::SystemClock()),
      random_(SystemRandom()) {}

Client::~Client() { Disconnect(); }

void Client::SetPayloadHook(PayloadHook hook) {
  std::lock_guard lk(mu_);
  payload_hook_ = std::move(hook);
}

void Client::SetCATRefreshHook(CATRefreshHook hook) {
  std::lock_guard lk(mu_);
  cat_refresh_hook_ = std::move(hook);
}

void Client::SetEventHandler(EventHandler handler) {
  std::lock_guard lk(mu_);
  event_handler_ = std::move(handler);
}

void Client::SetMessengerConfig(MessengerConfig config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

MessengerConfig Client::GetMessengerConfig() const {
  std::lock_guard lk(mu_);
  return config_;
}

void Client::SetAutoReconnect(bool on) {
  std::lock_guard lk(mu_);
  auto_reconnect_ = on;
}

void Client::SetInitialAutoReconnect(bool on) {
  std::lock_guard lk(mu_);
  initial_auto_reconnect_ = on;
}

bool Client::AutoReconnect() const {
  std::lock_guard lk(mu_);
  return auto_reconnect_;
}

bool Client::InitialAutoReconnect() const {
  std::lock_guard lk(mu_);
  return initial_auto_reconnect_;
}

core::Error Client::SetProxyAddress(const std::string& url) {
  if (!url.empty()) {
    const auto colon = url.find("://");
    const std::string_view scheme = colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
      return core::Error::New("unsupported proxy scheme");
  }
  std::lock_guard lk(mu_);
  proxy_ = url;
  return core::Error();
}

std::string Client::ProxyAddress() const {
  std::lock_guard lk(mu_);
  return proxy_;
}

void Client::SetDialer(std::shared_ptr<MessageDialer> dialer) {
  std::lock_guard lk(mu_);
  dialer_ = std::move(dialer);
}

void Client::SetServerTrust(ServerTrust trust) {
  std::lock_guard lk(mu_);
  trust_ = std::move(trust);
}

ServerTrust Client::GetServerTrust() const {
  std::lock_guard lk(mu_);
  return trust_;
}

// A running supervisor keeps the clock it read at its start for its sleeps; new attempts pick up
// the new one.
void Client::SetClock(std::shared_ptr<core::Clock> clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

void Client::SetRandom(std::shared_ptr<RandomSource> random) {
  std::lock_guard lk(mu_);
  random_ = std::move(random);
}

void Client::SetRequestTimeout(core::Duration d) {
  std::lock_guard lk(mu_);
  request_timeout_ = d;
}

core::Result<pb::ClientPayload> Client::LoginPayload() const {
  PayloadHook hook;
  {
    std::lock_guard lk(mu_);
    // The hook is copied and called after the lock is released, so it may use this client's
    // setters and getters, which take the non-recursive mu_.
    hook = payload_hook_;
  }
  if (!hook) return core::Error::New("no payload hook installed");
  return hook();
}

core::Error Client::RefreshCAT(const core::Context& ctx) const {
  CATRefreshHook hook;
  {
    std::lock_guard lk(mu_);
    hook = cat_refresh_hook_;
  }
  if (!hook) return core::Error::New("no CAT refresh hook installed");
  return hook(ctx);
}

// Delivers one event on the calling thread. event_mu_ stays held while the handler runs, so a
// handler must not call anything that emits on the same thread, such as Connect.
void Client::emit(const Event& ev, HandlerResult* out) {
  EventHandler h;
  {
    std::lock_guard lk(mu_);
    h = event_handler_;
  }
  std::lock_guard ek(event_mu_);
  HandlerResult r{true, false};
  if (h) r = h(ev);
  if (out) *out = r;
}

std::shared_ptr<Connection> Client::current() const {
  std::lock_guard lk(mu_);
  return live_ ? live_->conn : nullptr;
}

bool Client::IsConnected() const {
  auto c = current();
  return c && !c->Closed();
}

// Makes one login try and reports the outcome as an Attempt. All settings are copied under one
// lock, so a setter called meanwhile affects the next try only.
Client::Attempt Client::attemptOnce(const core::Context& ctx) {
  Attempt out;
  ConnectionConfig cc;
  std::shared_ptr<MessageDialer> dialer;
  MessengerConfig mc;
  {
    std::lock_guard lk(mu_);
    dialer = dialer_;
    cc.trust = trust_;
    cc.proxy = proxy_;
    cc.clock = clock_;
    cc.random = random_;
    cc.request_timeout = request_timeout_;
    mc = config_;
  }
  cc.log = log_;
  // Failures up to the reset below come from local setup, which waiting would not cure, so they
  // count as permanent.
  out.permanent = true;
  if (!dialer) {
    out.err = ErrNoTransport();
    return out;
  }
  if (cc.trust.roots.empty()) {
    out.err = ErrNoTrustRoot();
    return out;
  }
  auto host = WebsocketHost(mc.WebsocketURL);
  if (!host.ok()) {
    out.err = host.error();
    return out;
  }
  cc.url = mc.WebsocketURL;
  cc.host = *host;
  cc.headers = {{"Origin", mc.BaseURL}, {"User-Agent", mc.UserAgent}};
  auto payload = LoginPayload();
  if (!payload.ok()) {
    out.err = payload.error();
    return out;
  }
  cc.client_payload = payload->SerializeAsString();
  if (cc.client_payload.size() > kMaxClientPayload) {
    out.err = core::Error::New("client payload too large");
    return out;
  }
  // The keys are copied out while the device is locked; a device without an id makes the callback
  // return false and ends the attempt.
  const bool registered = store_->WithLiveDevice([&](Device& d) {
    if (!d.id) return false;
    cc.noise_key = KeyPair::FromPrivate(d.noise_key.priv);
    cc.identity_priv = d.identity_key.priv;
    return true;
  });
  if (!registered) {
    out.err = core::Error::New("device is not registered");
    return out;
  }
  // From here on a failure is transient unless a login code below says otherwise, so cancellation,
  // dial and handshake errors leave permanent false.
  out.permanent = false;
  if (core::Error e = ctx.Err()) {
    out.err = e;
    return out;
  }
  auto opened = Connection::Open(ctx, *dialer, std::move(cc));
  if (!opened.ok()) {
    out.err = opened.error();
    return out;
  }
  const wire::LoginResult& lr = opened->login;
  if (lr.has_success()) {
    startLive(opened->conn, lr.success());
    return out;
  }
  opened->conn->Close(core::Error::New("login failed"));
  // An answer with neither success nor failure gives code 0, which takes the default case: an
  // event is raised and a retry stays possible.
  const uint32_t code = lr.has_failure() ? lr.failure().code() : 0;
  const std::string text = lr.has_failure() ? lr.failure().text().substr(0, 256) : std::string();
  // The code travels as the error's payload, which is how attempt() recognises a 419.
  out.err = core::Error::WithPayload(fmt::format("login failed: {} {}", code, text), LoginFailure{code});
  switch (code) {
    case 401:
      out.permanent = true;
      emit(LoggedOut{401});
      break;
    case 400:
    case 403:
    case 405:
    case 415:
    case 418:
      out.permanent = true;
      emit(ConnectFailure{static_cast<int>(code), text});
      break;
    case 419:
      // The caller refreshes the CAT and tries once more.
      break;
    case 429:
      // supervise() uses this as a floor for the next wait: 30000 ms against a first step of about
      // 2 s waits 30 s.
      out.retry_after = std::chrono::milliseconds(lr.failure().retryafterms());
      emit(ConnectFailure{static_cast<int>(code), text});
      break;
    default:
      emit(ConnectFailure{static_cast<int>(code), text});
      break;
  }
  return out;
}

// Wraps attemptOnce with at most one CAT refresh, so a call makes no more than two logins.
// attemptOnce raises no event for 419; this method does so when the refresh or the second login
// fails.
Client::Attempt Client::attempt(const core::Context& ctx) {
  Attempt r = attemptOnce(ctx);
  const LoginFailure* lf = r.err ? core::As<LoginFailure>(r.err) : nullptr;
  if (!lf || lf->code != 419) return r;
  // The CAT expired: refresh it once and log in again at once.
  if (core::Error e = RefreshCAT(ctx)) {
    emit(ConnectFailure{419, ""});
    // Only the error is replaced. permanent is still false from the first login, so a supervisor
    // may try again later.
    r.err = core::Error::Wrap(e, "refresh CAT");
    return r;
  }
  r = attemptOnce(ctx);
  lf = r.err ? core::As<LoginFailure>(r.err) : nullptr;
  if (lf && lf->code == 419) emit(ConnectFailure{419, ""});
  return r;
}

// Publishes live_ before raising Connected, so a handler can already find the connection, and
// starts the worker only afterwards, so events the worker raises follow Connected.
void Client::startLive(std::shared_ptr<Connection> conn, const wire::LoginResult::Success& ok) {
  // Device lists are cached per connection: notices missed while away
  // are not replayed.
  forgetDeviceList(std::nullopt);
  auto live = std::make_shared<Live>();
  live->conn = conn;
  live->started = core::SteadyClock::now();
  {
    std::lock_guard lk(mu_);
    live_ = live;
  }
  conn->Start([](const core::Error&) {});
  emit(Connected{});
  // Copied because ok refers into the login answer owned by attemptOnce, which may be gone while
  // the worker still runs.
  const uint32_t count = ok.prekeycount();
  live->worker = std::thread([this, live, count] { workerLoop(live, count); });
  live->pinger = std::thread([this, live] { pingLoop(live); });
}

// Steps beyond the table stay at its last entry, so step 9 gives 60 s before jitter. At step 0,
// random bytes 00 00 give 1.5 s and FF FF give 2.5 s.
core::Duration Client::backoff(int step) {
  const int i = std::min<int>(step, static_cast<int>(std::size(kBackoffSteps)) - 1);
  const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffSteps[i]);
  std::shared_ptr<RandomSource> random;
  {
    std::lock_guard lk(mu_);
    random = random_;
  }
  // Zeroed first, so if Read leaves the bytes untouched the factor is 0.75.
  uint8_t b[2] = {0, 0};
  (void)random->Read(b);
  // ±25 %: a factor in [0.75, 1.25].
  const double f = 0.75 + 0.5 * ((b[0] << 8 | b[1]) / 65535.0);
  return std::chrono::milliseconds(static_cast<int64_t>(base.count() * f));
}

// The two joins are the wait for the connection's end. Disconnected is raised after them and after
// live_ is cleared, so it follows the worker's events and IsConnected() no longer reports this
// connection.
uint32_t Client::finishLive(const std::shared_ptr<Live>& live, const core::Context& run) {
  if (live->worker.joinable()) live->worker.join();
  if (live->pinger.joinable()) live->pinger.join();
  live->conn->Close(core::Error::New("connection closed"));
  {
    std::lock_guard lk(mu_);
    if (live_ == live) live_ = nullptr;
  }
  const auto se = live->conn->StreamErrorReceived();
  const uint32_t code = se ? se->code() : 0;
  std::string reason = "connection lost";
  // A stream error code takes precedence over a local Disconnect when the reason is chosen.
  if (code == 409)
    reason = "stream replaced";
  else if (code != 0)
    reason = fmt::format("stream error {}", code);
  else if (run.Done())
    reason = "disconnected";
  emit(Disconnected{reason});
  if (code == 401) emit(LoggedOut{401});
  return code;
}

// Alternates between waiting for a live connection to end and trying for a new one. A null live
// skips straight to the back-off.
void Client::supervise(std::shared_ptr<Live> live, core::Duration first_wait) {
  core::Context run;
  std::shared_ptr<core::Clock> clock;
  {
    std::lock_guard lk(mu_);
    run = run_ctx_;
    clock = clock_;
  }
  int step = 0;
  bool at_once = false;
  bool after_515 = false;
  core::Duration wait_at_least = first_wait;
  for (;;) {
    if (live) {
      const uint32_t code = finishLive(live, run);
      const bool long_enough = core::SteadyClock::now() - live->started >= kResetAfter;
      live = nullptr;
      if (run.Done() || code == 401 || code == 409 || !AutoReconnect()) break;
      // Short-lived connections do not reset the step: after waits of about 2 s and 4 s, one that
      // drops within 10 s is followed by about 8 s.
      if (long_enough) step = 0;
      at_once = code == 515;
      after_515 = at_once;
    }
    if (!at_once) {
      core::Duration d = backoff(step++);
      if (wait_at_least > d) d = wait_at_least;
      if (clock->Sleep(run, d)) break;
    }
    // Skipping the wait holds for one attempt; if it fails, the next goes through the back-off.
    at_once = false;
    wait_at_least = {};
    Attempt r = attempt(run);
    if (!r.err) {
      std::lock_guard lk(mu_);
      live = live_;
      after_515 = false;
      continue;
    }
    // Checked before logging, so a deliberate disconnect is not reported as an error.
    if (run.Done()) break;
    if (after_515)
      log_->Error("Failed to reconnect after 515 code: %v", WALogArgs(r.err));
    else
      log_->Error("Error reconnecting after autoreconnect sleep: %v", WALogArgs(r.err));
    after_515 = false;
    if (r.permanent) break;
    wait_at_least = r.retry_after;
  }
  std::lock_guard lk(mu_);
  running_ = false;
}

core::Error Client::Connect(const core::Context& ctx) {
  if (core::Error err = ctx.Err()) return err;
  std::thread old;
  core::Context run;
  {
    std::lock_guard lk(mu_);
    if (running_) return ErrAlreadyConnected();
    running_ = true;
    // A supervisor that ended by itself is still joinable, and assigning over a joinable
    // std::thread terminates the process, so it is moved out and joined first.
    old = std::move(supervisor_);
    // Derived from the background context, not from ctx, so the connection outlives the caller's
    // context once Connect has returned.
    auto [c, cancel] = core::Context::WithCancel(core::Context::Background());
    run_ctx_ = c;
    run_cancel_ = cancel;
    run = c;
  }
  if (old.joinable()) old.join();
  // The attempt ends with the caller's context or with Disconnect.
  auto attempt_ctx = core::Context::WithCancel(ctx);
  const core::Context actx = attempt_ctx.first;
  const core::CancelFunc acancel = attempt_ctx.second;
  auto reg = run.OnDone([acancel] { acancel(); });
  Attempt r = attempt(actx);
  reg = core::Context::Registration();
  acancel();
  std::lock_guard lk(mu_);
  if (!r.err) {
    // A Disconnect that came while the login finished: the supervisor
    // ends what it finds.
    if (run.Done() && live_) live_->conn->Close(core::Error::New("disconnected"));
    supervisor_ = std::thread([this, live = live_] { supervise(live, core::Duration{}); });
    return core::Error();
  }
  // The flag is read directly because mu_ is held here; calling InitialAutoReconnect() would
  // deadlock.
  if (r.permanent || !initial_auto_reconnect_ || ctx.Err() || run.Done()) {
    running_ = false;
    return r.err;
  }
  log_->Error("Initial connection failed but reconnecting in background (%v)", WALogArgs(r.err));
  // auto_reconnect_ is not consulted until a connection has been made and lost, so with it off the
  // supervisor still tries for the first one.
  supervisor_ = std::thread([this, wait = r.retry_after] { supervise(nullptr, wait); });
  return core::Error();
}

void Client::Disconnect() {
  std::thread sup;
  std::shared_ptr<Live> live;
  {
    std::lock_guard lk(mu_);
    // Cancelled before the connection is closed, so the supervisor sees run.Done() when finishLive
    // returns and does not reconnect.
    run_cancel_();
    live = live_;
    sup = std::move(supervisor_);
  }
  if (live) live->conn->Close(core::Error::New("disconnected"));
  if (sup.joinable()) {
    // A handler called on the supervisor thread may get here; a thread cannot join itself, so it
    // is detached.
    if (sup.get_id() == std::this_thread::get_id())
      sup.detach();
    else
      sup.join();
  }
}

core::Result<wire::Stanza> Client::Request(const core::Context& ctx, wire::Stanza req, std::string_view name) {
  auto conn = current();
  if (!conn || conn->Closed()) return ErrNotConnected();
  auto r = conn->Request(ctx, std::move(req), name);
  if (!r.ok()) return r.error();
  // A delivered answer can still be a refusal; it becomes an error carrying at most 256 bytes of
  // the server's text.
  if (r->has_error())
    return core::Error::Format("{} refused: {} {}", name, r->error().code(), r->error().text().substr(0, 256));
  return r;
}

// Opens the store on first use under signal_mu_, so concurrent callers share one. A failure
// returns null and is not remembered, so the next call tries again. signal_ keeps ownership of the
// returned pointer.
signal::SignalStore* Client::signalStore() {
  std::lock_guard lk(signal_mu_);
  if (!signal_) {
    auto s = signal::SignalStore::New(*store_);
    if (!s.ok()) {
      log_->Error("Failed to open the signal store: %v", WALogArgs(s.error()));
      return nullptr;
    }
    signal_ = std::move(*s);
    signal_->SetIdentityChangeHandler([this](const signal::IdentityChange& c) { emit(IdentityChanged{c.device}); });
  }
  return signal_.get();
}

}  // namespace corvane::e2ee::client
