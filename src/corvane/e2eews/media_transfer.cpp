/*
 * Carries one media exchange for the E2EE library: Do copies the request, sends it over a cached
 * transport and hands the answer back, status first, then the body in slices. The transport
 * outlives the call, and overlapping exchanges share it until the proxy or CA in the settings
 * changes.
 */
#include "corvane/e2eews/media_transfer.h"

#include <algorithm>
#include <cctype>

namespace corvane::e2eews {

using core::Error;

namespace {
// Slices handed to the library: the decryption's output buffer never holds
// more than one.
constexpr size_t kSlice = 256 * 1024;
}  // namespace

Error MediaAnswerTooLarge(uint64_t max) { return Error::Format("media answer exceeds {} bytes", max); }

// The settings function runs before mu_ is taken, so it never holds up other exchanges. A replaced
// transport lives on while an exchange still holds its pointer.
std::shared_ptr<httpclient::Transport> HTTPSMediaTransfer::transport() {
  httpclient::HTTPSettings s = settings_ ? settings_() : httpclient::HTTPSettings{};
  std::string key = s.proxy_addr;
  key += '\n';
  key += s.root_ca_pem;
  std::lock_guard lk(mu_);
  if (!transport_ || key != key_) {
    // No whole-body bound of its own: every request brings one.
    s.max_response_bytes = e2ee::client::kMaxMediaObject + 64;
    transport_ = std::make_shared<httpclient::Transport>(std::move(s));
    key_ = std::move(key);
  }
  return transport_;
}

Error HTTPSMediaTransfer::Do(const core::Context& ctx, const e2ee::client::MediaRequest& req,
                             e2ee::client::MediaAnswer& answer) {
  httpclient::Request r;
  r.method = req.method;
  r.url = req.url;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    r.headers.Add(std::move(lower), value);
  }
  r.body.assign(reinterpret_cast<const char*>(req.body.data()), req.body.size());
  r.body_limit = static_cast<size_t>(req.max_body);
  core::TimePoint deadline = core::SteadyClock::now() + timeout_;
  // The earlier bound wins: with a timeout of 5 minutes and a context ending in 30 seconds, the
  // exchange gets 30 seconds.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto ex = transport()->RoundTrip(ctx, r, deadline);
  if (!ex.ok()) return ex.error();
  const std::optional<int64_t> declared = httpclient::DeclaredContentLength(ex->response);
  if (Error e = answer.Head(ex->response.StatusCode, declared)) return e;
  if (declared && static_cast<uint64_t>(*declared) > req.max_body) return MediaAnswerTooLarge(req.max_body);
  if (ex->body_err) return ex->body_err;
  // An answer that declared no length can only be found too long here.
  if (ex->body.size() > req.max_body) return MediaAnswerTooLarge(req.max_body);
  std::string body = std::move(ex->body);
  // A body of 600 KiB goes out as 256, 256 and 88 KiB; an empty one makes no Body call.
  for (size_t at = 0; at < body.size(); at += kSlice) {
    const size_t n = std::min(kSlice, body.size() - at);
    if (Error e = answer.Body({reinterpret_cast<const uint8_t*>(body.data()) + at, n})) return e;
  }
  return Error();
}

}  // namespace corvane::e2eews
