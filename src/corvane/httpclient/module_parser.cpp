/*
 * Extracts configuration from a web page: the HTML is parsed, its script and link tags are
 * collected, and the JSON in the scripts goes to handlers that fill the shared Configs and feed
 * the LightSpeed decoder. Load fetches a page for ParsePage, which takes scripts in document
 * order; entries pass through handleModule or requireLazyModule to SSJSHandle and on to
 * handleRequire and handleConfigData. Configs are guarded by configs_->mu, which helpers such as
 * appendCSR lock themselves, so their callers must not hold it. versionFallback runs last, because
 * it depends on whether a script has already set VersionID.
 */
#include "corvane/httpclient/module_parser.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/base64.h"
#include "corvane/graphql/graphql.h"
#include "corvane/httpclient/errors.h"
#include "corvane/httpclient/markup_cost.h"
#include "corvane/lightspeed/decoder.h"
#include "corvane/methods/methods.h"

namespace corvane::httpclient {
namespace {

constexpr std::string_view kPrefix = "corvane-moduleparser: ";
// Searched for in the page's raw text, before any parsing, so it has to match the quotes and the
// missing space exactly.
constexpr std::string_view kUserIDZero = R"("USER_ID":"0")";
constexpr std::string_view kLSPreloaderPrefix = "adp_LSPlatformGraphQLLightspeedRequest";
// The __bigPipe part is only looked at in tags at least this long.
constexpr size_t kBigPipeMinContent = 5000;

// A text shorter than the prefix compares unequal, because substr stops at its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Text before the first `sep` (all of it when absent).
std::string_view before(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

// The n-th piece (0-based) of splitting `s` at `sep`; false when there are
// not that many pieces.
bool splitPiece(std::string_view s, std::string_view sep, size_t n, std::string_view& out) {
  // Skips n separators, then takes the text up to the next one or the end. Splitting "a.b.c" at
  // "." gives "b" for n = 1 and "c" for n = 2; n = 3 returns false and leaves `out` untouched.
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t j = s.find(sep, start);
    if (j == std::string_view::npos) return false;
    start = j + sep.size();
  }
  size_t end = s.find(sep, start);
  out = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return true;
}

// The cause is both quoted in the text and attached, so callers can still test for the original
// error.
core::Error prefixed(std::string_view what, const core::Error& cause) {
  return core::Error::WithCause(fmt::format("{}{} ({})", kPrefix, what, cause.Text()), cause);
}

// The result is built in one pass, so inserted text is not searched again and many matches do not
// shift the tail repeatedly. `from` must not be empty, or the search would never move forward.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  for (; pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// ---- HTML ----

// Gumbo's allocations are kept on an intrusive list, so the whole tree is
// freed by walking the list instead of by gumbo's recursive destroy, which
// deeply nested input could drive off the stack.
struct AllocHeader {
  AllocHeader* prev;
  AllocHeader* next;
};
// Gumbo receives the address just after the header, so the header's size must preserve the
// alignment that malloc gives.
static_assert(sizeof(AllocHeader) % alignof(std::max_align_t) == 0 || sizeof(AllocHeader) == 16);

// The list is circular with `head` as its sentinel, so linking and unlinking need no null checks.
// Blocks and gumbo's userdata point at this object, so it must keep its address and must not be
// copied while in use.
struct GumboArena {
  AllocHeader head{&head, &head};

  ~GumboArena() {
    AllocHeader* h = head.next;
    while (h != &head) {
      // The successor is read before the block that holds it is freed.
      AllocHeader* next = h->next;
      std::free(h);
      h = next;
    }
  }
  static void* Alloc(void* userdata, size_t size) {
    auto* arena = static_cast<GumboArena*>(userdata);
    auto* h = static_cast<AllocHeader*>(std::malloc(sizeof(AllocHeader) + size));
    if (!h) std::abort();  // gumbo does not check its allocations
    // New blocks go in right after the sentinel, which takes constant time however many there are.
    h->prev = &arena->head;
    h->next = arena->head.next;
    arena->head.next->prev = h;
    arena->head.next = h;
    return h + 1;
  }
  static void Free(void* userdata, void* ptr) {
    // Null is ignored, as free does. Other blocks are unlinked before they are freed, so the
    // destructor cannot free them a second time.
    if (!ptr) return;
    auto* h = static_cast<AllocHeader*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }
};

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Decodes the character references a repeated attribute's value is likely
// to hold (the named five and numeric ones); others stay as written.
std::string decodeAttributeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '&') {
      bool done = false;
      for (const auto& [name, ch] : kNamed) {
        // The index moves past the whole reference, so decoded text is not decoded again:
        // "&amp;lt;" becomes "&lt;" and not "<".
        if (v.substr(i, name.size()) == name) {
          out.push_back(ch);
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
      size_t semi = v.find(';', i);
      // The longest ordinary forms, "&#x10FFFF;" and "&#1114111;", have their semicolon at offset
      // 9 and fit the limit. Longer ones, and those without a semicolon, are copied as written.
      if (v.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i <= 10) {
        bool hex = i + 2 < v.size() && (v[i + 2] == 'x' || v[i + 2] == 'X');
        std::string_view digits = v.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
        uint32_t cp = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // Zero, surrogates and values above 0x10FFFF have no valid encoding here, so such
        // references stay in the text unchanged. The pointer check also rejects digits followed by
        // other characters.
        if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && cp > 0 && cp < 0x110000 &&
            (cp < 0xD800 || cp > 0xDFFF)) {
          // UTF-8 encoding of the code point.
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            // For example "&#233;" is 0xE9: the upper bits give 0xC3, the lower six give 0xA9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(v[i++]);
  }
  return out;
}

// The attributes of a start tag as written, in order (names lower-cased),
// following the HTML tokenizer's attribute rules.
std::vector<std::pair<std::string, std::string_view>> scanStartTag(std::string_view tag) {
  // The returned values are views into `tag` and still contain their character references. The tag
  // <link HREF=/a.js as="script"> gives href with /a.js and as with script.
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = 1;  // past '<'
  while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;  // tag name
  while (i < tag.size()) {
    while (i < tag.size() && (isHTMLSpace(tag[i]) || tag[i] == '/')) ++i;
    if (i >= tag.size() || tag[i] == '>') break;
    // Taking one character unconditionally also guarantees that each round of the loop moves
    // forward.
    size_t name_start = i++;  // the first character may be '='
    while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '/' && tag[i] != '>' && tag[i] != '=') ++i;
    std::string name(tag.substr(name_start, i - name_start));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    while (i < tag.size() && isHTMLSpace(tag[i])) ++i;
    // Stays empty for an attribute written without '=', such as async.
    std::string_view value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && isHTMLSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t end = tag.find(q, i);
        // Without a closing quote the value runs to the end of the tag. `i` then lands one past
        // the end, which the loop conditions accept as finished.
        if (end == std::string_view::npos) end = tag.size();
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        // A slash does not end an unquoted value, so src=/a/b is read whole.
        size_t start = i;
        while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '>') ++i;
        value = tag.substr(start, i - start);
      }
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

// Attribute name to value. The parser keeps the first of repeated
// attributes; here the last one wins, so repeated names are looked up again
// in the tag as written.
std::map<std::string, std::string> attributesOf(const GumboElement& el) {
  // Starts from the parser's decoded values and corrects just the repeated names. For a tag with
  // id="a" id="b" the parser reports one attribute with value a, the scan finds two, and the map
  // ends up with b.
  std::map<std::string, std::string> out;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    out[a->name] = a->value;
  }
  // Elements that the parser added by itself have no text in the page, so there is nothing to
  // compare.
  if (el.original_tag.length == 0 || !el.original_tag.data) return out;
  std::string_view tag(el.original_tag.data, el.original_tag.length);
  auto written = scanStartTag(tag);
  // The parser drops repeats, so equal counts mean that its values can stand. This spares ordinary
  // tags the second look.
  if (written.size() == el.attributes.length) return out;  // nothing repeated
  // Both maps use views of the names stored in `written`, which must therefore stay alive and
  // unchanged while they are in use.
  std::map<std::string_view, std::string_view> last;
  std::map<std::string_view, int> count;
  for (const auto& [name, value] : written) {
    last[name] = value;
    ++count[name];
  }
  for (const auto& [name, n] : count) {
    // A name that the parser spells differently from the tag is not found and is left alone.
    auto it = out.find(std::string(name));
    if (n > 1 && it != out.end()) it->second = decodeAttributeValue(last[name]);
  }
  return out;
}

// Returns a copy, since the node's text belongs to the parse tree and disappears with it. Just the
// first child is read, which suffices for a script because the parser keeps its content as text,
// not elements.
std::string firstChildText(const GumboElement& el) {
  if (el.children.length == 0) return "";
  const auto* child = static_cast<const GumboNode*>(el.children.data[0]);
  switch (child->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_WHITESPACE:
      return child->v.text.text ? child->v.text.text : "";
    default:
      return "";
  }
}

core::Result<PageTags> parseTags(std::string_view page, bool scripts, bool links) {
  // The parser has no limits of its own and is quadratic on hostile markup.
  if (core::Error e = CheckMarkupCost(page)) return core::Error::Wrapf(e, "{}failed to parse doc string", kPrefix);
  // Declared before the parse and released at return, so everything kept in `tags` has to be
  // copied out of the tree. gumbo_destroy_output must not be called as well.
  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::Alloc;
  options.deallocator = &GumboArena::Free;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not used
  GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
  if (!output || !output->root)
    return core::Error::Format("{}failed to parse doc string: {}", kPrefix, "no document");
  PageTags tags;
  // Depth-first, an element before its descendants, children in order.
  std::vector<const GumboNode*> stack{output->document};
  // The explicit stack keeps deeply nested pages from using up the call stack, as a recursive walk
  // could.
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      children = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      if (scripts && el.tag == GUMBO_TAG_SCRIPT) {
        ScriptTag t{attributesOf(el), firstChildText(el)};
        // The stored text differs from the page here: later decoding sees a bare comma where
        // ",BootloaderConfig" stood.
        replaceAll(t.Content, ",BootloaderConfig", ",");
        tags.Scripts.push_back(std::move(t));
      } else if (links && el.tag == GUMBO_TAG_LINK) {
        tags.Links.push_back(LinkTag{attributesOf(el)});
      }
      children = &el.children;
    }
    // Text and comment nodes have no children to visit.
    if (!children) continue;
    // Pushed from last to first, so the first child is popped next. Document order matters because
    // ParsePage handles scripts in the order collected.
    for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  // The arena frees the tree.
  return tags;
}

// ---- JSON helpers ----

template <typename T>
core::Result<T> decode(std::string_view text) {
  return core::FromJson<T>(text);
}

// The elements of a JSON array as raw views.
core::Result<std::vector<std::string_view>> rawArray(std::string_view text) {
  // The views point into `text`, not into `arr`, so they remain valid after return for as long as
  // the caller keeps `text` alive.
  auto arr = decode<std::vector<types::RawView>>(text);
  if (!arr.ok()) return arr.error();
  std::vector<std::string_view> out;
  out.reserve(arr->size());
  for (const auto& v : *arr) out.push_back(v.text);
  return out;
}

// The raw value of member `key` of a JSON object; empty when the text is
// not an object or lacks the member.
std::string_view rawMember(std::string_view object, std::string_view key) {
  // For {"a":[1]} and key a the result is the view [1]. The whole object is read even after a
  // match, so the last of repeated members wins.
  core::JsonReader r(object);
  if (r.Peek() != core::JsonKind::kObject || r.BeginObject()) return {};
  std::string name;
  std::string_view found;
  for (;;) {
    auto more = r.NextMember(name);
    if (!more.ok() || !*more) break;
    auto raw = r.ReadRaw();
    // An unreadable value discards a match found earlier, while a failure to read the next member
    // name ends the loop and keeps it.
    if (!raw.ok()) return {};
    if (name == key) found = *raw;
  }
  return found;
}

// The LightSpeed envelope with its step kept as a view.
struct LightSpeedDataView {
  // `step` refers to the text that was decoded, which has to outlive this struct.
  std::string name;
  types::RawView step;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("name", &LightSpeedDataView::name),
                           core::JsonField("step", &LightSpeedDataView::step));
  }
};

// Encodes script text before it is logged, so quotes, line breaks and control characters cannot
// upset the log line.
std::string base64Of(std::string_view s) { return core::Base64Encode(s); }

}  // namespace

// Collects both kinds of tag in one parse; calling findScriptTags and findLinkTags would run the
// parser twice.
core::Result<PageTags> findPageTags(std::string_view page) { return parseTags(page, true, true); }

// Parse errors are swallowed: a page refused for its markup cost looks the same as one without
// scripts. Callers that need the difference use findPageTags.
std::vector<ScriptTag> findScriptTags(std::string_view page) {
  auto t = parseTags(page, true, false);
  return t.ok() ? std::move(t->Scripts) : std::vector<ScriptTag>{};
}

// As with findScriptTags, an empty list may also mean that the page could not be parsed.
std::vector<LinkTag> findLinkTags(std::string_view page) {
  auto t = parseTags(page, false, true);
  return t.ok() ? std::move(t->Links) : std::vector<LinkTag>{};
}

// The first character is skipped without being looked at, and the rest is a comma-separated list
// of 32-bit integers. ":1001,0,+7" gives 1001 and 7.
core::Result<std::vector<int64_t>> parseCSRBit(std::string_view text) {
  std::vector<int64_t> out;
  // Empty text is an empty list, but a lone first character is an error, because the piece after
  // it has no digits. The same holds for two commas in a row.
  if (text.empty()) return out;
  std::string_view rest = text.substr(1);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::string_view digits = piece;
    // from_chars does not accept a plus sign, so one is removed here; "+-5" would then pass as -5
    // and is rejected by the last part of the check below.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
        (piece.size() > 1 && piece[0] == '+' && piece[1] == '-')) {
      return core::Error::WithCause(
          fmt::format("{}failed to parse csrbit: invalid 32-bit integer \"{}\"", kPrefix, piece),
          core::Error::Format("invalid 32-bit integer \"{}\"", piece));
    }
    // Zeros are dropped after they have been checked, so they take no place in the bitmap list.
    if (v != 0) out.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Turns a preloader id into the query name that handleLightSpeedQLRequest compares:
// "adp_FooQueryRelayPreloader_12" becomes "FooQuery". "adp_" is removed wherever it occurs, and an
// id without the marker is otherwise kept whole.
std::string parseGraphMethodName(std::string_view preload_id) {
  std::string s(preload_id);
  replaceAll(s, "adp_", "");
  size_t i = s.find("RelayPreloader_");
  if (i != std::string::npos) s.resize(i);
  return s;
}

// The pointers are stored as given and must outlive the parser. Each may be null: the methods
// check before use and then skip the step or, where a request is needed, return an error.
ModuleParser::ModuleParser(const Client* owner, Configs* configs, HTTPClient* http, table::LSTable* ls_table)
    : log_(owner ? owner->GetLogger() : core::DefaultLogger()),
      owner_(owner),
      configs_(configs),
      http_(http),
      ls_table_(ls_table) {}

// The page is fetched here and parsed by ParsePage, which can also be called directly with a page
// already at hand.
core::Error ModuleParser::Load(const core::Context& ctx, const std::string& page_url) {
  if (!http_) return core::Error::Format("{}no HTTP client to load the page with", kPrefix);
  RequestResult r = http_->fetchPageData(ctx, page_url);
  if (r.err) return r.err;
  return ParsePage(ctx, page_url, r.body);
}

core::Error ModuleParser::ParsePage(const core::Context& ctx, const std::string& page_url, std::string_view page) {
  types::Platform platform = owner_ ? owner_->GetPlatform() : types::Platform(types::Platform::Unset);
  // Checked on the raw text before the configs are touched, so a page for user id 0 leaves them as
  // they were. Any URL containing "login" is exempt.
  if (platform.IsMessenger() && page_url.find("login") == std::string::npos &&
      page.find(kUserIDZero) != std::string_view::npos) {
    return ErrUserIDIsZero();
  }
  // Has to come before the script loop, whose handlers add to the same configs.
  if (configs_) configs_->BeginPageLoad();

  auto tags = findPageTags(page);
  if (!tags.ok()) return tags.error();

  for (const ScriptTag& tag : tags->Scripts) {
    auto id = tag.Attributes.find("id");
    // These two tags hold plain data objects, not module lists, so they bypass the BBox decoding
    // below.
    if (id != tag.Attributes.end() && (id->second == "envjson" || id->second == "__eqmc")) {
      if (core::Error e = HandleRawJSON(tag.Content, id->second)) return core::Error::Wrap(e, "failed to handle raw JSON");
      continue;
    }
    if (tag.Content.empty()) continue;
    auto bbox = decode<types::BBox>(tag.Content);
    if (!bbox.ok()) {
      // A script that is not JSON may still be a requireLazy call with JSON inside. Other scripts
      // are logged and skipped, since a page also carries ordinary code, whereas errors from
      // recognised modules end the parse.
      if (startsWith(tag.Content, "requireLazy")) {
        if (core::Error e = requireLazyModule(tag.Content)) return e;
        continue;
      }
      // The level is tested first to avoid encoding a large script for a message that would be
      // dropped.
      if (log_.Enabled(core::LogLevel::kTrace))
        log_.Trace().Str("script_tag_content", base64Of(tag.Content)).Msg("Errored script tag data");
      log_.Warn().Err(bbox.error()).Msg("Failed to parse script tag into bbox");
      continue;
    }
    for (const types::ModuleEntry& entry : bbox->Require) {
      if (core::Error e = handleModule(entry)) return e;
    }
  }
  // Runs after every script was handled, since any of them could have supplied the version.
  return versionFallback(ctx, *tags);
}

core::Error ModuleParser::versionFallback(const core::Context& ctx, const PageTags& tags) {
  if (!configs_ || !owner_) return core::Error();
  {
    // The block ends the shared lock before the crawl starts. crawlJavascriptFile takes the same
    // mutex exclusively, so holding it here would deadlock.
    std::shared_lock lk(configs_->mu);
    if (configs_->VersionID != 0) return core::Error();
  }
  if (!owner_->IsAuthenticated() || !owner_->GetPlatform().IsMessenger()) return core::Error();
  log_.Warn().Msg("Version ID not found in index page");
  auto crawl = [&](const std::string& url) -> core::Result<bool> {
    auto found = crawlJavascriptFile(ctx, url);
    if (!found.ok())
      return core::Error::WithCause(fmt::format("{}failed to crawl js file {} ({})", kPrefix, url, found.error().Text()),
                                    found.error());
    return *found;
  };
  // Files are fetched one at a time and the first that holds a version ends the search, so the
  // order of the URLs decides how many requests are made. A failed fetch ends it too, with an
  // error.
  for (const std::string& url : VersionCrawlURLs(tags)) {
    auto found = crawl(url);
    if (!found.ok()) return found.error();
    if (*found) return core::Error();
  }
  return ErrVersionIDNotFound();
}

// Preloaded scripts from link tags come first, then script tags with an absolute https source. A
// URL found in both places is listed twice.
std::vector<std::string> VersionCrawlURLs(const PageTags& tags) {
  std::vector<std::string> urls;
  for (const LinkTag& link : tags.Links) {
    auto as = link.Attributes.find("as");
    auto href = link.Attributes.find("href");
    // Links to styles, fonts and the like are left out, as are entries without a usable address.
    if (as == link.Attributes.end() || as->second != "script" || href == link.Attributes.end() || href->second.empty())
      continue;
    urls.push_back(href->second);
  }
  for (const ScriptTag& tag : tags.Scripts) {
    auto src = tag.Attributes.find("src");
    if (src == tag.Attributes.end() || !startsWith(src->second, "https://")) continue;
    urls.push_back(src->second);
  }
  return urls;
}

// There are three outcomes: a number, an empty optional when the script has no such definition,
// and an error when the digits do not fit 64 bits. In
// __d("LSVersion",[],(function(a,b){e.exports="123"}) the match gives 123.
core::Result<std::optional<int64_t>> FindLSVersion(std::string_view script) {
  // Static, so the pattern is compiled once; a const RE2 can be used from several threads.
  static const RE2 kLSVersion(R"re(__d\("LSVersion"[^)]+\)\{\w\.exports="(\d+)"\})re");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(script.data(), script.size()), kLSVersion, &digits))
    return std::optional<int64_t>();
  int64_t version = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // The pattern admits nothing but digits, so the failure left here is a number above
  // 9223372036854775807.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    // The digits are outside input of any length: quote only their start.
    constexpr size_t kQuoted = 32;
    std::string_view shown(digits.data(), std::min<size_t>(digits.size(), kQuoted));
    return core::Error::Format("invalid LSVersion \"{}{}\": out of range", shown,
                               digits.size() > kQuoted ? "..." : "");
  }
  return std::optional<int64_t>(version);
}

// Each branch decodes completely before it takes the lock, so malformed data leaves the configs
// unchanged. An id other than these two is accepted and ignored.
core::Error ModuleParser::HandleRawJSON(std::string_view data, std::string_view id) {
  if (id == "__eqmc") {
    auto eqmc = decode<types::Eqmc>(data);
    if (!eqmc.ok()) return core::Error::Wrap(eqmc.error(), "failed to parse data from types.Eqmc");
    auto ajax = eqmc->ParseAjaxURLData();
    if (!ajax.ok()) return core::Error::Wrap(ajax.error(), "failed to parse ajax url data from types.Eqmc");
    if (configs_) {
      std::unique_lock lk(configs_->mu);
      configs_->Jazoest = ajax->Jazoest;
      configs_->CometReq = ajax->CometReq;
    }
  } else if (id == "envjson") {
    auto env = decode<types::EnvJSON>(data);
    if (!env.ok()) return core::Error::Wrap(env.error(), "failed to parse data from types.EnvJSON");
    if (configs_) {
      std::unique_lock lk(configs_->mu);
      configs_->RoutingNamespace = env->RoutingNamespace;
    }
  }
  return core::Error();
}

core::Error ModuleParser::handleModule(const types::ModuleEntry& entry) {
  // Comes before the name is looked at, so a short entry fails the page even if its module would
  // have been ignored.
  if (entry.Data.size() < 3) return core::Error::Format("module {} has less than 3 data elements", entry.Name);
  if (entry.Name == "Bootloader") {
    // Data elements are raw JSON, so the comparison includes the quotation marks.
    if (entry.Data[0] != R"("handlePayload")") return core::Error::Format("unexpected Bootloader command {}", entry.Data[0]);
    types::BootloaderConfig config;
    if (configs_) {
      // The config is copied and the lock released before the payload is handled, because
      // appendCSR locks the same mutex exclusively on the way.
      std::shared_lock lk(configs_->mu);
      config = configs_->BrowserConfigTable.BootloaderConfig;
    }
    if (core::Error e = HandleBootloaderPayload(entry.Data[2], config))
      return core::Error::Wrap(e, "failed to handle bootloader payload");
  } else if (entry.Name == "ScheduledServerJS" || entry.Name == "ScheduledServerJSWithCSS") {
    if (entry.Data[0] != R"("handle")") return core::Error::Format("unexpected SSJS command {}", entry.Data[0]);
    // The third element is itself an array, and SSJSHandle receives its items one by one as raw
    // JSON.
    auto list = rawArray(entry.Data[2]);
    if (!list.ok()) return core::Error::Wrap(list.error(), "failed to unmarshal ssjs list");
    for (std::string_view item : *list) {
      if (core::Error e = SSJSHandle(item)) return core::Error::Wrap(e, "failed to handle serverjs module");
    }
  }
  return core::Error();
}

core::Error ModuleParser::requireLazyModule(std::string_view content) {
  constexpr size_t kCallPrefix = 12;  // "requireLazy("
  // From requireLazy(["ServerJS","__bigPipe"],function this cuts ["ServerJS","__bigPipe" and the
  // next line restores the bracket. The caller has checked just the word requireLazy, hence the
  // guard against shorter text.
  std::string names_text(before(content.substr(std::min(content.size(), kCallPrefix)), "],"));
  names_text += "]";
  auto names = decode<std::vector<std::string>>(names_text);
  if (!names.ok()) return prefixed("failed to get module names from requireLazy module", names.error());

  // Runs SSJSHandle on Data[2] of every define entry; entries with fewer
  // elements carry no configuration and are skipped.
  auto handleDefines = [&](const types::BBox& bbox, std::string_view failure) -> core::Error {
    // Just the define entries are used; require entries of such a script are not run.
    for (const types::ModuleEntry& def : bbox.Define) {
      if (def.Data.size() < 3) continue;
      if (core::Error e = SSJSHandle(def.Data[2])) return prefixed(failure, e);
    }
    return core::Error();
  };
  constexpr std::string_view kHandle = ".handle({";
  constexpr std::string_view kNextCall = ");requireLazy";

  for (const std::string& name : *names) {
    if (name == "ServerJS") {
      std::string_view piece;
      if (!splitPiece(content, kHandle, 1, piece)) {
        log_.Debug().Msg("requireLazy ServerJS without a handle call");
        continue;
      }
      // The separator consumed the opening brace, so it is put back. From
      // .handle({"k":[]});requireLazy( the piece is cut to "k":[]} and becomes {"k":[]}.
      std::string text = "{" + std::string(before(piece, kNextCall));
      auto bbox = decode<types::BBox>(text);
      if (!bbox.ok()) return prefixed("failed to unmarshal handleData[0] into struct *ModuleData", bbox.error());
      if (core::Error e = handleDefines(*bbox, "failed to handle serverjs module")) return e;
    } else if (name == "__bigPipe") {
      if (content.size() < kBigPipeMinContent) continue;
      std::string_view piece;
      if (!splitPiece(content, "bigPipe.onPageletArrive(", 1, piece)) {
        log_.Debug().Msg("requireLazy __bigPipe without a pagelet");
        continue;
      }
      piece = before(piece, kNextCall);
      // The last six characters belong to the surrounding call, not to the object. A shorter piece
      // becomes empty and fails to decode below.
      piece = piece.substr(0, piece.size() >= 6 ? piece.size() - 6 : 0);
      // The decoded entries are views into this text: keep it alive.
      const std::string json = methods::PreprocessJSObject(piece);
      auto pipe = decode<types::BigPipe>(json);
      if (!pipe.ok()) return prefixed("failed to unmarshal BigPipe data", pipe.error());
      if (!pipe->JSMods) continue;
      if (core::Error e = handleDefines(*pipe->JSMods, "failed to handle serverjs module")) return e;
    } else if (name == "HasteSupportData") {
      std::string_view piece;
      // Piece 2 is the text after the second handle call; the first one is read by the ServerJS
      // branch. A script with a single call is skipped.
      if (!splitPiece(content, kHandle, 2, piece)) continue;
      std::string text = "{" + std::string(before(piece, kNextCall));
      // Five trailing characters of the surrounding code are cut, counted after the brace was put
      // back.
      text.resize(text.size() >= 5 ? text.size() - 5 : 0);
      auto bbox = decode<types::BBox>(text);
      if (!bbox.ok()) return prefixed("failed to unmarshal handleData[0] into struct *ModuleData", bbox.error());
      if (core::Error e = handleDefines(*bbox, "failed to handle hastesupportdata module")) return e;
    }
  }
  return core::Error();
}

// Accepts two shapes: an array is a list of config entries, anything else must be an object that
// wraps a BBox. Handling stops at the first error, and what earlier entries stored remains.
core::Error ModuleParser::SSJSHandle(std::string_view data) {
  if (startsWith(data, "[")) {
    auto entries = decode<std::vector<types::ModuleEntry>>(data);
    if (!entries.ok()) {
      // An array whose first element is a string is not a list of entries, so its failure to
      // decode is ignored. Other malformed arrays are errors.
      if (data.size() > 1 && data[1] == '"') return core::Error();
      return core::Error::Wrap(entries.error(), "failed to unmarshal ssjs data into default_define module entries");
    }
    for (const types::ModuleEntry& entry : *entries) {
      if (core::Error e = handleConfigData(entry)) return core::Error::Wrap(e, "error handling ssjs default define");
    }
    return core::Error();
  }
  auto container = decode<types::BBoxContainer>(data);
  if (!container.ok()) {
    if (log_.Enabled(core::LogLevel::kTrace)) log_.Trace().Str("ssjs_content", base64Of(data)).Msg("Errored ssjs data");
    return core::Error::Wrap(container.error(), "failed to unmarshal ssjs data into bbox container");
  }
  if (!container->BBox) return core::Error();
  // Require entries run before define entries, so an error in the former keeps the latter from
  // being stored.
  for (const types::ModuleEntry& entry : container->BBox->Require) {
    if (core::Error e = handleRequire(entry)) return core::Error::Wrap(e, "error handling ssjs require");
  }
  for (const types::ModuleEntry& entry : container->BBox->Define) {
    if (core::Error e = handleConfigData(entry)) return core::Error::Wrap(e, "error handling ssjs define");
  }
  return core::Error();
}

// Takes the lock itself; handleConfigData therefore calls it before locking.
void ModuleParser::appendDyn(int64_t id) {
  if (!configs_) return;
  std::unique_lock lk(configs_->mu);
  configs_->Bitmap.BMap.push_back(id);
}

// Adds all values under one lock, and returns without locking when there are none.
void ModuleParser::appendCSR(const std::vector<int64_t>& values) {
  if (!configs_ || values.empty()) return;
  std::unique_lock lk(configs_->mu);
  auto& bmap = configs_->CSRBitmap.BMap;
  bmap.insert(bmap.end(), values.begin(), values.end());
}

core::Error ModuleParser::handleConfigData(const types::ModuleEntry& entry) {
  // Element 1 is the config and element 2 its numeric id, so shorter entries have nothing to
  // store.
  if (entry.Data.size() < 3) return core::Error();
  auto id = decode<int64_t>(entry.Data[2]);
  if (!id.ok())
    return core::Error::Wrap(id.error(), fmt::format("failed to parse config id from config data {}", entry.Name));
  // An id of zero or below is not an error, but neither the id nor the config is kept.
  if (*id <= 0) return core::Error();
  // Must finish before the lock below is taken, as both use the same mutex. The id is thus
  // recorded even when the config then fails to parse.
  appendDyn(*id);
  if (!configs_) return core::Error();
  std::unique_lock lk(configs_->mu);
  auto stored = configs_->BrowserConfigTable.SetModule(entry.Name, entry.Data[1]);
  if (!stored.ok()) return core::Error::Wrap(stored.error(), fmt::format("failed to parse config data {}", entry.Name));
  return core::Error();
}

core::Error ModuleParser::handleRequire(const types::ModuleEntry& entry) {
  // The name can carry a suffix after '@'. Testing for the '@' keeps longer names that merely
  // begin the same way from matching.
  if (entry.Name == "CometPlatformRootClient" || startsWith(entry.Name, "CometPlatformRootClient@"))
    return handleCometPlatformRootClient(entry);
  if (entry.Name == "RelayPrefetchedStreamCache" && entry.Data.size() > 2)
    return handleRelayPrefetchedStreamCache(entry.Data[2]);
  return core::Error();
}

core::Error ModuleParser::handleCometPlatformRootClient(const types::ModuleEntry& entry) {
  if (entry.Data.size() < 3) {
    log_.Trace().Int("data_length", static_cast<int64_t>(entry.Data.size())).Msg("Unsupported comet data");
    return core::Error();
  }
  auto comet_type = decode<std::string>(entry.Data[0]);
  if (!comet_type.ok())
    return core::Error::Wrap(comet_type.error(), "failed to parse comet type from CometPlatformRootClient");
  // Both call forms lead to a list of preloaders, found in different places: "init" has it as the
  // fifth element of the inner array, "initialize" as a member of the first element.
  std::string_view preloaders;
  if (*comet_type == "init") {
    auto inner = rawArray(entry.Data[2]);
    if (!inner.ok()) return core::Error::Wrap(inner.error(), "failed to parse inner array from CometPlatformRootClient");
    if (inner->size() < 5) return core::Error::New("inner array from CometPlatformRootClient init has less than 5 elements");
    preloaders = (*inner)[4];
  } else if (*comet_type == "initialize") {
    auto inner = rawArray(entry.Data[2]);
    if (inner.ok() && !inner->empty()) preloaders = rawMember((*inner)[0], "expectedPreloaders");
    // Also covers a failed array decode and a missing member, as both leave the view empty. This
    // form is traced and ignored, while a malformed "init" is an error.
    if (!startsWith(preloaders, "[")) {
      log_.Trace()
          .Str("comet_type", *comet_type)
          .RawJSON("comet_data", entry.Data[2])
          .Msg("Unsupported comet data: expectedPreloaders not found in CometPlatformRootClient initialize");
      return core::Error();
    }
  } else {
    log_.Trace().Str("comet_type", *comet_type).RawJSON("comet_data", entry.Data[2]).Msg("Unsupported comet data");
    return core::Error();
  }
  auto list = decode<std::vector<types::GraphQLPreloader>>(preloaders);
  if (!list.ok())
    return core::Error::Wrap(list.error(), "failed to parse graphql preload requests from CometPlatformRootClient");
  // Points into `list`, which therefore has to stay alive until the variables are decoded. The
  // first match is used.
  const types::GraphQLPreloader* ls = nullptr;
  for (const auto& p : *list) {
    if (startsWith(p.PreloaderID, kLSPreloaderPrefix)) {
      ls = &p;
      break;
    }
  }
  if (!ls) return core::Error();
  // Missing variables are decoded as null, since empty text is not valid JSON.
  auto vars = decode<graphql::Variables>(ls->Variables.text.empty() ? std::string_view("null") : ls->Variables.text);
  if (!vars.ok()) return core::Error::Wrap(vars.error(), "failed to parse graphql lightspeed preload request variables");
  // RequestPayload is a string that itself contains JSON, which is why a second decode is needed
  // to reach the version.
  auto payload = decode<graphql::LSPlatformGraphQLLightspeedVariables>(vars->RequestPayload);
  if (!payload.ok())
    return core::Error::Wrap(payload.error(), "failed to parse graphql lightspeed preload request payload");
  if (configs_) {
    std::unique_lock lk(configs_->mu);
    // A non-zero value here makes versionFallback return without fetching any script.
    configs_->VersionID = payload->Version;
  }
  log_.Debug().Int("ls_version", payload->Version).Msg("Found LSVersion in SSJS");
  return core::Error();
}

core::Error ModuleParser::handleRelayPrefetchedStreamCache(std::string_view data) {
  auto arr = rawArray(data);
  if (!arr.ok()) return core::Error::Wrap(arr.error(), "failed to unmarshal RelayPrefetchedStreamCache array");
  // Element 0 is the preload id, which names the query, and element 1 the container with its
  // result.
  if (arr->size() < 2) return core::Error::New("RelayPrefetchedStreamCache array has less than 2 elements");
  auto preload_id = decode<std::string>((*arr)[0]);
  if (!preload_id.ok())
    return core::Error::Wrap(preload_id.error(), "failed to unmarshal PreloadID for RelayPrefetchedStreamCache");
  auto container = decode<types::RPSCBBoxContainer>((*arr)[1]);
  if (!container.ok())
    return core::Error::Wrap(container.error(), "failed to unmarshal BBox for RelayPrefetchedStreamCache");
  if (!container->BBox) {
    log_.Debug().Str("preload_id", *preload_id).Msg("RelayPrefetchedStreamCache without __bbox");
    return core::Error();
  }
  // The temporary method name lives until the call returns, which is long enough for the view
  // passed on.
  return handleLightSpeedQLRequest(container->BBox->Result.text, parseGraphMethodName(*preload_id));
}

core::Error ModuleParser::handleLightSpeedQLRequest(std::string_view result, std::string_view method) {
  if (!ls_table_) return core::Error();
  // The two queries keep the same kind of request in different places of the answer, so this flag
  // selects both the field read below and the label in errors. Other queries are ignored.
  const bool facebook = method == graphql::kLSRequestQuery;
  if (!facebook && method != graphql::kLSRequestForIGDQuery) return core::Error();
  auto resp = decode<graphql::LSPlatformGraphQLLightspeedRequestQuery>(result.empty() ? std::string_view("null") : result);
  if (!resp.ok())
    return core::Error::Wrapf(resp.error(), "{}failed to parse LightSpeedQLRequest data from html ({})", kPrefix,
                              facebook ? "FACEBOOK" : "INSTAGRAM");
  // Points into `resp`, so the payload and its views below depend on `resp` staying in scope.
  const graphql::LightspeedWebRequest* web = nullptr;
  if (resp->Data) {
    if (facebook && resp->Data->Viewer && resp->Data->Viewer->WebRequest) web = &*resp->Data->Viewer->WebRequest;
    if (!facebook && resp->Data->WebRequestForIGD) web = &*resp->Data->WebRequestForIGD;
  }
  // An answer without a request or with an empty payload is accepted as having nothing to decode.
  if (!web || web->Payload.empty()) return core::Error();
  // The payload is JSON inside a string; its step is kept as raw text for the decoder to
  // interpret.
  auto data = decode<LightSpeedDataView>(web->Payload);
  if (!data.ok())
    return core::Error::Wrapf(data.error(), "{}failed to marshal lsPayloadStr into LightSpeedData", kPrefix);
  auto decoder = lightspeed::NewLightSpeedDecoder(lightspeed::ToDependencyMap(web->Dependencies), ls_table_);
  if (decoder && !data->step.text.empty()) decoder->Decode(data->step.text);
  return core::Error();
}

core::Error ModuleParser::HandleBootloaderPayload(std::string_view payload, const types::BootloaderConfig& config) {
  auto elements = decode<std::vector<types::BootloaderPayloadElement>>(payload);
  if (!elements.ok()) return elements.error();
  for (const auto& el : *elements) {
    if (!el.CsrUpgrade.empty()) {
      // Values are appended as each list is parsed, so a bad list later in the payload leaves the
      // earlier ones in the configs.
      auto bits = parseCSRBit(el.CsrUpgrade);
      if (!bits.ok()) return bits.error();
      appendCSR(*bits);
    }
    for (const auto& [name, rsrc] : el.RsrcMap) {
      // With phdOn set, C must be exactly 2; otherwise any non-zero C counts. A resource with C =
      // 1 therefore contributes when phdOn is off and is skipped when it is on.
      bool qualifies = config.phdOn ? rsrc.C == 2 : rsrc.C != 0;
      if (!qualifies) continue;
      // An empty P gives an empty list and adds nothing.
      auto bits = parseCSRBit(rsrc.P);
      if (!bits.ok()) return bits.error();
      appendCSR(*bits);
    }
  }
  return core::Error();
}

// Returns true after storing a version and false when the file has none, which tells
// versionFallback to go on to the next URL. Errors are kept apart from false because they end the
// search.
core::Result<bool> ModuleParser::crawlJavascriptFile(const core::Context& ctx, const std::string& url) {
  if (!http_) return core::Error::New("no HTTP client");
  RequestResult r = http_->MakeRequest(ctx, url, "GET", types::Headers(), "", "");
  if (r.err) return r.err;
  auto found = FindLSVersion(r.body);
  if (!found.ok()) return found.error();
  if (!*found) return false;
  const int64_t version = **found;
  log_.Info().Int("ls_version", version).Msg("Found LSVersion in JS file");
  if (configs_) {
    // The lock is taken after the request and the search are done, so other users of the configs
    // do not wait on the network.
    std::unique_lock lk(configs_->mu);
    configs_->VersionID = version;
  }
  return true;
}

}  // namespace corvane::httpclient
