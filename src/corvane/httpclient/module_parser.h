// ModuleParser: pulls the browser session's bootstrap data out of the
// messages page.
//
// Load fetches the page, parses it as HTML5 (gumbo), walks its script tags
// in document order and understands the bootstrap forms Meta's pages use:
// plain module JSON ({"require":[...],"define":[...]}), requireLazy calls
// with ServerJS, BigPipe and haste-support payloads, SSJS module lists,
// bootloader payloads and Relay preloads. What it recognises lands in
// Configs: module definitions in the configuration record and their ids in
// the __dyn index list, bootloader resources in the __csr index list,
// tokens from the raw JSON tags, and the LightSpeed schema version. A
// preloaded LightSpeed payload is decoded into the table set given at
// construction (skipped when there is none). When an authenticated page
// reveals no schema version, the page's JavaScript files are crawled for
// it.
//
// Outside input never crashes the parser: reads by position are checked,
// and malformed pieces are either skipped (logged) or reported as the
// error of the handler that met them; every handler returns its first
// error and Load stops there.
//
// Lifetime: one parser serves one page load; owner, configs, HTTP client
// and table must outlive it.
//
// Thread-safety: one thread per parser. Configs is written under its own
// lock, in short steps, never across a request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/httpclient/client.h"
#include "corvane/httpclient/configs.h"
#include "corvane/httpclient/http_client.h"
#include "corvane/table/table.h"
#include "corvane/types/page_data.h"
#include "corvane/types/scheduler_config.h"

namespace corvane::httpclient {

struct ScriptTag {
  std::map<std::string, std::string> Attributes;
  std::string Content;
};

struct LinkTag {
  std::map<std::string, std::string> Attributes;
};

// The script and link tags of a page, in document order.
struct PageTags {
  std::vector<ScriptTag> Scripts;
  std::vector<LinkTag> Links;
};

// Parses `page` as an HTML5 document and collects its script tags (content:
// the text of the first child, with ",BootloaderConfig" replaced by ",")
// and link tags. Errors: "corvane-moduleparser: failed to parse doc
// string: ...".
core::Result<PageTags> findPageTags(std::string_view page);
std::vector<ScriptTag> findScriptTags(std::string_view page);
std::vector<LinkTag> findLinkTags(std::string_view page);

// The URLs the version crawl fetches, in order: the href of every link tag
// with as="script", then the src of every script tag that begins with
// "https://".
std::vector<std::string> VersionCrawlURLs(const PageTags& tags);

// The LightSpeed schema version a JavaScript file defines (a module
// "LSVersion" that exports a decimal text), or nothing when it defines
// none. Error: "invalid LSVersion \"<digits>\": out of range" (at most 32
// digits quoted).
core::Result<std::optional<int64_t>> FindLSVersion(std::string_view script);

class ModuleParser {
 public:
  // `http` may be null (then the version crawl fails), `ls_table` may be
  // null (then preloaded LightSpeed data is skipped).
  ModuleParser(const Client* owner, Configs* configs, HTTPClient* http, table::LSTable* ls_table);

  // Loads and parses the messages page at `page_url`.
  core::Error Load(const core::Context& ctx, const std::string& page_url);
  // Everything Load does after fetching, over page bytes already in memory.
  core::Error ParsePage(const core::Context& ctx, const std::string& page_url, std::string_view page);

  // Handlers used by Load and by each other.
  core::Error HandleRawJSON(std::string_view data, std::string_view id);
  core::Error handleModule(const types::ModuleEntry& entry);
  core::Error requireLazyModule(std::string_view content);
  core::Error SSJSHandle(std::string_view data);
  core::Error handleConfigData(const types::ModuleEntry& entry);
  core::Error handleRequire(const types::ModuleEntry& entry);
  core::Error handleLightSpeedQLRequest(std::string_view result, std::string_view method);
  core::Error HandleBootloaderPayload(std::string_view payload, const types::BootloaderConfig& config);
  // Fetches a JavaScript file and looks for the LSVersion definition; true
  // when found (VersionID is then set).
  core::Result<bool> crawlJavascriptFile(const core::Context& ctx, const std::string& url);

 private:
  core::Error handleCometPlatformRootClient(const types::ModuleEntry& entry);
  core::Error handleRelayPrefetchedStreamCache(std::string_view data);
  core::Error versionFallback(const core::Context& ctx, const PageTags& tags);
  void appendDyn(int64_t id);
  void appendCSR(const std::vector<int64_t>& values);

  core::Logger log_;
  const Client* owner_;
  Configs* configs_;
  HTTPClient* http_;
  table::LSTable* ls_table_;
};

inline std::unique_ptr<ModuleParser> NewModuleParser(const Client* owner, Configs* configs, HTTPClient* http,
                                                     table::LSTable* ls_table) {
  return std::make_unique<ModuleParser>(owner, configs, http, ls_table);
}

// ":3,0,7" -> {3, 7}: drops the first character, splits at ",", parses
// each piece as a decimal 32-bit integer and keeps the non-zero values.
// An empty text gives no values.
core::Result<std::vector<int64_t>> parseCSRBit(std::string_view text);

// "adp_FooQueryRelayPreloader_x" -> "FooQuery": removes every "adp_" and
// keeps the text before the first "RelayPreloader_".
std::string parseGraphMethodName(std::string_view preload_id);

}  // namespace corvane::httpclient
