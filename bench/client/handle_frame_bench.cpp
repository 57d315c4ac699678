// Pushed tables through the web client's frame handler to its event handler,
// against decoding the same LightSpeed payloads alone, in the same run; and
// task batches encoded per second.
//
// The frames are DGW data frames carrying publish responses of realistic
// message pushes; they are decoded from their wire bytes in memory, so the
// handler path includes the frame decode, the publish response decode, the
// LightSpeed decode and the delivery.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/log.h"
#include "corvane/client/client.h"
#include "corvane/client/task_manager.h"
#include "corvane/dgw/frame.h"
#include "corvane/lightspeed/decoder.h"
#include "corvane/socket/tasks.h"
#include "corvane/table/table.h"
#include <fmt/format.h>

namespace {

using namespace corvane;

struct Push {
  std::string payload;
  std::vector<std::string> sp;
};

// Ten messages in one thread with their range and read mark, like a burst of
// pushes.
Push burst() {
  std::string step = "[1";
  for (int i = 0; i < 10; ++i) {
    step += fmt::format(
        R"(,[5,"insertNewMessageRange",[19,"5"],[19,"0"],[19,"0"],"a","b",[19,"0"],[19,"1000"],false,false,null])"
        R"(,[5,"upsertMessage","a realistic message text of some length, with words",null,[19,"1"],[19,"5"],null,)"
        R"([19,"{0}"],[19,"1"],[19,"2"],"mid.{0}","otid{0}",[19,"100"]])"
        R"(,[5,"markThreadReadV2",[19,"5"],[19,"1000"]])",
        1000 + i);
  }
  step += "]";
  return {R"({"name":"messages","step":)" + step + "}", {"insertNewMessageRange", "upsertMessage", "markThreadReadV2"}};
}

std::vector<uint8_t> frameBytes(const Push& a) {
  socket::PublishResponseData p{0, a.payload, a.sp, 1};
  dgw::DataFrame f(3, dgw::ByteSlice::FromString(core::ToJson(p)), true, 9);
  std::vector<uint8_t> out;
  f.MarshalAppend(out);
  return out;
}

std::unique_ptr<client::Client> newClient(std::atomic<int64_t>* rows) {
  auto jar = std::make_shared<cookies::Cookies>(types::Platform::Facebook);
  client::ClientSettings s;
  s.Dial = [](const core::Context&, const std::string&, const dgw::Headers&, const httpclient::WebsocketDialSettings&)
      -> core::Result<std::shared_ptr<dgw::WsConnection>> { return core::Error::New("no network in benchmarks"); };
  auto c = client::NewClient(jar, s, core::Logger());
  if (!c.ok()) std::abort();
  (*c)->SetEventHandler([rows](const core::Context&, const client::Event& e) {
    if (auto* t = std::get_if<client::TableEvent>(&e)) *rows += static_cast<int64_t>((*t)->LSUpsertMessage.size());
  });
  return std::move(*c);
}

void BM_HandleFramePush(benchmark::State& state) {
  core::SetDefaultLogger(core::Logger());
  std::atomic<int64_t> rows{0};
  auto c = newClient(&rows);
  auto bytes = frameBytes(burst());
  core::Context ctx;
  for (auto _ : state) {
    dgw::ByteSlice in = dgw::ByteSlice::FromVector(bytes);
    auto f = dgw::DecodeFrame(in);
    if (!f.ok()) std::abort();
    auto& data = std::get<dgw::DataFrame>(*f);
    if (c->handleFrame(ctx, data.payload)) std::abort();
  }
  if (rows.load() != static_cast<int64_t>(state.iterations()) * 10) std::abort();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_HandleFramePush);

void BM_DecodeOnly(benchmark::State& state) {
  core::SetDefaultLogger(core::Logger());
  Push a = burst();
  auto bytes = frameBytes(a);
  for (auto _ : state) {
    auto t = lightspeed::DecodePayload(a.payload, table::SPToDepMap(a.sp, core::Logger()), core::Logger());
    if (!t.ok() || (*t)->LSUpsertMessage.size() != 10) std::abort();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeOnly);

void BM_TaskBatchEncode(benchmark::State& state) {
  std::atomic<int64_t> rows{0};
  auto c = newClient(&rows);
  for (auto _ : state) {
    client::TaskManager tm(c.get());
    socket::SendMessageTask send;
    send.thread_id = 100005;
    send.otid = {7300000000000000001};
    send.source = 65537;
    send.send_type = 1;
    send.sync_group = 1;
    send.text = "a realistic message text of some length, with words";
    socket::ThreadMarkReadTask read;
    read.thread_id = 100005;
    read.last_read_watermark_ts = 1700000000000;
    read.sync_group = 1;
    tm.AddNewTask(send);
    tm.AddNewTask(read);
    auto p = tm.FinalizePayload();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskBatchEncode);

}  // namespace

BENCHMARK_MAIN();
