// The parts of the websocket connection that do not need Beast, kept apart
// so that code using only the interface (fuzzers, fakes) compiles fast.
#include <strings.h>

#include "core/sync.h"
#include "corvane/dgw/ws_conn.h"

namespace corvane::dgw {

using core::Error;

std::optional<uint16_t> CloseStatus(const Error& err) {
  if (const CloseError* c = core::As<CloseError>(err)) return c->code;
  return std::nullopt;
}

std::string UpgradeRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

Error WsConnection::Write(const core::Context& ctx, WsMessage msg) {
  struct State {
    std::mutex mu;
    core::Event done;
    Error err;
  };
  auto st = std::make_shared<State>();
  core::TimePoint deadline = ctx.Deadline().value_or(core::TimePoint::max());
  WriteAsync(std::move(msg), ctx, deadline, [st](Error e) {
    {
      std::lock_guard lk(st->mu);
      st->err = std::move(e);
    }
    st->done.Set();
  });
  // The outcome always comes: a withdrawal when the context ends first, else
  // the end of the write, which its deadline bounds.
  (void)st->done.Wait(core::Context::Background());
  std::lock_guard lk(st->mu);
  return st->err;
}

}  // namespace corvane::dgw
