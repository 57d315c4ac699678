// JSON shapes found in the scripts of Meta's messages page.
//
// The page bootstrap parser (httpclient::ModuleParser) reads these from
// script tags. Raw members are views (RawView, ModuleEntry::Data) into the
// text they were decoded from: they stay valid only while that text lives,
// which keeps the large preloaded payloads from being copied at every level
// of nesting.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace corvane::types {

// A raw JSON value as a view into the decoded text.
struct RawView {
  std::string_view text;
  core::Error ReadJson(core::JsonReader& r);
  void WriteJson(core::JsonWriter& w) const { w.Raw(text); }
  bool JsonIsEmpty() const { return text.empty(); }
};

// A module entry: a JSON array whose first element is the module name; the
// remaining elements, raw and in order, are Data (Data[0] is the array's
// second element).
struct ModuleEntry {
  std::string Name;
  std::vector<std::string_view> Data;
  // Errors: the array's own decoding error, or "failed to unmarshal ssjs
  // entry name: ..." (an empty array included).
  core::Error ReadJson(core::JsonReader& r);
};

struct BBox {
  std::vector<ModuleEntry> Require;
  std::vector<ModuleEntry> Define;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("require", &BBox::Require), core::JsonField("define", &BBox::Define));
  }
};

struct BBoxContainer {
  std::optional<types::BBox> BBox;  // "__bbox", may be absent
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("__bbox", &BBoxContainer::BBox)); }
};

struct BigPipe {
  std::optional<BBox> JSMods;  // "jsmods"
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("jsmods", &BigPipe::JSMods)); }
};

struct RPSCBBox {
  bool Complete = false;
  RawView Result;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("complete", &RPSCBBox::Complete), core::JsonField("result", &RPSCBBox::Result));
  }
};

struct RPSCBBoxContainer {
  std::optional<RPSCBBox> BBox;  // "__bbox"
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("__bbox", &RPSCBBoxContainer::BBox)); }
};

// A JSON array of at least two elements: the preload id and its container.
struct RelayPrefetchedStreamCache {
  std::string PreloadID;
  RPSCBBoxContainer Container;
};

struct BootloaderConsistency {
  int64_t Rev = 0;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("rev", &BootloaderConsistency::Rev)); }
};

struct BootloaderResource {
  int64_t C = 0;
  std::string P, Type, Src, Tsrc, M;
  static constexpr auto JsonFields() {
    using T = BootloaderResource;
    return std::make_tuple(core::JsonField("c", &T::C), core::JsonField("p", &T::P), core::JsonField("type", &T::Type),
                           core::JsonField("src", &T::Src), core::JsonField("tsrc", &T::Tsrc),
                           core::JsonField("m", &T::M));
  }
};

struct BootloaderPayloadElement {
  BootloaderConsistency Consistency;
  std::map<std::string, BootloaderResource> RsrcMap;
  std::string CsrUpgrade;
  static constexpr auto JsonFields() {
    using T = BootloaderPayloadElement;
    return std::make_tuple(core::JsonField("consistency", &T::Consistency), core::JsonField("rsrcMap", &T::RsrcMap),
                           core::JsonField("csrUpgrade", &T::CsrUpgrade));
  }
};

// The four query values of the Eqmc ajax URL ("" when absent).
struct AjaxURLData {
  std::string A, User, CometReq, Jazoest;
};

struct Eqmc {
  std::string U, E, S, F;
  int64_t W = 0;
  core::JsonAny L;
  // The first values of __a, __user, __comet_req and jazoest in U's query.
  core::Result<AjaxURLData> ParseAjaxURLData() const;
  static constexpr auto JsonFields() {
    using T = Eqmc;
    return std::make_tuple(core::JsonField("u", &T::U), core::JsonField("e", &T::E), core::JsonField("s", &T::S),
                           core::JsonField("f", &T::F), core::JsonField("w", &T::W), core::JsonField("l", &T::L));
  }
};

struct EnvJSON {
  std::string RoutingNamespace;
  core::RawJson UseTrustedTypes, IsTrustedTypesReportOnly, Ghlss, ScheduledCSSJSScheduler, UseFbtVirtualModules,
      CompatIframeToken;  // not read
  static constexpr auto JsonFields() {
    using T = EnvJSON;
    using core::kOmitEmpty;
    return std::make_tuple(core::JsonField("routing_namespace", &T::RoutingNamespace),
                           core::JsonField("useTrustedTypes", &T::UseTrustedTypes, kOmitEmpty),
                           core::JsonField("isTrustedTypesReportOnly", &T::IsTrustedTypesReportOnly, kOmitEmpty),
                           core::JsonField("ghlss", &T::Ghlss, kOmitEmpty),
                           core::JsonField("scheduledCSSJSScheduler", &T::ScheduledCSSJSScheduler, kOmitEmpty),
                           core::JsonField("use_fbt_virtual_modules", &T::UseFbtVirtualModules, kOmitEmpty),
                           core::JsonField("compat_iframe_token", &T::CompatIframeToken, kOmitEmpty));
  }
};

struct GraphQLPreloader {
  core::JsonAny ActorID;
  std::string PreloaderID;
  std::string QueryID;
  RawView Variables;
  static constexpr auto JsonFields() {
    using T = GraphQLPreloader;
    return std::make_tuple(core::JsonField("actorID", &T::ActorID), core::JsonField("preloaderID", &T::PreloaderID),
                           core::JsonField("queryID", &T::QueryID), core::JsonField("variables", &T::Variables));
  }
};

}  // namespace corvane::types
