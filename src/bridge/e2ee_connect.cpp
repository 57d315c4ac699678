// ConnectE2EE: prepares the E2EE library client, registers the device when
// it has no registration, commits the device and connects.
#include "bridge/client.h"

namespace corvane::bridge {

namespace {

using core::Error;

// The component tag of the E2EE library's log lines.
constexpr std::string_view kE2EEComponent = "corvane-e2ee";

}  // namespace

core::Error Client::ConnectE2EE() {
  bool already = false;
  {
    std::lock_guard lk(lifecycle_mu_);
    if (closed_ || !session_) return Error::New("client not connected");
    {
      std::lock_guard gate(session_->gate);
      if (session_->closing) return Error::New("client not connected");
    }
    auto published = e2ee_.load();
    already = published && published->IsConnected();
  }
  if (already) {
    logger_.Info().Msg("ConnectE2EE: already connected — no-op");
    return Error();
  }
  // Marks the attempt; the release clears the mark on every way out.
  auto attempt = beginE2EEConnectionAttempt();
  if (!attempt.ok()) return attempt.error();
  const std::shared_ptr<clientSession> s = attempt->first;

  core::Logger walog = logger_.With().Str("component", kE2EEComponent).Build();
  auto cli = web_->PrepareE2EEClient(walog);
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
  // The library raises no events yet; the event handler is attached with
  // the connection.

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
    if (e2ee->IsConnected()) e2ee->Disconnect();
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

}  // namespace corvane::bridge
