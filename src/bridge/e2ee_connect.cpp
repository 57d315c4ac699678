// ConnectE2EE: prepares the E2EE library client, registers the device when
// it has no registration, commits the device and connects.
#include "bridge/client.h"
#include "bridge/wa_logger.h"

namespace corvane::bridge {

using core::Error;

core::Error Client::ConnectE2EE() {
  std::shared_ptr<clientSession> s;
  {
    std::unique_lock lk(lifecycle_mu_);
    if (closed_ || !session_) return Error::New("client not connected");
    {
      std::lock_guard gate(session_->gate);
      if (session_->closing) return Error::New("client not connected");
    }
    auto published = e2ee_.load();
    if (published && published->IsConnected()) {
      lk.unlock();
      logger_.Info().Msg("ConnectE2EE: already connected — no-op");
      return Error();
    }
    if (session_->e2eeConnecting) return Error::New("E2EE connection already in progress");
    session_->e2eeConnecting = true;
    s = session_;
  }
  // Clears the mark on every way out.
  api::OutputAdmission attempt([this, s] {
    std::lock_guard lk(lifecycle_mu_);
    s->e2eeConnecting = false;
  });

  auto cli = web_->PrepareE2EEClient(newSafeWALogger(logger_));
  if (!cli.ok()) {
    logger_.Error().Err(cli.error()).Msg("ConnectE2EE: PrepareE2EEClient failed");
    return cli.error();
  }
  std::shared_ptr<E2EEClient> e2ee = std::move(*cli);
  if (!proxy_url_.empty()) {
    if (Error err = e2ee->SetProxyAddress(proxy_url_)) {
      // The error could carry the proxy's user information: not logged.
      logger_.Error().Msg("ConnectE2EE: profile proxy rejected");
      return Error::Wrap(err, "E2EE proxy");
    }
  }
  e2ee->SetEventHandler(e2eeEventHandler(s));

  const bool registered = device_store_->WithLiveDevice([](e2ee::Device& d) { return d.id.has_value(); });
  if (!registered) {
    if (Error err = web_->RegisterE2EE(s->ctx, FBID())) {
      logger_.Error().Err(err).Msg("ConnectE2EE: RegisterE2EE failed");
      return err;
    }
  }
  if (Error err = device_store_->CommitLiveDevice(s->storeCtx)) return err;
  if (!sessionCurrent(s)) return Error::New("E2EE session closed before connect");

  if (Error err = e2ee->Connect(s->ctx)) {
    // Also when it reports no connection: a failed first connection may
    // still be retried in the background, and this client is not kept.
    e2ee->Disconnect();
    logger_.Error().Err(err).Msg("ConnectE2EE: socket connect failed");
    return err;
  }
  if (!publishE2EEClient(s, e2ee)) {
    e2ee->Disconnect();
    return Error::New("E2EE session closed during connect");
  }
  logger_.Info().Msg("ConnectE2EE: succeeded");
  return Error();
}

e2ee::client::EventHandler Client::e2eeEventHandler(const std::shared_ptr<clientSession>& session) {
  // Weak references: the library client may outlive both.
  std::weak_ptr<Client> weak_client = weak_from_this();
  std::weak_ptr<clientSession> weak_session = session;
  return [weak_client, weak_session](const e2ee::client::Event& event) {
    e2ee::client::HandlerResult result;  // success, also when skipped
    auto client = weak_client.lock();
    auto s = weak_session.lock();
    if (!client || !s) return result;
    client->admit(s, [&] { result.handedOver = client->handleE2EEEvent(s, &event); });
    return result;
  };
}

}  // namespace corvane::bridge
