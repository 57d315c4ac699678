// Inbound path of the regular channel against the LightSpeed decoder, on
// the same payloads, in the same run:
//   BM_Decode       payload text to an LSTable (the baseline)
//   BM_HandleTable  that table through handleTable to event records,
//                   message conversion included
// Both report the payload's bytes per second, so the ratio of their rates
// is the inbound path's speed relative to decoding.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bridge/inbound.h"
#include "bridge/api/account_client.h"
#include "corvane/lightspeed/decoder.h"
#include "support/lightspeed_payload.h"

namespace {

using namespace corvane;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Realistic message pushes: per message a thread row, a message range, the
// upserted message with a mention and a reply, a photo, a read receipt,
// and every fourth message a reaction.
testing::LSPayload buildPushes(int messages) {
  std::vector<testing::LSCall> calls;
  for (int i = 0; i < messages; ++i) {
    const std::string thread = std::to_string(100000000000000 + i % 20);
    const std::string ts = std::to_string(1700000000000 + i * 1000);
    const std::string mid = quoted("mid.$cAAB" + std::to_string(1000000 + i) + "AbCdEfGhIjKlMnOp");
    calls.push_back({"deleteThenInsertThread",
                     {{"ThreadKey", thread}, {"ThreadType", "1"}, {"ThreadName", quoted("Thread " + std::to_string(i % 20))},
                      {"LastActivityTimestampMs", ts}, {"Snippet", quoted("Last message snippet")}}});
    calls.push_back({"insertNewMessageRange",
                     {{"ThreadKey", thread}, {"MinTimestampMs", ts}, {"MaxTimestampMs", ts}, {"MinMessageId", mid},
                      {"MaxMessageId", mid}, {"HasMoreBefore", "true"}}});
    calls.push_back({"upsertMessage",
                     {{"Text", quoted("@Ann hello there, this is message number " + std::to_string(i))},
                      {"ThreadKey", thread}, {"TimestampMs", ts}, {"MessageId", mid},
                      {"OfflineThreadingId", quoted(std::to_string(7000000000000000000LL + i))},
                      {"SenderId", "100004"}, {"MentionOffsets", quoted("0")}, {"MentionLengths", quoted("4")},
                      {"MentionIds", quoted("100005")}, {"MentionTypes", quoted("p")},
                      {"ReplySourceId", quoted("mid.$earlier")}, {"ReplySnippet", quoted("earlier text")}}});
    calls.push_back({"insertBlobAttachment",
                     {{"Filename", quoted("image-" + std::to_string(i) + ".jpg")}, {"Filesize", "123456"},
                      {"PreviewUrl", quoted("https://scontent.xx.fbcdn.net/v/t1.15752-9/" + std::to_string(i) + "_n.jpg?stp=dst-jpg&_nc_cat=1")},
                      {"PreviewWidth", "960"}, {"PreviewHeight", "720"}, {"ThreadKey", thread}, {"AttachmentType", "2"},
                      {"AttachmentMimeType", quoted("image/jpeg")}, {"TimestampMs", ts}, {"MessageId", mid},
                      {"AttachmentFbid", quoted(std::to_string(900000000 + i))}}});
    calls.push_back({"updateReadReceipt",
                     {{"ReadWatermarkTimestampMs", ts}, {"ThreadKey", thread}, {"ContactId", "100005"},
                      {"ReadActionTimestampMs", ts}}});
    if (i % 4 == 0) {
      calls.push_back({"upsertReaction",
                       {{"ThreadKey", thread}, {"TimestampMs", ts}, {"MessageId", mid}, {"ActorId", "100005"},
                        {"Reaction", quoted("\xE2\x9D\xA4")}}});
    }
  }
  auto p = testing::BuildLSPayload(calls);
  if (!p.ok()) std::abort();
  return *p;
}

const testing::LSPayload& payload() {
  static const testing::LSPayload p = buildPushes(50);
  return p;
}

void BM_Decode(benchmark::State& state) {
  const auto deps = table::SPToDepMap(payload().procedures, core::Logger());
  for (auto _ : state) {
    auto t = lightspeed::DecodePayload(payload().envelope, deps, core::Logger());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload().envelope.size()));
}
BENCHMARK(BM_Decode);

void BM_HandleTable(benchmark::State& state) {
  auto decoded = testing::DecodeLSPayload(payload());
  if (!decoded.ok()) std::abort();
  bridge::ThreadCache threads;
  bridge::InboundHandler inbound(threads, core::SystemClock(), [] { return int64_t{100004}; });
  std::vector<bridge::api::Event> events;
  events.reserve(1024);
  auto clock = core::SystemClock();
  bridge::EmitFunc emit = [&](std::string_view type, core::JsonAny data) {
    events.push_back({std::string(type), std::move(data), clock->UnixMillis(), 1});
  };
  int64_t count = 0;
  for (auto _ : state) {
    events.clear();
    inbound.handleTable(**decoded, emit);
    count += static_cast<int64_t>(events.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload().envelope.size()));
  state.counters["events_per_table"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandleTable);

}  // namespace

BENCHMARK_MAIN();
