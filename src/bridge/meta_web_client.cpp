/*
 * Puts the web client library and the E2EE library behind the WebClient and E2EEClient interfaces.
 * Most methods forward their arguments unchanged; the real work is translation, where library
 * events become WebEvents, a loaded page becomes a PageLoad and a missing cursor becomes an empty
 * string. NewMetaWebClient builds the library client and gives it to a wrapper that owns it. That
 * wrapper's PrepareE2EEClient in turn yields a second wrapper around the E2EE client, so callers
 * hold only the interface types.
 */
#include "bridge/meta_web_client.h"

#include <type_traits>
#include <variant>

#include "corvane/client/client.h"
#include "corvane/client/sync_manager.h"
#include "e2ee/client/client.h"

namespace corvane::bridge {

namespace {

// The fields of a connection event, as its raw JSON form.
struct ErrFields {
  // The JSON key is the literal given to JsonField, so renaming the member leaves the raw form
  // unchanged, while editing the literal changes what consumers read.
  std::optional<std::string> Err;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("Err", &ErrFields::Err)); }
};
// Same shape as ErrFields plus the attempt count, so a transient disconnect can be told apart by
// its raw form too.
struct TransientFields {
  std::optional<std::string> Err;
  int64_t ConnectionAttempts = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("Err", &TransientFields::Err),
                           JsonField("ConnectionAttempts", &TransientFields::ConnectionAttempts));
  }
};

// No error becomes nullopt instead of an empty string, which keeps "no error" distinct from an
// error whose text is empty.
std::optional<std::string> errText(const core::Error& err) {
  if (!err) return std::nullopt;
  return err.Text();
}

// Fills the event twice over: typed members for code that acts on it, and `data` for its raw JSON
// form. The type name is set before the visit, so an event type without a branch below still
// carries its name but keeps the default kind and data.
WebEvent toWebEvent(const client::Event& event) {
  WebEvent out;
  out.type_name = std::string(client::EventTypeName(event));
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branches must be `if constexpr`: the lambda is instantiated for each event type, and
        // a plain `if` would have to compile e.Err even for types that have no such member.
        if constexpr (std::is_same_v<T, client::TableEvent>) {
          out.kind = WebEvent::Kind::kTable;
          // Both assignments copy, since the visited event is const and still belongs to the
          // caller.
          out.table = e;
          out.data = e;
        } else if constexpr (std::is_same_v<T, client::ConnectedEvent>) {
          out.kind = WebEvent::Kind::kConnected;
          // An event without fields still gets an object as its raw form, so `data` is set for
          // every kind handled here.
          out.data = core::EmptyObject{};
        } else if constexpr (std::is_same_v<T, client::ReconnectedEvent>) {
          out.kind = WebEvent::Kind::kReconnected;
          out.data = core::EmptyObject{};
        } else if constexpr (std::is_same_v<T, client::TransientDisconnectEvent>) {
          out.kind = WebEvent::Kind::kTransientDisconnect;
          // `err` keeps the error value itself, while `data` holds only its text, because the raw
          // form is meant for JSON.
          out.err = e.Err;
          out.connection_attempts = e.ConnectionAttempts;
          out.data = TransientFields{errText(e.Err), e.ConnectionAttempts};
        } else if constexpr (std::is_same_v<T, client::PermanentErrorEvent>) {
          out.kind = WebEvent::Kind::kPermanentError;
          out.err = e.Err;
          out.data = ErrFields{errText(e.Err)};
        }
      },
      event);
  return out;
}

// The E2EE library client as the account client's sessions see it.
class LibraryE2EEClient final : public E2EEClient {
 public:
  // Every method dereferences the pointer without a test, so it must not be null. Shared ownership
  // keeps the library client alive as long as this wrapper exists.
  explicit LibraryE2EEClient(std::shared_ptr<e2ee::client::Client> c) : c_(std::move(c)) {}
  bool IsConnected() const override { return c_->IsConnected(); }
  void Disconnect() override { c_->Disconnect(); }
  core::Error SetProxyAddress(const std::string& url) override { return c_->SetProxyAddress(url); }
  core::Error Connect(const core::Context& ctx) override { return c_->Connect(ctx); }
  void SetEventHandler(e2ee::client::EventHandler handler) override { c_->SetEventHandler(std::move(handler)); }
  core::Result<e2ee::client::SendResponse> SendFBMessage(const core::Context& ctx, const e2ee::JID& to,
                                                         const e2ee::pb::ConsumerApplication& message,
                                                         const e2ee::pb::MessageApplication::Metadata* metadata,
                                                         const e2ee::client::SendOptions& options) override {
    return c_->SendFBMessage(ctx, to, message, metadata, options);
  }
  core::Error SendChatPresence(const core::Context& ctx, std::string_view state, std::string_view media,
                               const e2ee::JID& chat) override {
    return c_->SendChatPresence(ctx, state, media, chat);
  }
  e2ee::pb::WACommon::MessageKey BuildMessageKey(const e2ee::JID& chat, const std::optional<e2ee::JID>& sender,
                                                 std::string_view id) const override {
    return c_->BuildMessageKey(chat, sender, id);
  }
  core::Result<e2ee::client::UploadResponse> Upload(const core::Context& ctx, std::span<const uint8_t> plaintext,
                                                    e2ee::mediacrypto::MediaType type) override {
    return c_->Upload(ctx, plaintext, type);
  }
  // Returns the whole media as bytes in memory. DownloadMediaToFile is the variant that writes
  // into a file the caller owns and passes on a size limit.
  core::Result<core::Bytes> DownloadMedia(const core::Context& ctx, const e2ee::client::MediaPointer& pointer,
                                          e2ee::mediacrypto::MediaType type) override {
    return c_->Download(ctx, pointer, type);
  }
  core::Error DownloadMediaToFile(const core::Context& ctx, const e2ee::client::MediaPointer& pointer,
                                  e2ee::mediacrypto::MediaType type, e2ee::client::MediaFile& file,
                                  uint64_t max_bytes) override {
    return c_->DownloadToFile(ctx, pointer, type, file, max_bytes);
  }

 private:
  std::shared_ptr<e2ee::client::Client> c_;
};

// Sole owner of the library client. The Mercury settings are kept beside it because uploads go
// through a free function that needs them on each call.
class MetaWebClient final : public WebClient {
 public:
  MetaWebClient(std::unique_ptr<client::Client> c, httpclient::MercuryUploadSettings mercury)
      : c_(std::move(c)), mercury_(std::move(mercury)) {}

  void SetDevice(e2ee::DeviceStore* store) override { c_->SetDevice(store); }
  void SetEventHandler(WebEventHandler handler) override {
    // An empty handler has to be passed on as null. Wrapped in the lambda below it would look like
    // a set handler, and the next event would call an empty function.
    if (!handler) {
      c_->SetEventHandler(nullptr);
      return;
    }
    // The lambda owns the handler and does not capture `this`, so it does not depend on the
    // wrapper's lifetime. Conversion happens once per event, before the handler runs.
    c_->SetEventHandler([handler = std::move(handler)](const core::Context& ctx, const client::Event& event) {
      handler(ctx, toWebEvent(event));
    });
  }
  core::Result<PageLoad> LoadMessagesPage(const core::Context& ctx) override {
    auto page = c_->LoadMessagesPage(ctx);
    if (!page.ok()) return page.error();
    PageLoad out;
    // A page without a user is not an error: `user` keeps its defaults and the tables are still
    // handed on.
    if (page->User) out.user = {page->User->GetFBID(), page->User->GetName(), page->User->GetUsername()};
    out.tables = page->Tables;
    return out;
  }
  core::Error Connect(const core::Context& ctx) override { return c_->Connect(ctx); }
  void Disconnect() override { c_->Disconnect(); }
  bool IsSocketConnected() const override { return c_->GetSocket() && c_->GetSocket()->IsConnected(); }
  core::Error WaitUntilCanSendMessages(const core::Context& ctx, core::Duration limit) override {
    return c_->WaitUntilCanSendMessages(ctx, limit);
  }
  core::Result<std::shared_ptr<table::LSTable>> ExecuteTasks(const core::Context& ctx,
                                                             const std::vector<socket::Task*>& tasks) override {
    return c_->ExecuteTasks(ctx, tasks);
  }
  core::Error ExecuteStatelessTask(const core::Context& ctx, socket::Task& task) override {
    return c_->ExecuteStatelessTask(ctx, task);
  }
  core::Result<std::shared_ptr<E2EEClient>> PrepareE2EEClient(std::shared_ptr<SafeWALogger> log) override {
    // The logger's type selects the library overload, so the cast to the WALogger base is
    // deliberate. Without a SafeWALogger the library gets a default-constructed core logger
    // instead.
    auto e = log ? c_->PrepareE2EEClient(std::shared_ptr<e2ee::client::WALogger>(std::move(log)))
                 : c_->PrepareE2EEClient(core::Logger());
    if (!e.ok()) return e.error();
    // Each successful call creates a new wrapper, and the library's pointer is moved into it.
    return std::shared_ptr<E2EEClient>(std::make_shared<LibraryE2EEClient>(std::move(*e)));
  }
  core::Error RegisterE2EE(const core::Context& ctx, int64_t fbid) override { return c_->RegisterE2EE(ctx, fbid); }
  // Uses the HTTP client of the wrapped web client, so uploads share its HTTP setup, along with
  // the retry settings fixed at construction.
  core::Result<httpclient::MercuryUploadResponse> UploadMercuryMedia(
      const core::Context& ctx, int64_t thread_id, const httpclient::MercuryUploadMedia& media) override {
    return httpclient::SendMercuryUploadRequest(c_->GetHTTP(), ctx, thread_id, media, mercury_);
  }
  // Returns "" both when there is no sync manager and when the database has no cursor yet; callers
  // cannot tell the two apart.
  std::string LastAppliedCursor(int64_t database_id) const override {
    auto sync = c_->GetSyncManager();
    if (!sync) return {};
    return sync->GetLastAppliedCursor(database_id).value_or(std::string());
  }

 private:
  std::unique_ptr<client::Client> c_;
  httpclient::MercuryUploadSettings mercury_;
};

}  // namespace

// Optional timings override the library's defaults only when they are set, so an unset option
// leaves the default in force. A failure to build the client is returned before any wrapper
// exists.
core::Result<std::unique_ptr<WebClient>> NewMetaWebClient(WebClientOptions options) {
  client::ClientSettings settings;
  settings.HTTP = options.http;
  settings.Hosts = options.hosts;
  if (options.sync_timeout) settings.Timings.sync_timeout = *options.sync_timeout;
  auto c = client::NewClient(options.cookies, std::move(settings), options.logger);
  if (!c.ok()) return c.error();
  httpclient::MercuryUploadSettings mercury;
  if (options.mercury_retry_step) mercury.retry_step = *options.mercury_retry_step;
  return std::unique_ptr<WebClient>(new MetaWebClient(std::move(*c), std::move(mercury)));
}

}  // namespace corvane::bridge
