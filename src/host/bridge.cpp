/*
 * Reads the host's lines, hands requests to a single worker and writes client events back from
 * pump threads. Run reads on the calling thread: handleLine settles reverse responses there and
 * queues requests, which the worker passes to the dispatcher; a successful newClient leads back to
 * startPump. Reader, worker and pumps share one Output. Shutdown depends on its order: block new
 * clients, poison persistence, finish the worker, close the client, and only then join the pumps.
 */
#include "host/bridge.h"

#include <string>
#include <vector>

#include "host/frames.h"

namespace corvane::host {

using core::Error;

namespace {

const Error& errInvalidFrame() {
  static const Error& e = Error::Sentinel("invalid rpc frame");
  return e;
}
const Error& errOverBudget() {
  static const Error& e = Error::Sentinel("rpc frame exceeds queue budget");
  return e;
}
const Error& errOverloaded() {
  static const Error& e = Error::Sentinel("rpc queue overloaded");
  return e;
}

// The result points into the caller's buffer and is valid only as long as that is. A line of
// nothing but whitespace comes back empty.
std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void PumpEvents(AccountClient& client, Output& output) {
  // Events already queued behind the first go out with it in one write (up
  // to about a pipe buffer), which spares the host a wake-up per event. Each
  // keeps its output admission until its bytes are written.
  constexpr size_t kBatchBytes = 64 * 1024;
  std::string frames;
  std::vector<OutputAdmission> admissions;
  auto take = [&](Event event) {
    std::optional<OutputAdmission> admission = client.AcquireEventOutput(event);
    if (!admission) return;  // its session is gone: drop it
    EventEnvelope envelope{std::move(event)};
    // An event too large to send is dropped.
    if (!Output::AppendFrame(frames, envelope)) admissions.push_back(std::move(*admission));
  };
  while (auto event = client.NextEvent()) {
    take(std::move(*event));
    // The size is tested before each take, so a batch can pass the limit by one frame: at 65535
    // bytes one more event is taken, at 65536 none.
    while (frames.size() < kBatchBytes) {
      auto more = client.TryNextEvent();
      if (!more) break;
      take(std::move(*more));
    }
    if (!frames.empty()) (void)output.WriteFrames(frames);  // write errors are ignored
    frames.clear();
    admissions.clear();  // releases them
  }
}

// Members are initialised in declaration order, and that order matters: the redirect is in place
// before the logger picks up the standard error sink, and the output exists before persistence and
// the dispatcher refer to it.
Bridge::Bridge(BridgeOptions options)
    : options_(std::move(options)),
      err_redirect_(options_.err_fd == 2 ? nullptr
                                         : std::make_unique<core::ScopedStderrTarget>(
                                               core::NewFdLogSink(options_.err_fd))),
      plain_log_(core::StderrSink(), core::LogLevel::kWarn, false),
      output_(options_.out_fd, plain_log_),
      persistence_(output_, options_.persist_ack_timeout),
      dispatcher_(output_, persistence_, state_, options_.factory,
                  [this](std::shared_ptr<AccountClient> c) { startPump(std::move(c)); }),
      queue_(kQueueCapacity) {}

Bridge::~Bridge() {
  queue_.Close();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lk(pumps_mu_);
  for (auto& t : pumps_) {
    if (t.joinable()) t.detach();
  }
}

void Bridge::startPump(std::shared_ptr<AccountClient> client) {
  std::lock_guard lk(pumps_mu_);
  // The thread owns a reference to the client, so the client outlives its pump even after the
  // state has let go of it.
  pumps_.emplace_back([this, client = std::move(client)] { PumpEvents(*client, output_); });
}

int Bridge::Run() {
  worker_ = std::thread([this] {
    while (auto job = queue_.Pop()) dispatcher_.Handle(job->request);
  });

  LineReader reader(options_.in_fd);
  for (;;) {
    auto line = reader.ReadBoundedLine();
    if (line.ok()) {
      handleLine(*line);
      continue;
    }
    if (Is(line.error(), ErrLineTooLong())) {
      // The line's own id was not read, so the failure goes out under id 0, which handleLine
      // refuses as a request id.
      output_.Fail(0, line.error());
      continue;
    }
    if (Is(line.error(), ErrEndOfInput())) {
      shutdownBridge(Error::New("electron stdin closed"));
    } else {
      plain_log_.Warn().Str("err_class", "STDIN_READ_FAILED").Msg("stdin failed");
      shutdownBridge(line.error());
    }
    return 0;
  }
}

void Bridge::handleLine(std::string_view line) {
  std::string_view frame = trimmed(line);
  if (frame.empty()) return;

  ClassifiedFrame classified = DecodeReverseResponse(frame);
  switch (classified.kind) {
    case ClassifiedFrame::Kind::kInvalid:
      output_.Fail(0, Error::WithCause(errInvalidFrame().Text(), classified.error));
      return;
    case ClassifiedFrame::Kind::kReverseResponse:
      if (!persistence_.AcceptReverseResponse(classified.reverse)) output_.Fail(0, errInvalidFrame());
      return;
    case ClassifiedFrame::Kind::kRequest:
      break;
  }

  // Measured on the untrimmed line: 4194304 bytes still pass, 4194305 do not. An oversized request
  // is decoded without its params, so that the refusal can carry its own id and method.
  const bool over_budget = line.size() > kQueueBudgetBytes;
  auto req = DecodeRequest(frame, /*keep_params=*/!over_budget);
  if (!req.ok() || req->id == 0 || req->method.empty()) {
    output_.Fail(0, errInvalidFrame());
    return;
  }
  if (over_budget) {
    RequestTrace t = ValidatedRequestTrace(*req);
    output_.EmitFailure(req->id, t.method, t.traceId, errOverBudget());
    return;
  }
  // Id and trace are taken before the request is moved into the queue, since a refused push still
  // has to be answered with them.
  uint64_t id = req->id;
  RequestTrace t = ValidatedRequestTrace(*req);
  if (queue_.TryPush(DispatchJob{std::move(*req)}) != core::PushStatus::kOk) {
    output_.EmitFailure(id, t.method, t.traceId, errOverloaded());
  }
}

void Bridge::shutdownBridge(const Error& cause) {
  // Comes first: a construction already running finishes before this returns, and later ones are
  // refused, so no client can appear behind the shutdown.
  std::shared_ptr<AccountClient> client = state_.BeginShutdown();
  persistence_.PoisonAllPersistence(cause);
  if (client) client->BeginClose();
  client.reset();
  queue_.Close();
  // Once the worker is joined, no request can start another pump, so the list swapped out below is
  // final.
  if (worker_.joinable()) worker_.join();
  if (auto held = state_.Detach()) held->Close();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(pumps_mu_);
    pumps.swap(pumps_);
  }
  // Joined without holding pumps_mu_, and after Close, because a pump returns only when NextEvent
  // yields nothing more.
  for (auto& t : pumps) t.join();
}

}  // namespace corvane::host
