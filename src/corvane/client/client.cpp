/*
 * Loads the messages page into the shared configs, then keeps a gateway socket connected from a
 * background thread and sends task batches over it. The calls go NewClient, LoadMessagesPage,
 * Connect: the load supplies the user ID that Connect insists on and the parent thread keys used
 * by the first fetch. On each connect, onSocketConnect opens sending, syncs the databases and
 * reports the event. An incoming frame goes to the waiter registered for its request ID, or else
 * to the event handler as a table. mu_ guards handler, device, sync manager and loop list;
 * configs_->mu and waiters_mu_ guard the page configs and the waiters.
 */
#include "corvane/client/client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "corvane/client/sync_manager.h"
#include "corvane/client/task_manager.h"
#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/errors.h"
#include "corvane/httpclient/module_parser.h"
#include "corvane/socket/tasks.h"
#include "corvane/table/table.h"

namespace corvane::client {
namespace {

// Holds its own copy of the page's user data, so the user returned by a page load does not change
// or dangle when the configs are filled again.
class PageUser final : public UserInfo {
 public:
  explicit PageUser(types::CurrentUserInitialData d) : d_(std::move(d)) {}
  std::string GetName() const override { return d_.NAME; }
  std::string GetUsername() const override { return d_.SHORT_NAME; }
  // The whole string must be a number that fits: "123" gives 123, while "", "12a" and an
  // out-of-range value give 0.
  int64_t GetFBID() const override {
    int64_t v = 0;
    const std::string& s = d_.ACCOUNT_ID;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
  }

 private:
  types::CurrentUserInitialData d_;
};

// Paired with reference thread key 0 for the fetches that start from a parent key alone. The fetch
// that continues from the sync group key store passes the stored minimum timestamp instead.
constexpr int64_t kInitialFetchReferenceTimestamp = 9999999999999;


// "2s", "300s", "1.5s", "250ms": how long the loop waits, for log lines.
std::string durationText(core::Duration d) {
  // The cast truncates, so 1999.9 ms counts as 1999 ms. The zero backoff after a stable connection
  // is logged as "0ms".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

const core::Error& ErrClientIsNil() {
  static const core::Error e = core::Error::New("client is nil");
  return e;
}

// onSocketConnect joins this error into the cause of a failed sync, next to the underlying one,
// and starts the message with its text.
const core::Error& ErrDB1NotSynced() {
  static const core::Error e = core::Error::New("failed to ensure db 1 is synced");
  return e;
}

// std::visit needs an overload for each alternative, so an event type added to the variant must be
// named here before this compiles. The names are not simply the type names: TableEvent gives
// "LSTable".
std::string_view EventTypeName(const Event& event) {
  struct Namer {
    std::string_view operator()(const TableEvent&) const { return "LSTable"; }
    std::string_view operator()(const ConnectedEvent&) const { return "ConnectedEvent"; }
    std::string_view operator()(const ReconnectedEvent&) const { return "ReconnectedEvent"; }
    std::string_view operator()(const TransientDisconnectEvent&) const { return "TransientDisconnectEvent"; }
    std::string_view operator()(const PermanentErrorEvent&) const { return "PermanentErrorEvent"; }
  };
  return std::visit(Namer{}, event);
}

// Platform has to be declared before cookies_ in the class, since members are initialised in
// declaration order and cookies_ moves from the parameter that Platform's initialiser reads. The
// socket is left to init(), which can report an error.
Client::Client(std::shared_ptr<cookies::Cookies> cookies, ClientSettings settings, core::Logger logger)
    : Logger(std::move(logger)),
      Platform(cookies ? cookies->Platform() : types::Platform(types::Platform::Unset)),
      settings_(std::move(settings)),
      cookies_(std::move(cookies)) {
  // Chosen before the HTTP client is built, because that client is handed the same clock.
  clock_ = settings_.Clock ? settings_.Clock : core::SystemClock();
  configs_ = httpclient::NewConfigs(this);
  http_ = httpclient::NewHTTPClient(this, configs_.get(), settings_.HTTP, clock_);
  http_->LogRedactedBloksPayloads = settings_.LogRedactedBloksPayloads;
  sync_manager_ = std::make_shared<SyncManager>(this);
  // No loop is running yet, so the event starts out set. Connect resets it, and the loop that is
  // still current when it ends sets it again.
  connection_loop_stopped_.Set();
}

// Resolves the platform's endpoints and creates the socket. Either missing endpoint ends it before
// socket_ is set.
core::Error Client::init() {
  // Platforms without a table (Instagram, Unset) cannot get base_url below.
  endpoint_set_ = endpoints::BuildEndpointSet(settings_.Hosts);
  endpoints_ = endpoint_set_.TableFor(Platform);

  auto base = GetEndpoint("base_url");
  if (!base.ok()) return base.error();
  auto ws = GetEndpoint("dgw_lightspeed");
  if (!ws.ok()) return ws.error();

  dgw::SocketOptions opts;
  // The cookie callback shares ownership of the jar and builds the string on each call, so a later
  // dial sees the cookies as they are then.
  std::shared_ptr<cookies::Cookies> jar = cookies_;
  opts.GetCookies = [jar] { return jar->String(); };
  // This callback and the dialer below hold plain pointers to the client and its HTTP client, so
  // both must outlive the socket's use of them. The destructor joins the loop threads for that
  // reason.
  opts.OnConnect = [this](const core::Context& ctx, const dgw::FatalErrorFunc&) { return onSocketConnect(ctx); };
  opts.Origin = *base;
  // The table names the gateway with https; the websocket dial wants wss
  // (the same TLS connection on the wire).
  opts.WSURL = ws->rfind("https://", 0) == 0 ? "wss://" + ws->substr(8) : *ws;
  httpclient::HTTPClient* http = http_.get();
  opts.GetDialOpts = [http] { return http->GetWebsocketDialer(); };
  opts.Log = Logger.With().Str("socket", "main").Build();
  opts.Facebook = true;
  opts.LoggingID = true;
  opts.Timings = settings_.SocketTimings;
  opts.Dial = settings_.Dial;
  socket_ = dgw::NewSocket(std::move(opts));
  return core::Error();
}

// A client returned from here has its socket. When init() fails, the half-built client is
// destroyed on return, which is why the destructor and onOwnThread() accept a null socket_.
core::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies> cookies, ClientSettings settings,
                                                core::Logger logger) {
  if (!cookies || cookies->Platform() == types::Platform::Unset) {
    return core::Error::New("corvane: platform must be set in cookies");
  }
  auto c = std::make_unique<Client>(std::move(cookies), std::move(settings), std::move(logger));
  if (core::Error err = c->init()) return err;
  return c;
}

// Stops the socket and cancels the current loop first, then joins outside mu_: a loop locks mu_ on
// its way out, so joining under the lock would deadlock.
Client::~Client() {
  if (onOwnThread()) {
    // The loop would have to join the thread destroying it, and then run on
    // in freed memory: no way out is safe, so the misuse is made plain.
    Logger.Error().Msg("corvane-client: client destroyed on its own connection thread");
    std::fputs("corvane-client: client destroyed on its own connection thread\n", stderr);
    std::abort();
  }
  std::shared_ptr<LoopHandle> current;
  {
    std::lock_guard lk(mu_);
    current = stop_current_connections_;
    if (socket_) socket_->BeginDisconnect();
  }
  if (current) current->cancel();
  std::vector<std::pair<std::shared_ptr<LoopHandle>, std::thread>> loops;
  {
    std::lock_guard lk(mu_);
    loops.swap(loops_);
  }
  for (auto& [h, t] : loops) {
    // Loops replaced by a later Connect stay in the list until they are reaped, so each handle is
    // cancelled here, not just the current one.
    h->cancel();
    if (t.joinable()) t.join();
  }
}

// A platform without a table and a table without the key give the same error.
core::Result<std::string> Client::GetEndpoint(std::string_view key) const {
  if (endpoints_) {
    auto it = endpoints_->find(std::string(key));
    if (it != endpoints_->end()) return it->second;
  }
  return core::Error::Format("corvane-client: endpoint {} not found", key);
}

// An account ID of "0" is what counts as logged out. Both the setup after a page load and Connect
// depend on this test.
bool Client::IsAuthenticated() const {
  std::shared_lock lk(configs_->mu);
  return configs_->BrowserConfigTable.CurrentUserInitialData.ACCOUNT_ID != "0";
}

// Returns a shared reference, so a caller can finish with its manager even if LoadMessagesPage
// installs a new one meanwhile.
std::shared_ptr<SyncManager> Client::GetSyncManager() const {
  std::lock_guard lk(mu_);
  return sync_manager_;
}

// The lock covers the pointer, not the store behind it.
void Client::SetDevice(e2ee::DeviceStore* store) {
  std::lock_guard lk(mu_);
  device_ = store;
}

e2ee::DeviceStore* Client::GetDevice() const {
  std::lock_guard lk(mu_);
  return device_;
}

void Client::SetEventHandler(EventHandler handler) {
  std::lock_guard lk(mu_);
  event_handler_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so it may itself call Disconnect or
// SetEventHandler, which take mu_. Without a handler the event is dropped.
void Client::HandleEvent(const core::Context& ctx, const Event& event) const {
  EventHandler h;
  {
    std::lock_guard lk(mu_);
    h = event_handler_;
  }
  if (h) h(ctx, event);
}

int64_t Client::versionID() const {
  std::shared_lock lk(configs_->mu);
  return configs_->VersionID;
}

std::string Client::appID() const {
  std::shared_lock lk(configs_->mu);
  return configs_->BrowserConfigTable.CurrentUserInitialData.APP_ID;
}

// ---- page load -------------------------------------------------------------

core::Result<LoadPageResult> Client::LoadMessagesPage(const core::Context& ctx) {
  if (!cookies::IsLoggedIn(cookies_.get())) return httpclient::ErrTokenInvalid();
  auto url = GetEndpoint("messages");
  if (!url.ok()) return core::Error::Wrap(url.error(), "failed to load inbox");
  auto tables = std::make_shared<table::LSTable>();
  auto parser = httpclient::NewModuleParser(this, configs_.get(), http_.get(), tables.get());
  if (core::Error err = parser->Load(ctx, *url)) return core::Error::Wrap(err, "failed to load inbox");
  {
    // Each load starts with a new sync manager, so sync state from an earlier page is not carried
    // over. This must come before setupConfigs, which fills the manager it gets from
    // GetSyncManager().
    std::lock_guard lk(mu_);
    sync_manager_ = std::make_shared<SyncManager>(this);
  }
  auto result = setupConfigs(ctx, std::move(tables));
  if (!result.ok()) return result.error();
  types::CurrentUserInitialData user;
  {
    std::shared_lock lk(configs_->mu);
    user = configs_->BrowserConfigTable.CurrentUserInitialData;
  }
  return LoadPageResult{std::make_shared<PageUser>(std::move(user)), std::move(*result)};
}

// Picks the source of the initial data. An unauthenticated page is returned as it is, a page that
// carries a sync transaction is applied directly, and anything else is replaced by a GraphQL sync.
// The parent thread keys are then taken from whichever table was used.
core::Result<std::shared_ptr<table::LSTable>> Client::setupConfigs(const core::Context& ctx,
                                                                   std::shared_ptr<table::LSTable> page) {
  // Makes the next connect do the initial thread fetch and report ConnectedEvent instead of
  // ReconnectedEvent.
  socket_was_synced_ = false;
  const bool authenticated = IsAuthenticated();
  configs_->Setup(authenticated);
  if (!authenticated) return page;
  updateSocketIDs();

  std::shared_ptr<SyncManager> sm = GetSyncManager();
  {
    std::shared_lock lk(configs_->mu);
    sm->SetSyncParams(configs_->BrowserConfigTable.LSPlatformMessengerSyncParams);
  }

  std::shared_ptr<table::LSTable> result;
  // A finally-block row is the sign that the page brought sync data with it. Other rows alone are
  // not enough, and the GraphQL branch is taken.
  if (page && !page->LSExecuteFinallyBlockForSyncTransaction.empty()) {
    if (!page->LSUpsertSyncGroupThreadsRange.empty()) {
      if (core::Error err = sm->updateThreadRanges(page->LSUpsertSyncGroupThreadsRange)) {
        return core::Error::Wrap(err, "failed to update thread ranges from js module data");
      }
    }
    if (core::Error err = sm->SyncTransactions(SyncTransactionsOf(*page))) {
      return core::Error::Wrap(err, "failed to sync transactions from js module data with syncManager");
    }
    result = page;
  } else {
    Logger.Warn().Msg("Syncing initial data via graphql");
    // The channels and flags are registered with the manager first, because the sync call below
    // passes only the database IDs.
    std::vector<QueryMetadata> params(3);
    params[0].DatabaseID = 1, params[0].SendSyncParams = true, params[0].SyncChannel = 1;
    params[1].DatabaseID = 2, params[1].SendSyncParams = true, params[1].SyncChannel = 2;
    params[2].DatabaseID = 95, params[2].SendSyncParams = true, params[2].SyncChannel = 2;
    if (core::Error err = sm->UpdateDatabaseSyncParams(params)) {
      return core::Error::Wrap(err, "failed to update sync params for databases: 1, 2, 95");
    }
    auto synced = sm->SyncDataGraphQL(ctx, {1, 2, 95});
    if (!synced.ok()) return core::Error::Wrap(synced.error(), "failed to sync data via graphql for databases: 1, 2, 95");
    // A successful result can still hold a null table, which the loop over the thread ranges would
    // dereference.
    if (!*synced) return core::Error::New("sync data via graphql returned nil LSTable");
    result = std::move(*synced);
  }

  // Gathered and logged without the lock, then moved in under an exclusive one. The new list
  // replaces the old, and sendInitialThreadFetch reads it on connect.
  std::vector<int64_t> keys;
  for (const auto& row : result->LSThreadsRangesQuery) {
    keys.push_back(row->ParentThreadKey);
    Logger.Trace().Int("parent_thread_key", row->ParentThreadKey).Msg("Found parent thread key");
  }
  {
    std::unique_lock lk(configs_->mu);
    configs_->ParentThreadKeys = std::move(keys);
  }
  Logger.Debug().Msg("Configs successfully setup!");
  return result;
}

// The Polaris viewer ID and the IGD device ID win when present; the general ones are used when
// those are empty. The strings are copied so that the configs lock is released before the socket
// is called.
void Client::updateSocketIDs() {
  std::string app_id, user_id, device_id;
  {
    std::shared_lock lk(configs_->mu);
    const auto& t = configs_->BrowserConfigTable;
    app_id = t.DGWWebConfig.appId;
    user_id = !t.PolarisViewer.id.empty() ? t.PolarisViewer.id : t.CurrentUserInitialData.USER_ID;
    device_id = !t.IGDMqttWebDeviceID.clientId.empty() ? t.IGDMqttWebDeviceID.clientId : t.MqttWebDeviceID.clientID;
  }
  socket_->SetIDs(std::move(app_id), std::move(user_id), std::move(device_id));
}

// ---- connection loop -------------------------------------------------------

core::Error Client::Connect(const core::Context& ctx) {
  // Success from Connect means only that a loop thread was started. Dial failures and lost
  // connections are reported later as events.
  if (!IsAuthenticated()) return core::Error::New("corvane-client: not yet authenticated, cannot connect");
  std::string user_id = socket_->UserID();
  if (user_id.empty() || user_id == "0") return core::Error::New("corvane-client: socket not configured with user ID");

  // Log lines of the connection go through the caller's logger when its
  // context carries one.
  core::Context parent = ctx.Value(kContextLogger) ? ctx : core::Context::WithValue(ctx, kContextLogger, Logger);
  // The loop's context derives from the caller's, so ending the caller's context stops the loop as
  // well as Disconnect does.
  auto [loop_ctx, cancel] = core::Context::WithCancel(parent);
  auto self = std::make_shared<LoopHandle>();
  self->cancel = cancel;
  std::shared_ptr<LoopHandle> previous;
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    // The new handle takes over before the old loop is cancelled. When the old loop ends it finds
    // that it is no longer current, and leaves connection_loop_stopped_ unset.
    previous = stop_current_connections_;
    stop_current_connections_ = self;
    connection_loop_stopped_.Reset();
    // Reap loops that have ended so the list does not grow.
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (it->first->done.IsSet()) {
        finished.push_back(std::move(it->second));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
    // A Disconnect before this Connect left the socket refusing to dial.
    socket_->Rearm();
    loops_.emplace_back(self, std::thread([this, c = loop_ctx, self, previous] { connectionLoop(c, self, previous); }));
  }
  if (previous) previous->cancel();
  // These threads set done as their last step, so the joins are short. A loop thread calling
  // Connect from an event handler cannot meet itself here, as its own done is not set yet.
  for (auto& t : finished) t.join();
  return core::Error();
}

// Marks a loop thread with the client it serves. Being per thread, it needs no lock.
thread_local const Client* Client::own_thread_of_ = nullptr;

// Covers the socket's own threads too, since event handlers can also run there.
bool Client::onOwnThread() const { return own_thread_of_ == this || (socket_ && socket_->OnOwnThread()); }

// Runs until its context ends, the socket is stopped or a permanent close arrives. Each pass is
// one connection from dial to close, followed by a wait before the next.
void Client::connectionLoop(core::Context ctx, std::shared_ptr<LoopHandle> self, std::shared_ptr<LoopHandle> previous) {
  own_thread_of_ = this;
  const ConnectionTimings& tm = settings_.Timings;
  // The previous loop still owns the socket until its connection has ended.
  if (previous) {
    // The wait is bounded and ends early if this loop is cancelled. After a timeout the loop goes
    // on regardless.
    auto [wait_ctx, cancel_wait] = core::Context::WithTimeout(ctx, tm.disconnect_wait);
    (void)previous->done.Wait(wait_ctx);
    cancel_wait();
  }
  int64_t attempts = 1;
  core::Duration backoff{};
  while (true) {
    can_send_messages_.Reset();
    const int64_t started = clock_->UnixNanos();
    // Blocks for the life of the connection; onSocketConnect sets can_send_messages_ meanwhile.
    // Afterwards no answer can arrive on that connection, so the waiters are closed and sending is
    // shut again.
    core::Error err = socket_->Connect(ctx);
    clearSocketSyncWaiters();
    can_send_messages_.Reset();

    // A stopping socket never dials again: only Disconnect stops it, and it
    // ends this loop too.
    if (ctx.Done() || socket_->Stopping()) {
      Logger.Warn().Err(ctx.Done() ? ctx.Err() : core::Canceled()).Str("connect_err", err ? err.Text() : "").Msg(
          "Context canceled, stopping connection loop");
      break;
    }
    // Close status 4003 is treated as final: the handler gets PermanentErrorEvent and there is no
    // retry.
    if (dgw::CloseStatus(err) == 4003) {
      Logger.Error().Err(err).Msg("Error in connection, exiting");
      HandleEvent(ctx, PermanentErrorEvent{err});
      break;
    }
    // Sent before the count is updated, so a first failure reports attempt 1 and the next one 2.
    HandleEvent(ctx, TransientDisconnectEvent{err, attempts});

    const core::Duration lasted = std::chrono::nanoseconds(clock_->UnixNanos() - started);
    // Time alone is not enough: a dial that hangs past stable_connection before any connection has
    // completed still counts as a failure and backs off.
    if (lasted > tm.stable_connection && socket_was_connected_) {
      attempts = 0;
      backoff = core::Duration::zero();
    } else {
      ++attempts;
      // The first delay is already twice backoff_start, and it doubles up to the cap. With a start
      // of 1s and a maximum of 10s the waits are 2s, 4s, 8s, 10s, 10s.
      backoff = std::min(tm.backoff_max, backoff == core::Duration::zero() ? 2 * tm.backoff_start : 2 * backoff);
    }
    const std::string reconnect_in = durationText(backoff);
    if (err) {
      Logger.Error().Err(err).Str("reconnect_in", reconnect_in).Msg("Error in connection, reconnecting");
    } else {
      Logger.Warn().Str("reconnect_in", reconnect_in).Msg("Connection closed without error, reconnecting");
    }
    // The context is checked as well as the sleep's error, so a cancelled loop leaves without
    // touching the proxy or dialing again.
    if (clock_->Sleep(ctx, backoff) || ctx.Done()) break;
    http_->UpdateProxy("reconnect");
  }
  {
    std::lock_guard lk(mu_);
    // A replaced loop must not report the client as stopped while its successor runs. done is set
    // in either case, because the successor, Disconnect and the reaping in Connect all look at it.
    if (stop_current_connections_ == self) connection_loop_stopped_.Set();
    self->done.Set();
  }
}

// Waits at most disconnect_wait for the loop to end. A loop that takes longer is only logged, and
// its thread stays in loops_ to be joined by a later Connect or the destructor.
void Client::Disconnect() {
  std::shared_ptr<LoopHandle> current;
  {
    // Stopping the socket happens under the lock under which Connect
    // re-arms it: a racing Connect comes wholly before this call (and its
    // loop is stopped) or wholly after it (and its loop connects), never in
    // between with a loop left on a socket that refuses to dial.
    std::lock_guard lk(mu_);
    current = stop_current_connections_;
    socket_->BeginDisconnect();
  }
  if (!current) return;
  current->cancel();
  // From the event handler on the loop's or the socket's threads, the loop
  // can only end once the handler has returned: waiting would only time out.
  if (onOwnThread()) return;
  auto [wait_ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), settings_.Timings.disconnect_wait);
  if (current->done.Wait(wait_ctx)) Logger.Warn().Msg("Connection loop didn't stop in time");
  cancel();
}

core::Error Client::WaitUntilCanSendMessages(const core::Context& ctx, core::Duration timeout) {
  auto [wait_ctx, cancel] = core::Context::WithTimeout(ctx, timeout);
  core::Error err = can_send_messages_.Wait(wait_ctx);
  cancel();
  if (!err) return err;
  // The derived context ends both on timeout and when the caller's context ends, so the caller's
  // is asked first to tell the two apart.
  if (ctx.Err()) return ctx.Err();
  return core::Error::New("timeout waiting for canSendMessages");
}

// Runs on each connect. The thread fetch is done only until a sync has succeeded, while the
// database sync is repeated on reconnects too. Sending opens at the start, so
// WaitUntilCanSendMessages can return before the databases are synced.
core::Error Client::onSocketConnect(const core::Context& ctx) {
  can_send_messages_.Set();
  const bool was_synced = socket_was_synced_;
  if (!was_synced) {
    if (core::Error err = sendInitialThreadFetch(ctx)) return err;
  }
  if (core::Error err = GetSyncManager()->ensureSyncedSocket(ctx, {1, 2, 95, 104})) {
    return core::Error::WithCause(ErrDB1NotSynced().Text() + ": " + err.Text(), core::Error::Join({ErrDB1NotSynced(), err}));
  }
  if (was_synced) {
    HandleEvent(ctx, ReconnectedEvent{});
  } else {
    HandleEvent(ctx, ConnectedEvent{});
  }
  // Set only after everything above has succeeded, so a connect that failed halfway repeats the
  // initial fetch next time.
  socket_was_synced_ = true;
  socket_was_connected_ = true;
  return core::Error();
}

// Sends one batch with two tasks per parent key, one for sync group 1 and one for group 95. Key -1
// is added when missing: keys {5} become {5, -1} and give four tasks, and a key store that is not
// at its start adds two more.
core::Error Client::sendInitialThreadFetch(const core::Context& ctx) {
  std::vector<int64_t> keys;
  {
    std::shared_lock lk(configs_->mu);
    keys = configs_->ParentThreadKeys;
  }
  if (keys.empty()) {
    Logger.Warn().Msg("Parent thread keys are not known");
    keys = {-1};
  } else if (std::find(keys.begin(), keys.end(), -1) == keys.end()) {
    std::string list = core::ToJson(keys);
    Logger.Warn().RawJSON("ptks", list).Msg("Parent thread keys don't contain -1");
    keys.push_back(-1);
  }

  std::shared_ptr<SyncManager> sm = GetSyncManager();
  // An unknown cursor goes out as an empty string in the group 1 task, whereas the group 95 task
  // carries no cursor at all.
  const std::string cursor = sm->GetLastAppliedCursor(1).value_or("");
  TaskManager tm(this);
  auto addPair = [&](int64_t parent, int64_t reference_key, int64_t reference_ts) {
    socket::FetchThreadsTask mailbox;
    mailbox.parent_thread_key = parent;
    mailbox.reference_thread_key = reference_key;
    mailbox.reference_activity_timestamp = reference_ts;
    mailbox.cursor = cursor;
    mailbox.sync_group = 1;
    tm.AddNewTask(mailbox);
    socket::FetchThreadsTask other = mailbox;
    other.cursor.reset();
    other.sync_group = 95;
    tm.AddNewTask(other);
  };
  for (int64_t k : keys) addPair(k, 0, kInitialFetchReferenceTimestamp);
  // Continues from the lowest thread key and timestamp the store has recorded, in addition to the
  // fetches from the top.
  if (auto ks = sm->getSyncGroupKeyStore(1); ks && !ks->AtStart()) {
    Logger.Debug().Msg("Adding fetch threads task from sync group key store");
    addPair(ks->ParentThreadKey, ks->MinThreadKey, ks->MinLastActivityTimestampMs);
  }
  auto payload = tm.FinalizePayload();
  if (!payload.ok()) return core::Error::Wrap(payload.error(), "failed to finalize sync tasks");
  Logger.Trace().RawJSON("payload", *payload).Msg("Sync groups tasks");
  auto answer = makeLSRequest(ctx, *payload, socket::kRequestTypeTaskBatch);
  if (!answer.ok()) return core::Error::Wrap(answer.error(), "failed to send sync tasks");
  return core::Error();
}

// ---- LightSpeed socket requests -------------------------------------------

core::Result<Client::EncodedRequest> Client::encodeLSRequest(const std::string& payload, int64_t type) {
  // Request IDs are the low 16 bits of an atomic counter, with 0 skipped. At a counter of 65535
  // the first step gives 65536, which masks to 0, so a second step gives 65537 and ID 1.
  uint32_t id = (packets_sent_.fetch_add(1) + 1) & 0xffff;
  if (id == 0) id = (packets_sent_.fetch_add(1) + 1) & 0xffff;
  socket::SocketLSRequestPayload env{appID(), payload, static_cast<int64_t>(id), type};
  return EncodedRequest{core::ToJson(env), static_cast<int64_t>(id)};
}

core::Result<std::optional<socket::PublishResponseData>> Client::makeLSRequest(const core::Context& ctx,
                                                                              const std::string& payload,
                                                                              int64_t type) {
  auto env = encodeLSRequest(payload, type);
  if (!env.ok()) return env.error();
  const bool no_response = type == socket::kRequestTypeStatelessTask;
  auto answer = socket_->DoOneOffStream(ctx, dgw::ByteSlice::FromString(std::move(env->json)), no_response);
  if (!answer.ok()) return answer.error();
  // The empty optional means that no answer was awaited. Other request types return a filled one
  // or an error, which ExecuteTasks relies on when it dereferences the answer.
  if (no_response) return std::optional<socket::PublishResponseData>();
  auto resp = core::FromJson<socket::PublishResponseData>(answer->view());
  if (!resp.ok()) return core::Error::Wrap(resp.error(), "failed to parse response payload");
  return std::optional<socket::PublishResponseData>(std::move(*resp));
}

// Sends the tasks as one batch and returns the table parsed from the answer. Null entries are
// skipped.
core::Result<std::shared_ptr<table::LSTable>> Client::ExecuteTasks(const core::Context& ctx,
                                                                   const std::vector<socket::Task*>& tasks) {
  if (ctx.Err()) return ctx.Err();
  TaskManager tm(this);
  for (socket::Task* t : tasks) {
    if (t) tm.AddNewTask(*t);
  }
  auto payload = tm.FinalizePayload();
  if (!payload.ok()) return core::Error::Wrap(payload.error(), "failed to finalize payload");
  auto answer = makeLSRequest(ctx, *payload, socket::kRequestTypeTaskBatch);
  if (!answer.ok()) return answer.error();
  auto table = (*answer)->Parse(Logger);
  if (!table.ok()) return core::Error::Wrap(table.error(), "failed to parse response");
  return std::move(*table);
}

core::Error Client::ExecuteStatelessTask(const core::Context& ctx, socket::Task& task) {
  if (ctx.Err()) return ctx.Err();
  socket::TaskCreate created = task.Create();
  const std::string label = task.GetLabel();
  // A queue name is what makes a task stateful. Such a task is refused before anything is sent,
  // since this path waits for no answer.
  if (!created.QueueName.empty()) return core::Error::Format("tried to execute stateful task {} as stateless", label);
  auto inner = socket::MarshalTaskPayload(created.Payload);
  if (!inner.ok()) return core::Error::Wrapf(inner.error(), "failed to marshal inner task {} payload", label);
  socket::StatelessTaskData data{label, std::move(*inner), std::to_string(versionID())};
  auto answer = makeLSRequest(ctx, core::ToJson(data), socket::kRequestTypeStatelessTask);
  // Success says that the socket reported no error, not that the server carried out the task.
  return answer.ok() ? core::Error() : answer.error();
}

// ---- sync waiters and the frame handler -----------------------------------

std::shared_ptr<Client::WaiterQueue> Client::addSyncWaiter(int64_t request_id) {
  // An ID has one waiter at a time. A newcomer displaces the old one, whose queue is closed so
  // that its owner stops waiting instead of hanging on an answer that now goes elsewhere.
  auto q = std::make_shared<WaiterQueue>();
  std::shared_ptr<WaiterQueue> old;
  {
    std::lock_guard lk(waiters_mu_);
    auto& slot = socket_sync_waiters_[request_id];
    old = std::move(slot);
    slot = q;
  }
  if (old) old->Close();
  return q;
}

// Compares the queue as well as the ID, so a waiter that gives up late cannot remove a newer one
// registered under the same ID.
void Client::removeSyncWaiter(int64_t request_id, const std::shared_ptr<WaiterQueue>& queue) {
  std::lock_guard lk(waiters_mu_);
  auto it = socket_sync_waiters_.find(request_id);
  if (it != socket_sync_waiters_.end() && it->second == queue) socket_sync_waiters_.erase(it);
}

void Client::clearSocketSyncWaiters() {
  // The map is emptied under the lock and the queues are closed outside it. A waiter whose answer
  // was already handed over is no longer in the map and keeps its answer.
  std::map<int64_t, std::shared_ptr<WaiterQueue>> old;
  {
    std::lock_guard lk(waiters_mu_);
    old.swap(socket_sync_waiters_);
  }
  for (auto& [id, q] : old) q->Close();
}

// Fails only when the frame itself cannot be decoded. A table that cannot be parsed is logged and
// dropped.
core::Error Client::handleFrame(const core::Context& ctx, const dgw::ByteSlice& payload) {
  auto resp = core::FromJson<socket::PublishResponseData>(payload.view());
  if (!resp.ok()) return core::Error::Wrap(resp.error(), "failed to unmarshal publish response data");
  std::shared_ptr<WaiterQueue> waiter;
  {
    std::lock_guard lk(waiters_mu_);
    auto it = socket_sync_waiters_.find(resp->request_id);
    if (it != socket_sync_waiters_.end()) {
      // Taken and erased under one lock, so a waiter gets at most one frame. A second frame with
      // the same ID goes to the event handler.
      waiter = std::move(it->second);
      socket_sync_waiters_.erase(it);
    }
  }
  if (waiter) {
    // A single-slot queue that only this hand-over fills never makes the
    // frame handler wait, and a waiter that already gave up just drops it.
    (void)waiter->TryPush(std::move(*resp));
    return core::Error();
  }
  // Connect puts a logger into the context when the caller's has none; the client's own is the
  // fallback.
  const core::Logger* ctx_log = ctx.Value(kContextLogger);
  const core::Logger& log = ctx_log ? *ctx_log : Logger;
  auto table = resp->Parse(log);
  if (!table.ok()) {
    log.Warn().Err(table.error()).Msg("Failed to parse table");
    return core::Error();
  }
  HandleEvent(ctx, TableEvent(std::move(*table)));
  return core::Error();
}

}  // namespace corvane::client
