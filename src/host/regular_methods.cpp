// Handlers of the regular channel's methods: sending, fetching messages and
// reading a thread's history.
#include "host/dispatch.h"

namespace corvane::host {

namespace api = bridge::api;
using core::Error;

void Dispatcher::registerRegularMethods() {
  Method<api::SendMessageOptions>(
      "sendMessage", [](AccountClient& c, const api::SendMessageOptions& p) { return c.SendMessage(p); },
      [](core::LogEvent& line, const api::SendMessageOptions& p) { line.Int("threadId", p.threadId); },
      [](AccountClient& c) { return c.FaultSend() ? Error::New("send fault configured") : Error(); });
  Method<api::SendReactionParams>("sendReaction", [](AccountClient& c, const api::SendReactionParams& p) {
    return c.SendReaction(p.threadId, p.messageId, p.emoji);
  });
  Method<api::EditMessageParams>("editMessage", [](AccountClient& c, const api::EditMessageParams& p) {
    return c.EditMessage(p.messageId, p.newText);
  });
  Method<api::UnsendMessageParams>(
      "unsendMessage", [](AccountClient& c, const api::UnsendMessageParams& p) { return c.UnsendMessage(p.messageId); });
  Method<api::TypingParams>("sendTypingIndicator", [](AccountClient& c, const api::TypingParams& p) {
    return c.SendTypingIndicator(p.threadId, p.isTyping, p.isGroup, p.threadType);
  });
  Method<api::MarkReadParams>(
      "markRead", [](AccountClient& c, const api::MarkReadParams& p) { return c.MarkRead(p.threadId, p.watermarkTs); });
  Method<api::FetchMessagesOptions>(
      "fetchMessages", [](AccountClient& c, const api::FetchMessagesOptions& p) { return c.FetchMessages(p); });
  Method<api::ReadThreadHistoryOptions>(
      "readThreadHistory",
      [](AccountClient& c, const api::ReadThreadHistoryOptions& p) {
        auto r = c.ReadThreadHistory(p);
        if (r.ok()) {
          c.Logger()
              .Info()
              .Str("rpc", "readThreadHistory")
              .Int("threadId", p.threadId)
              .Str("stop", r->coverage.stop)
              .Bool("complete", r->coverage.complete)
              .Int("pages", r->coverage.pages)
              .Int("count", r->coverage.messageCount)
              .Msg("rpc: history read finished");
        }
        return r;
      },
      [](core::LogEvent& line, const api::ReadThreadHistoryOptions& p) { line.Int("threadId", p.threadId); });
}

}  // namespace corvane::host
