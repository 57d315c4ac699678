// The E2EE library's media transfer on the web client's HTTPS transport:
// the production MediaTransfer.
//
// Requests go out on a transport of their own (no cookies, no page
// headers) with the browser's TLS profile, the profile proxy and the trust
// of the web client (the override CA replaces the system store). The
// settings come from a function called at every exchange; the transport is
// rebuilt when the proxy or the trust anchors change. Header names go out
// in lower case, as HTTP/2 needs them.
//
// The answer's body is read through the request's bound (at most max_body
// + 1 bytes; a declared longer length stops before the body) and handed
// to the library in slices.
//
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "corvane/httpclient/transport.h"
#include "e2ee/client/media.h"

namespace corvane::e2eews {

// "media answer exceeds %d bytes"
core::Error MediaAnswerTooLarge(uint64_t max);

class HTTPSMediaTransfer final : public e2ee::client::MediaTransfer {
 public:
  // `timeout` bounds one exchange when the caller's context has no earlier
  // deadline.
  HTTPSMediaTransfer(std::function<httpclient::HTTPSettings()> settings,
                     core::Duration timeout = std::chrono::minutes(5))
      : settings_(std::move(settings)), timeout_(timeout) {}

  core::Error Do(const core::Context& ctx, const e2ee::client::MediaRequest& req,
                 e2ee::client::MediaAnswer& answer) override;

 private:
  std::shared_ptr<httpclient::Transport> transport();

  std::function<httpclient::HTTPSettings()> settings_;
  const core::Duration timeout_;
  std::mutex mu_;
  std::shared_ptr<httpclient::Transport> transport_;  // guarded by mu_
  std::string key_;                                   // guarded by mu_: proxy and CA of transport_
};

}  // namespace corvane::e2eews
