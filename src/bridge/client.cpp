/*
 * Builds the account client and runs its session lifecycle, from connect through event delivery to
 * disconnect and close. A session becomes current under lifecycle_mu_, and callbacks, event
 * outputs and store transactions must then be admitted under its gate, which raises a count that
 * their release lowers. Ending a session has two steps in a fixed order: beginDisconnect marks it
 * closing and cancels it, then drainSessions waits for the counts to reach zero and clears it. Web
 * events travel from the handler set in Connect through admit and the inbound handler to
 * emitSessionEvent, which stamps them with the session's generation and queues them for the host.
 */
#include "bridge/client.h"

#include "bridge/config.h"
#include "core/generation.h"
#include "e2ee/signal_log.h"
#include "corvane/useragent/useragent.h"

namespace corvane::bridge {

using core::Error;

namespace {

// The error is built on first use and never destroyed, so the reference stays valid even while
// other statics are torn down at exit.
const Error& errClientClosed() {
  static const Error* e = new Error(Error::New("client closed"));
  return *e;
}
const Error& errDisconnectInProgress() {
  static const Error* e = new Error(Error::New("disconnect in progress"));
  return *e;
}

constexpr std::string_view kDefaultDevicePath = "e2ee_device.json";

}  // namespace

// The device store's view of session admission: each admitted transaction
// keeps its release until the store releases the same origin.
class Client::StoreAdmission final : public e2ee::StoreAdmission {
 public:
  // Holds the client weakly: the client owns the store and the store is handed this object, so a
  // shared pointer would form a cycle and neither would be freed.
  explicit StoreAdmission(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  // Takes the session's count first and mu_ only afterwards, so mu_ is never held together with
  // the client's lifecycle lock. A client that is already gone counts as persistence being
  // unavailable.
  Error Admit(const core::Context& origin) override {
    auto client = client_.lock();
    if (!client) return core::ErrPersistenceUnavailable();
    auto release = client->admitStoreTransaction(origin);
    if (!release.ok()) return release.error();
    std::lock_guard lk(mu_);
    // Several transactions of one generation can be open at once, hence a multimap. Entries under
    // one key are interchangeable, since each lowers the same session's count by one.
    held_.emplace(core::SessionGeneration(origin), std::move(*release));
    return Error();
  }

  // An origin with no held entry is ignored. The entry is moved out under the lock and released
  // after it, because the release can wake a waiting drain.
  void Release(const core::Context& origin) override {
    api::OutputAdmission release;
    {
      std::lock_guard lk(mu_);
      auto it = held_.find(core::SessionGeneration(origin));
      if (it == held_.end()) return;
      release = std::move(it->second);
      held_.erase(it);
    }
    release.Release();
  }

 private:
  std::weak_ptr<Client> client_;
  std::mutex mu_;
  std::multimap<uint64_t, api::OutputAdmission> held_;  // guarded by mu_
};

// Steps 1 to 7 can fail and return before a Client exists. From the client record onwards nothing
// returns an error, so a caller gets either a complete client or none.
core::Result<std::shared_ptr<Client>> Client::NewClient(const api::ClientConfig& config, ClientEnvironment env) {
  // 1. Browser identity: the first installation in a process wins.
  if (config.browser) {
    const api::BrowserIdentity& b = *config.browser;
    // Only these three values are required; the full version list and the platform version are
    // passed on even when empty.
    if (b.userAgent.empty() || b.secChUa.empty() || b.secChUaPlatform.empty()) {
      return Error::New("browser identity is incomplete");
    }
    useragent::ConfigureWebBrowser(b.userAgent, b.secChUa, b.secChUaFullVersionList, b.secChUaPlatform,
                                   b.secChUaPlatformVersion);
  }
  // 2. Platform and 3. cookies.
  types::Platform platform = MapPlatform(config.platform);
  auto jar = std::make_shared<cookies::Cookies>(platform);
  jar->UpdateValues(cookies::CookieMap(config.cookies.begin(), config.cookies.end()));

  // 4. The client logger: its own level decides, a timestamp on every line.
  core::Logger logger(env.log_sink, MapLogLevel(config.logLevel), true);
  e2ee::InstallSignalLogger(logger);

  // 5. Proxy. Only scheme and host are logged, never user information.
  auto http = proxySettings(config.proxy);
  if (!http.ok()) return http.error();
  if (config.proxy) {
    logger.Info().Str("proxy", ProxyForLog(config.proxy->url)).Msg("client uses the profile proxy");
  }

  // 6. The Meta web client, pointed at one local server when asked to.
  WebClientOptions web_opts;
  web_opts.cookies = jar;
  web_opts.http = *http;
  web_opts.logger = logger;
  if (config.endpointOverride) {
    web_opts.hosts = OverrideHosts(config.endpointOverride->host);
    // The media client below copies this same http block, so the override's certificate applies to
    // media downloads as well as to the web client.
    web_opts.http.root_ca_pem = config.endpointOverride->caPem;
    // Zero or a negative value keeps the default already in the options; the two other override
    // timings follow the same rule.
    if (config.endpointOverride->syncTimeoutMs > 0) {
      web_opts.sync_timeout = std::chrono::milliseconds(config.endpointOverride->syncTimeoutMs);
    }
    if (config.endpointOverride->mercuryRetryStepMs > 0) {
      web_opts.mercury_retry_step = std::chrono::milliseconds(config.endpointOverride->mercuryRetryStepMs);
    }
  }
  if (!env.web_client_factory) return Error::New("corvane-client: web client unavailable");
  auto web = env.web_client_factory(web_opts);
  if (!web.ok()) return web.error();

  // 7. The device store, first matching rule.
  auto store = [&]() -> core::Result<std::unique_ptr<e2ee::DeviceStore>> {
    // The order decides when several settings are present: memory-only wins over supplied data,
    // and supplied data wins over a path. Data mode with empty data means a fresh device, not a
    // read from the default path.
    if (config.e2eeMemoryOnly) return e2ee::newFreshInMemoryDeviceStore(env.random);
    if (!config.deviceData.empty()) return e2ee::NewDeviceStoreFromData(config.deviceData);
    if (config.deviceDataMode) return e2ee::newFreshInMemoryDeviceStore(env.random);
    return e2ee::newDeviceStore(config.devicePath.empty() ? std::string(kDefaultDevicePath) : config.devicePath,
                                env.random);
  }();
  if (!store.ok()) return store.error();
  (*store)->SetSaveSeq(config.deviceDataSeq);
  (*web)->SetDevice(store->get());

  // 8-10. The client record.
  std::shared_ptr<Client> c(new Client());
  c->web_ = std::move(*web);
  // Moving the unique_ptr does not move the store itself, so the raw pointer given to the web
  // client by SetDevice stays valid.
  c->device_store_ = std::move(*store);
  c->logger_ = logger;
  c->platform_ = platform;
  c->diagnostic_mode_ = config.diagnosticMode;
  c->fault_send_ = config.faultSend;
  c->clock_ = env.clock ? env.clock : core::SystemClock();
  c->cutover_watch_ = std::make_shared<CutoverRejectionWatch>(c->clock_);
  // The callbacks below use raw pointers because they are stored in the client's own members; a
  // shared pointer to the client in them would keep it alive forever.
  Client* self = c.get();
  c->inbound_ = std::make_unique<InboundHandler>(c->threads_, c->clock_, [self] { return self->FBID(); });
  c->media_http_ = web_opts.http;
  {
    MediaHTTPClient::Options media;
    media.http = web_opts.http;
    media.trusted = TrustedMediaDomains(platform);
    if (config.endpointOverride) media.override_host = config.endpointOverride->host;
    media.timeout = env.media_timeout;
    if (config.endpointOverride && config.endpointOverride->mediaTimeoutMs > 0) {
      media.timeout = std::chrono::milliseconds(config.endpointOverride->mediaTimeoutMs);
    }
    c->media_client_ = newMediaHTTPClient(std::move(media));
  }
  c->proxy_url_ = config.proxy ? config.proxy->url : std::string();
  WebClient* web_client = c->web_.get();
  c->waitForSend = [web_client](const core::Context& ctx, core::Duration limit) {
    return web_client->WaitUntilCanSendMessages(ctx, limit);
  };
  c->regularSendProvider = [web_client](const core::Context& ctx, socket::SendMessageTask& task) {
    return web_client->ExecuteTasks(ctx, {&task});
  };
  c->historyFetch = [self](const core::Context& ctx, int64_t thread, int64_t ts, const std::string& id) {
    return self->executeHistoryFetch(ctx, thread, ts, id);
  };
  c->e2eeSendProvider = [self](const core::Context& ctx, const e2ee::JID& to,
                               const e2ee::pb::ConsumerApplication& message,
                               const e2ee::pb::MessageApplication::Metadata* metadata,
                               const e2ee::client::SendOptions& options) {
    return self->executeE2EESend(ctx, to, message, metadata, options);
  };
  c->send_ready_timeout_ = env.send_ready_timeout;
  c->e2ee_send_timeout_ = env.e2ee_send_timeout;
  c->e2ee_probe_wait_ = env.e2ee_probe_wait;

  // 11. The cutover watch reads what the decoder logs through the default
  // logger.
  std::weak_ptr<Client> weak = c;
  // The log sink comes from outside and may outlive the client, so this callback holds it weakly.
  // It answers 0 when the client or a live session is missing, which no session matches since
  // generations start at 1.
  watchCutoverRejections(env.log_sink, c->cutover_watch_, [weak] {
    auto client = weak.lock();
    return client ? client->currentSessionGeneration() : 0;
  });

  // 12. The send fault switch.
  if (c->fault_send_) logger.Warn().Str("event", "fault.send").Msg("send fault configured");

  // 13. Store transactions are admitted against the current session.
  c->device_store_->setTransactionAdmission(std::make_shared<StoreAdmission>(weak));

  // 14. Host-kept device state: every change goes through the host.
  if (!config.deviceData.empty() || config.deviceDataMode) {
    // Copied by value, because the callback runs long after the config reference has ended.
    api::PersistDeviceDataFunc persist = config.persistDeviceData;
    c->device_store_->SetDataChangedCallback(
        [persist](const core::Context& ctx, std::string data, uint64_t seq) -> Error {
          // Without a host function the change is reported as failed, so the store is not told
          // that data was kept when it was not.
          if (!persist) return core::ErrPersistenceUnavailable();
          return persist(ctx, data, seq);
        });
  }
  return c;
}

// web_ is declared first, so by default it would be destroyed last, after the inbound handler and
// thread cache that its events use.
Client::~Client() {
  // The web client's threads call back into this client: stop them before
  // anything they might touch goes away.
  web_.reset();
}

// ---- sessions ----------------------------------------------------------------

std::shared_ptr<clientSession> Client::newSessionLocked() {
  // The caller must hold lifecycle_mu_, since session_ and ctx_ are replaced here.
  auto s = std::make_shared<clientSession>();
  // fetch_add returns the old value, so the first session gets 0 + 1 = 1. That leaves 0 free to
  // mean no session.
  s->generation = generation_.fetch_add(1) + 1;
  // Two unrelated contexts, not parent and child: cancelling the network context at disconnect
  // must leave running store transactions with a live one until they finish.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto [store_ctx, store_cancel] = core::Context::WithCancel(core::Context::Background());
  s->ctx = core::WithSessionGeneration(ctx, s->generation);
  s->cancel = cancel;
  s->storeCtx = core::WithSessionGeneration(store_ctx, s->generation);
  s->storeCancel = store_cancel;
  session_ = s;
  ctx_ = s->ctx;
  return s;
}

// The answer is a snapshot. The pointer keeps the record alive but does not hold up a drain, so
// the session may start closing right after the return; work that must finish first has to be
// admitted.
std::shared_ptr<clientSession> Client::activeSession() {
  std::lock_guard lk(lifecycle_mu_);
  if (closed_ || !session_) return nullptr;
  std::lock_guard gate(session_->gate);
  return session_->closing ? nullptr : session_;
}

uint64_t Client::currentSessionGeneration() {
  auto s = activeSession();
  return s ? s->generation : 0;
}

// Compares the session object itself, so a late callback still holding an earlier session gets
// false even when a newer one is live.
bool Client::sessionCurrent(const std::shared_ptr<clientSession>& session) {
  if (!session) return false;
  std::lock_guard lk(lifecycle_mu_);
  if (closed_ || session_ != session) return false;
  std::lock_guard gate(session->gate);
  return !session->closing;
}

// While a session is closing this still returns its cancelled context; the background context
// comes back once the drain has cleared it.
core::Context Client::Ctx() {
  std::lock_guard lk(lifecycle_mu_);
  return ctx_;
}

// Reuses a live session or starts a new one. A failed page load or socket connect leaves the
// session in place, so a retry continues with the same generation, and only a disconnect leads to
// a new one.
core::Result<api::UserInfo> Client::Connect() {
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_) return errClientClosed();
    if (session_) {
      std::lock_guard gate(session_->gate);
      // A closing session stays in session_ until it is drained, so a new one cannot start while
      // work of the old one is still running.
      if (session_->closing) return errDisconnectInProgress();
      s = session_;
    } else {
      s = newSessionLocked();
    }
  }
  device_store_->bindSession(s->storeCtx);
  std::weak_ptr<clientSession> weak_session = s;
  // The web client outlives individual sessions, so the handler keeps the session weakly. Passing
  // through admit drops events that arrive once a disconnect has begun.
  web_->SetEventHandler([this, weak_session](const core::Context&, const WebEvent& event) {
    auto session = weak_session.lock();
    if (!session) return;
    admit(session, [&] { handleWebEvent(session, event); });
  });

  auto page = web_->LoadMessagesPage(s->ctx);
  if (!page.ok()) {
    logger_.Error().Err(page.error()).Msg("Connect: LoadMessagesPage failed");
    return page.error();
  }
  if (page->tables) {
    // Rows from the page fill the thread cache before the socket opens, so the inbound handler can
    // already look up these threads for the first live events.
    for (const auto& row : page->tables->LSDeleteThenInsertThread) {
      if (row) threads_.cacheThread(threadFromRow(*row));
    }
  }
  api::UserInfo user{page->user.id, page->user.name, page->user.username};
  // Set before the socket connect because the inbound handler reads the id through FBID while
  // processing events.
  fbid_.store(user.id);
  if (diagnostic_mode_ && page->tables) captureDiagnosticInitialMedia(*page->tables);

  if (Error err = web_->Connect(s->ctx)) {
    logger_.Error().Err(err).Msg("Connect: socket connect failed");
    return err;
  }
  logger_.Info().Msg("Connect: succeeded");
  return user;
}

// First half of ending a session: refuses new work and cancels, without waiting for admitted work.
// With close_client set, the client is marked closed even if there is no session; a repeated call
// finds closing set and stops there.
void Client::beginDisconnect(bool close_client) {
  std::shared_ptr<clientSession> s;
  std::shared_ptr<E2EEClient> e2ee;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (close_client) closed_ = true;
    if (!session_) return;
    {
      std::lock_guard gate(session_->gate);
      if (session_->closing) return;
      // Every admission checks this flag and raises its count under the same gate. Once it is set
      // the counts can only fall, which is what makes the waits in drainSessions final.
      session_->closing = true;
      session_->cancel();
    }
    s = session_;
    // publishE2EEClient stores under this same lock, so a client published earlier is seen here
    // and a later attempt is refused; none slips through connected.
    e2ee = e2ee_.load();
  }
  // From here on no lock is held, since these calls reach into other components whose callbacks
  // may need the lifecycle lock.
  cutover_watch_->purgeGeneration(s->generation);
  device_store_->fenceSession(s->storeCtx);
  if (e2ee && e2ee->IsConnected()) e2ee->Disconnect();
  web_->Disconnect();
}

// Second half of ending a session. It does nothing unless the session is already closing, so it
// must follow beginDisconnect.
void Client::drainSessions() {
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (!session_) return;
    std::lock_guard gate(session_->gate);
    if (!session_->closing) return;
    s = session_;
  }
  // Concurrent callers block here until the first has finished, so each returns only after the
  // drain. The lifecycle lock is released before the waits because admitted work takes it too, for
  // example in sessionCurrent, and would otherwise deadlock.
  std::call_once(s->drainOnce, [&] {
    (void)s->callbacks.Wait();
    (void)s->outputs.Wait();
    (void)s->stores.Wait();
    // Cancelled only after the store count reached zero, so no admitted transaction loses its
    // context midway.
    s->storeCancel();
    device_store_->clearSession(s->storeCtx);
    std::lock_guard lk(lifecycle_mu_);
    if (session_ == s) {
      session_.reset();
      ctx_ = core::Context::Background();
    }
  });
}

// Leaves the client usable: after session 1 is drained, the next Connect creates session 2.
void Client::Disconnect() {
  beginDisconnect(false);
  drainSessions();
}

// Returns without draining. A later Close finds the session already closing and goes on to wait
// for it.
void Client::BeginClose() { beginDisconnect(true); }

// Runs once, and concurrent callers wait for that run. The queue is closed after the drain, so
// admitted callbacks never meet a closed queue.
void Client::Close() {
  std::call_once(close_once_, [&] {
    beginDisconnect(true);
    drainSessions();
    std::unique_lock lk(event_mu_);
    events_closed_ = true;
    event_chan_.Close();
  });
}

bool Client::IsConnected() {
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || !session_) return false;
    std::lock_guard gate(session_->gate);
    if (session_->closing) return false;
  }
  // Asked after both locks are released; a live session alone is not enough, the socket must be up
  // too.
  return web_ && web_->IsSocketConnected();
}

bool Client::IsE2EEConnected() {
  std::shared_ptr<E2EEClient> e2ee;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || !session_) return false;
    std::lock_guard gate(session_->gate);
    if (session_->closing) return false;
    e2ee = e2ee_.load();
  }
  return e2ee && e2ee->IsConnected();
}

// Checks and counts in one locked step, then runs the callback on the calling thread with no lock
// held, so the callback may use methods that take these locks.
void Client::admit(const std::shared_ptr<clientSession>& session, const std::function<void()>& callback) {
  if (!session) return;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || session_ != session) return;
    std::lock_guard gate(session->gate);
    if (session->closing) return;
    session->callbacks.Add(1);
  }
  // The destructor lowers the count even if the callback throws; a missed Done would leave the
  // drain waiting forever.
  struct Done {
    core::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{session->callbacks};
  callback();
}

std::optional<api::OutputAdmission> Client::AcquireEventOutput(const api::Event& event) {
  // Relaxed order is enough because the flag publishes no other data.
  events_pumped_.store(true, std::memory_order_relaxed);
  if (event.generation == 0) return std::nullopt;
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(lifecycle_mu_);
    // An event queued in generation 1 but read after a reconnect to generation 2 fails this
    // comparison, so the pump does not write it.
    if (closed_ || !session_ || session_->generation != event.generation) return std::nullopt;
    std::lock_guard gate(session_->gate);
    if (session_->closing) return std::nullopt;
    session_->outputs.Add(1);
    s = session_;
  }
  // The release owns a reference to the session, so the wait group still exists when Done runs,
  // however late that is.
  return api::OutputAdmission([s] { s->outputs.Done(); });
}

// The generation carried in the context must match the current session; a context without one
// yields 0 and is refused at once.
core::Result<api::OutputAdmission> Client::admitStoreTransaction(const core::Context& ctx) {
  const uint64_t generation = core::SessionGeneration(ctx);
  if (generation == 0 || ctx.Err()) return core::ErrPersistenceUnavailable();
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || !session_ || session_->generation != generation) return core::ErrPersistenceUnavailable();
    std::lock_guard gate(session_->gate);
    // The context is tested again under the gate because it may have been cancelled while this
    // thread waited for the locks.
    if (session_->closing || ctx.Err()) return core::ErrPersistenceUnavailable();
    session_->stores.Add(1);
    s = session_;
  }
  return api::OutputAdmission([s] { s->stores.Done(); });
}

// On false nothing is stored, and the client passed in is not reachable through e2ee_.
bool Client::publishE2EEClient(const std::shared_ptr<clientSession>& session, std::shared_ptr<E2EEClient> client) {
  if (!client || !session) return false;
  std::lock_guard lk(lifecycle_mu_);
  if (closed_ || session_ != session) return false;
  {
    std::lock_guard gate(session->gate);
    if (session->closing) return false;
  }
  e2ee_.store(std::move(client));
  return true;
}

// The mark belongs to the session, not the client, so an attempt left over from an earlier session
// does not block one in a new session.
core::Result<std::pair<std::shared_ptr<clientSession>, api::OutputAdmission>> Client::beginE2EEConnectionAttempt() {
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || !session_) return Error::New("client not connected");
    if (session_->e2eeConnecting) return Error::New("E2EE connection already in progress");
    session_->e2eeConnecting = true;
    s = session_;
  }
  // The release takes lifecycle_mu_ itself, so it must not run while that lock is held. It also
  // uses the raw client pointer, so the client has to outlive it.
  api::OutputAdmission clear([this, s] {
    std::lock_guard lk(lifecycle_mu_);
    s->e2eeConnecting = false;
  });
  return std::make_pair(s, std::move(clear));
}

// ---- events --------------------------------------------------------------------

std::optional<api::Event> Client::NextEvent() { return event_chan_.Pop(); }

// Stamps the event before queueing, so time spent waiting on a full queue does not shift its
// timestamp. False means the event was not queued, and it is not retried here.
bool Client::emitSessionEvent(const std::shared_ptr<clientSession>& session, std::string_view type,
                              core::JsonAny data) {
  if (!session) return false;
  api::Event event;
  event.type = std::string(type);
  event.data = std::move(data);
  event.timestamp = clock_->UnixMillis();
  event.generation = session->generation;

  // The read side is held while waiting, so Close cannot close the queue
  // under a waiting emitter; cancelling the session releases it first.
  std::shared_lock lk(event_mu_);
  if (events_closed_) return false;
  auto dropped = [&] { logger_.Debug().Str("type", type).Msg("Session closed before event could be emitted"); };
  if (session->ctx.Err()) {
    dropped();
    return false;
  }
  // Takes the lifecycle lock while event_mu_ is held for reading. This cannot deadlock with Close,
  // which holds no lifecycle lock when it asks for the write side.
  if (!sessionCurrent(session)) return false;
  // Waits on the session's context, so the cancel in beginDisconnect wakes an emitter stuck on a
  // full queue.
  if (Error err = event_chan_.Push(session->ctx, std::move(event))) {
    if (!core::Is(err, core::ErrQueueClosed())) dropped();
    return false;
  }
  return true;
}

// Runs as admitted work of the session. Tables go through handleTable instead of straight to the
// queue, so that history reads see them too.
void Client::handleWebEvent(const std::shared_ptr<clientSession>& session, const WebEvent& event) {
  inbound_->handleEvent(
      &event, [&](std::string_view type, core::JsonAny data) { emitSessionEvent(session, type, std::move(data)); },
      [&](const table::LSTable& table) { handleTable(session, table); });
}

void Client::handleTable(const std::shared_ptr<clientSession>& session, const table::LSTable& table) {
  // Fed before the events are emitted: emission can block on a full queue, and a pending history
  // read should not have to wait for the host to empty it.
  feedHistoryCollectors(session, table);
  inbound_->handleTable(table,
                        [&](std::string_view type, core::JsonAny data) { emitSessionEvent(session, type, std::move(data)); });
}

}  // namespace corvane::bridge
