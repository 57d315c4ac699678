#include "metasim/simulator.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "corvane/socket/payloads.h"
#include "corvane/table/table.h"
#include "support/lightspeed_payload.h"
#include "support/test_ca.h"

namespace corvane::metasim {

using core::Error;
using core::Result;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("metasim: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string formDecode(std::string_view in) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

// A LightSpeed answer from calls; the calls are built here, so failing to
// build them is a fault of this file.
testsupport::LSAnswer answerOf(const std::vector<testing::LSCall>& calls) {
  auto p = testing::BuildLSPayload(calls);
  if (!p.ok()) return testsupport::EmptyAnswer();
  return {p->envelope, p->procedures};
}

testing::LSCall insertMessageCall(const WorldMessage& m) {
  return {"insertMessage",
          {{"MessageId", core::ToJson(m.id)},
           {"OfflineThreadingId", core::ToJson(m.otid)},
           {"ThreadKey", std::to_string(m.thread)},
           {"SenderId", std::to_string(m.sender)},
           {"TimestampMs", std::to_string(m.timestamp_ms)},
           {"PrimarySortKey", std::to_string(m.timestamp_ms)},
           {"Text", core::ToJson(m.text)}}};
}

// A JSON text member read as an object; null when absent or bad.
boost::json::object parseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::string stringOf(const boost::json::value* v) {
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  return "";
}

int64_t intOf(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_string()) {
    try {
      return std::stoll(std::string(v->as_string()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

int64_t GraphQLDatabase(const std::string& form_body) {
  std::string decoded = formDecode(form_body);
  // The inner request travels as JSON text inside JSON: its quotes escaped.
  for (std::string_view key : {std::string_view(R"(\"database\":)"), std::string_view(R"("database":)")}) {
    auto p = decoded.find(key);
    if (p == std::string::npos) continue;
    int64_t db = 0;
    for (size_t i = p + key.size(); i < decoded.size() && decoded[i] >= '0' && decoded[i] <= '9' && db < (1LL << 40); ++i) {
      db = db * 10 + (decoded[i] - '0');
    }
    return db;
  }
  return 0;
}

std::string GraphQLAnswer(const testsupport::LSAnswer& a) {
  std::string deps = "[";
  for (size_t i = 0; i < a.sp.size(); ++i) {
    if (i) deps += ",";
    auto it = table::StoredProcedureMap().find(a.sp[i]);
    deps += fmt::format(R"({{"name":{},"value":{{"__dr":{}}}}})", core::ToJson(a.sp[i]),
                        core::ToJson(it == table::StoredProcedureMap().end() ? std::string() : it->second));
  }
  deps += "]";
  return fmt::format(R"(for (;;);{{"data":{{"viewer":{{"lightspeed_web_request":{{"dependencies":{},"payload":{}}}}}}}}})",
                     deps, core::ToJson(a.payload));
}

Result<std::unique_ptr<Simulator>> Simulator::Start(Options options) {
  std::unique_ptr<Simulator> s(new Simulator());
  if (options.platform != "facebook" && options.platform != "messenger") {
    return Error::New("metasim: platform must be facebook or messenger");
  }
  std::string dir = options.page_dir.empty() ? std::string(CORVANE_METASIM_PAGES) : options.page_dir;
  auto page = readFile(dir + "/" + options.platform + "_messages.html");
  if (!page.ok()) return page.error();
  s->page_ = std::move(*page);
  s->options_ = std::move(options);
  s->threads_[5] = WorldThread{5, "Friend", {}};
  s->threads_[6] = WorldThread{6, "Group", {}};
  s->addMessage(5, kFriendID, "hello from the simulator", "");

  Simulator* self = s.get();
  testsupport::FakeDgwScript script;
  script.plain_http = [self](const dgw::PlainHttpRequest& r) { return self->serveHttp(r); };
  s->server_ = std::make_unique<testsupport::FakeDgwServer>(script, s->options_.port);
  replaceAll(s->page_, "{{BASE}}", "https://" + s->Host());
  testsupport::FakeLSScript ls = testsupport::DefaultLSScript();
  ls.answer_tasks = [self](const testsupport::LSRequestSeen& r) { return self->answerTasks(r); };
  s->peer_ = std::make_unique<testsupport::FakeLSPeer>(*s->server_, ls);
  return s;
}

Simulator::~Simulator() {
  peer_.reset();
  server_.reset();
}

uint16_t Simulator::Port() const { return server_->Port(); }

std::string Simulator::Host() const { return fmt::format("127.0.0.1:{}", Port()); }

const std::string& Simulator::CaPem() const { return testsupport::TestCA::Get().ca_cert_pem; }

std::string Simulator::NewClientParams() const {
  return fmt::format(
      R"({{"platform":{},"cookies":{{"c_user":"{}","xs":"metasim-session"}},"e2eeMemoryOnly":true,)"
      R"("endpointOverride":{{"host":{},"caPem":{}}}}})",
      core::ToJson(options_.platform), kAccountID, core::ToJson(Host()), core::ToJson(CaPem()));
}

dgw::PlainHttpResponse Simulator::serveHttp(const dgw::PlainHttpRequest& r) {
  std::string path = r.target.substr(0, r.target.find('?'));
  bool page = path == "/" || path == "/messages" || path.starts_with("/messages/") || path.starts_with("/t/");
  if (r.method == "GET" && page) return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
  if (r.method == "POST" && path == "/api/graphql/") {
    int64_t db = GraphQLDatabase(r.body);
    testsupport::LSAnswer a = testsupport::SyncBlock(db, "g0", "g1", db == 2, 2);
    return {200, {{"Content-Type", "application/json"}}, GraphQLAnswer(a)};
  }
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

WorldMessage Simulator::addMessage(int64_t thread, int64_t sender, std::string text, std::string otid) {
  std::lock_guard lk(mu_);
  WorldMessage m;
  m.id = fmt::format("mid.$metasim{}", next_message_++);
  m.otid = otid.empty() ? std::to_string(7000000000000000000LL + next_message_) : std::move(otid);
  m.thread = thread;
  m.sender = sender;
  m.timestamp_ms = ++clock_ms_;
  m.text = std::move(text);
  WorldThread& t = threads_[thread];
  t.key = thread;
  t.messages.push_back(m);
  return m;
}

std::optional<testsupport::LSAnswer> Simulator::answerTasks(const testsupport::LSRequestSeen& r) {
  boost::json::object batch = parseObject(r.envelope.payload);
  const boost::json::value* tasks = batch.if_contains("tasks");
  std::vector<testing::LSCall> calls;
  if (tasks && tasks->is_array()) {
    for (const auto& t : tasks->as_array()) {
      if (!t.is_object()) continue;
      const auto& task = t.as_object();
      if (stringOf(task.if_contains("label")) != "46") continue;
      boost::json::object send = parseObject(stringOf(task.if_contains("payload")));
      int64_t thread = intOf(send.if_contains("thread_id"));
      std::string otid = stringOf(send.if_contains("otid"));
      if (thread == 0 || otid.empty()) continue;
      WorldMessage m = addMessage(thread, kAccountID, stringOf(send.if_contains("text")), otid);
      calls.push_back(insertMessageCall(m));
      calls.push_back({"replaceOptimsiticMessage",
                       {{"OfflineThreadingId", core::ToJson(m.otid)}, {"MessageId", core::ToJson(m.id)}}});
    }
  }
  if (calls.empty()) return testsupport::EmptyAnswer();
  return answerOf(calls);
}

Result<WorldMessage> Simulator::InjectMessage(int64_t thread, int64_t sender, const std::string& text) {
  if (peer_->Connections() == 0) return Error::New("metasim: no client connected");
  WorldMessage m = addMessage(thread, sender, text, "");
  if (Error e = peer_->Push(1, answerOf({insertMessageCall(m)}))) return e;
  return m;
}

void Simulator::CloseWebsocket(uint16_t code) { peer_->CloseCurrent(code); }

bool Simulator::WaitConnections(int n, core::Duration timeout) { return peer_->WaitConnections(n, timeout); }

bool Simulator::WaitDatabaseStream(int64_t database, core::Duration timeout) {
  auto deadline = core::SteadyClock::now() + timeout;
  while (core::SteadyClock::now() < deadline) {
    int current = peer_->Connections();
    for (const auto& r : peer_->All()) {
      if (r.connection == current && r.database == database) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<WorldThread> Simulator::Threads() const {
  std::lock_guard lk(mu_);
  std::vector<WorldThread> out;
  for (const auto& [k, t] : threads_) out.push_back(t);
  return out;
}

}  // namespace corvane::metasim
