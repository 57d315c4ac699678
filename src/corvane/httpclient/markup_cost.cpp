#include "corvane/httpclient/markup_cost.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane::httpclient {

namespace {

// What the model needs to know of a tag name.
enum TagFlag : uint32_t {
  kVoid = 1u << 0,        // never has content
  kRawText = 1u << 1,     // content is text up to its end tag
  kPlaintext = 1u << 2,   // the rest of the page is text
  kFormatting = 1u << 3,  // kept in the list of active formatting elements
  kSpecial = 1u << 4,     // stops generic end tags and the adoption agency
  kScope = 1u << 5,       // bounds "in scope" searches
  kButtonScope = 1u << 6,
  kListScope = 1u << 7,
  kForeign = 1u << 8,     // opens SVG or MathML content
  kScopedEnd = 1u << 9,   // its end tag closes it only when in scope
  kNoPopEnd = 1u << 10,   // its end tag never pops anything here
  kClosesP = 1u << 11,    // its start tag closes an open p in button scope
  kHidden = 1u << 12,     // merged into an element the parser already has
  kItemPass = 1u << 13,   // special, yet does not stop an li/dd/dt start tag's search
};

// Categories whose topmost position is tracked.
enum Category { kCatSpecial, kCatScope, kCatButton, kCatList, kCatItemStop, kCatFormatting, kCatForeign, kCatCount };

const std::unordered_map<std::string_view, uint32_t>& tagFlags() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, uint32_t>();
    auto add = [&](std::initializer_list<std::string_view> names, uint32_t flags) {
      for (std::string_view n : names) (*m)[n] |= flags;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
         "keygen", "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}, kRawText);
    add({"plaintext"}, kPlaintext);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
        kFormatting);
    add({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
         "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
         "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5",
         "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing",
         "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
         "plaintext", "pre", "script", "section", "select", "source", "style", "summary", "table", "tbody", "td",
         "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "mi", "mo",
         "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "dialog", "search"},
        kSpecial);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo", "mn", "ms",
         "mtext", "annotation-xml", "foreignobject", "desc", "title", "select"},
        kScope);
    add({"button"}, kButtonScope);
    add({"ol", "ul"}, kListScope);
    add({"svg", "math"}, kForeign);
    add({"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir", "div", "dl",
         "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu", "nav", "ol",
         "pre", "section", "summary", "ul", "p", "li", "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "applet",
         "marquee", "object", "table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup", "select",
         "search"},
        kScopedEnd);
    add({"body", "html", "head", "form", "br", "template"}, kNoPopEnd);
    add({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
         "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "section", "summary",
         "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "table", "hr", "xmp", "plaintext", "li",
         "dd", "dt", "search"},
        kClosesP);
    add({"html", "head", "body"}, kHidden);
    add({"address", "div", "p"}, kItemPass);
    return m;
  }();
  return *table;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct Tag {
  std::string name;
  size_t end = 0;  // just past '>'
  size_t attributes = 0;
  std::vector<std::string> attribute_names;  // lower-cased; only of html and body tags
  bool self_closing = false;
  bool complete = false;  // false when the page ends inside the tag
};

// Reads a tag from its name (at `i`) to its '>' by the tokenizer's rules for
// attributes, so a '>' inside a quoted value does not end it.
Tag readTag(std::string_view s, size_t i) {
  Tag t;
  const size_t n = s.size();
  while (i < n && !isSpace(s[i]) && s[i] != '/' && s[i] != '>') t.name.push_back(lower(s[i++]));
  const bool keep_names = t.name == "html" || t.name == "body";
  while (i < n) {
    char c = s[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') {
      t.end = i + 1;
      t.complete = true;
      return t;
    }
    if (c == '/') {
      t.self_closing = i + 1 < n && s[i + 1] == '>';
      ++i;
      continue;
    }
    // An attribute: its name (the first character may be '='), then an
    // optional value.
    ++t.attributes;
    const size_t name_start = i++;
    while (i < n && !isSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    if (keep_names) {
      std::string& name = t.attribute_names.emplace_back(s.substr(name_start, i - name_start));
      for (char& ch : name) ch = lower(ch);
    }
    while (i < n && isSpace(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && isSpace(s[i])) ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        const void* close = std::memchr(s.data() + i + 1, s[i], n - i - 1);
        if (!close) break;
        i = static_cast<size_t>(static_cast<const char*>(close) - s.data()) + 1;
      } else {
        while (i < n && !isSpace(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  t.end = n;
  return t;
}

// Where the raw text of element `name` that starts at `i` ends: the '<' of
// the first "</name" followed by a delimiter, or the end of the page. The
// parser never ends it later than this.
size_t rawTextEnd(std::string_view s, size_t i, std::string_view name) {
  const size_t n = s.size();
  while (i < n) {
    const void* lt = std::memchr(s.data() + i, '<', n - i);
    if (!lt) return n;
    size_t at = static_cast<size_t>(static_cast<const char*>(lt) - s.data());
    size_t j = at + 2;
    if (at + 1 < n && s[at + 1] == '/' && j + name.size() <= n) {
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) same = lower(s[j + k]) == name[k];
      size_t after = j + name.size();
      if (same && (after == n || isSpace(s[after]) || s[after] == '/' || s[after] == '>')) return at;
    }
    i = at + 1;
  }
  return n;
}

// Where a comment that starts at `i` (just past "<!--") ends: the earliest
// point the tokenizer could end it.
size_t commentEnd(std::string_view s, size_t i) {
  if (s.substr(i, 1) == ">") return i + 1;
  if (s.substr(i, 2) == "->") return i + 2;
  size_t a = s.find("-->", i);
  size_t b = s.find("--!>", i);
  if (a == std::string_view::npos && b == std::string_view::npos) return s.size();
  return a < b ? a + 3 : b + 4;
}

size_t past(std::string_view s, size_t i, char c) {
  size_t at = s.find(c, i);
  return at == std::string_view::npos ? s.size() : at + 1;
}

// The model of the open elements. It pops an element only where the parser
// surely would, so it never holds fewer than the parser does.
class Model {
 public:
  int64_t depth() const {
    // html, head/body and the formatting elements waiting to be reopened.
    return static_cast<int64_t>(stack_.size()) + pending_ + 3;
  }
  int64_t formattingActive() const { return static_cast<int64_t>(cats_[kCatFormatting].size()) + pending_; }
  // What a text byte costs: the parser looks for the last active formatting
  // element in its stack before each character.
  int64_t textCost() const {
    if (pending_ > 0) return depth();
    return cats_[kCatFormatting].empty() ? 0 : cats_[kCatFormatting].back() + 1;
  }
  bool inForeign() const { return !cats_[kCatForeign].empty(); }

  int64_t top(Category c) const { return cats_[c].empty() ? -1 : cats_[c].back(); }
  int64_t topmost(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() || it->second.empty() ? -1 : it->second.back();
  }
  bool topIs(std::string_view name) const { return !stack_.empty() && *stack_.back().name == name; }

  void push(const std::string& name, uint32_t flags) {
    int64_t pos = static_cast<int64_t>(stack_.size());
    auto it = names_.try_emplace(name).first;
    it->second.push_back(pos);
    stack_.push_back(Entry{&it->second, flags, &it->first});
    forEachCategory(flags, [&](Category c) { cats_[c].push_back(pos); });
  }

  // Pops the element at `pos` and everything above it; formatting elements
  // above it stay active and will be reopened.
  void popTo(int64_t pos) {
    while (static_cast<int64_t>(stack_.size()) > pos) {
      Entry& e = stack_.back();
      e.positions->pop_back();
      forEachCategory(e.flags, [&](Category c) { cats_[c].pop_back(); });
      if ((e.flags & kFormatting) && static_cast<int64_t>(stack_.size()) - 1 > pos) ++pending_;
      stack_.pop_back();
    }
  }
  void pop() { popTo(static_cast<int64_t>(stack_.size()) - 1); }
  void dropPending() {
    if (pending_ > 0) --pending_;
  }

 private:
  struct Entry {
    std::vector<int64_t>* positions;
    uint32_t flags;
    const std::string* name;  // a key of names_, which keeps its keys
  };

  template <typename F>
  static void forEachCategory(uint32_t flags, F f) {
    if (flags & kSpecial) f(kCatSpecial);
    if ((flags & kSpecial) && !(flags & kItemPass)) f(kCatItemStop);
    if (flags & kScope) f(kCatScope);
    if (flags & (kScope | kButtonScope)) f(kCatButton);
    if (flags & (kScope | kListScope)) f(kCatList);
    if (flags & kFormatting) f(kCatFormatting);
    if (flags & kForeign) f(kCatForeign);
  }

  std::unordered_map<std::string, std::vector<int64_t>> names_;
  std::vector<Entry> stack_;
  std::vector<int64_t> cats_[kCatCount];
  int64_t pending_ = 0;
};

}  // namespace

MarkupCost EstimateMarkupCost(std::string_view s, int64_t stop_after) {
  const auto& flags_of = tagFlags();
  auto flagsOf = [&](const std::string& name) -> uint32_t {
    auto it = flags_of.find(name);
    return it == flags_of.end() ? 0 : it->second;
  };
  MarkupCost cost;
  Model m;
  // Attribute names of the html and body elements. A repeated <html> or
  // <body> start tag merges its attributes into the element the parser
  // already has, looking each one up in the element's list: distinct names
  // repeated over many such tags make that quadratic.
  std::unordered_set<std::string> html_attributes, body_attributes;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && cost.work <= stop_after) {
    const void* lt = std::memchr(s.data() + i, '<', n - i);
    size_t at = lt ? static_cast<size_t>(static_cast<const char*>(lt) - s.data()) : n;
    cost.work += static_cast<int64_t>(at - i) * m.textCost();
    if (at >= n) break;
    char c = at + 1 < n ? s[at + 1] : '\0';
    if (c == '!') {
      i = s.substr(at, 4) == "<!--" ? commentEnd(s, at + 4) : past(s, at + 2, '>');
      continue;
    }
    if (c == '?') {
      i = past(s, at + 2, '>');
      continue;
    }
    if (c == '/') {
      char d = at + 2 < n ? s[at + 2] : '\0';
      if (!isAlpha(d)) {
        i = d == '>' ? at + 3 : past(s, at + 2, '>');
        continue;
      }
      Tag t = readTag(s, at + 2);
      i = t.end;
      if (!t.complete) break;
      cost.work += m.depth() + 1;
      uint32_t f = flagsOf(t.name);
      int64_t pos = m.topmost(t.name);
      if (f & kNoPopEnd) continue;
      if (f & kFormatting) {
        // The adoption agency: a few rounds over the stack and the list.
        cost.work += 8 * (m.depth() + m.formattingActive());
        if (pos < 0) {
          m.dropPending();
        } else if (m.top(kCatSpecial) <= pos) {
          m.popTo(pos);
        }
        continue;
      }
      if (pos < 0) continue;
      if (f & kScopedEnd) {
        Category bound = t.name == "p" ? kCatButton : t.name == "li" ? kCatList : kCatScope;
        if (m.top(bound) <= pos) m.popTo(pos);
      } else if (m.top(kCatSpecial) <= pos) {
        m.popTo(pos);
      }
      continue;
    }
    if (!isAlpha(c)) {
      cost.work += m.textCost();
      i = at + 1;
      continue;
    }
    Tag t = readTag(s, at + 1);
    i = t.end;
    if (!t.complete) break;
    uint32_t f = flagsOf(t.name);
    int64_t attrs = static_cast<int64_t>(t.attributes);
    cost.max_attributes = std::max(cost.max_attributes, t.attributes);
    // Scope checks walk the stack; duplicate attributes are found by
    // comparing each with those before it.
    cost.work += m.depth() + attrs * attrs / 2 + 1;
    if (f & kFormatting) cost.work += m.formattingActive() * (1 + attrs * attrs);  // same-element search
    if (f & kHidden) {
      if (t.name != "head") {
        auto& merged = t.name == "html" ? html_attributes : body_attributes;
        cost.work += static_cast<int64_t>(merged.size()) * static_cast<int64_t>(t.attribute_names.size());
        for (std::string& name : t.attribute_names) merged.insert(std::move(name));
      }
      continue;
    }
    if (f & kClosesP) {
      int64_t p = m.topmost("p");
      if (p >= 0 && m.top(kCatButton) < p) m.popTo(p);
    }
    if (t.name == "li" || t.name == "dd" || t.name == "dt") {
      int64_t item = t.name == "li" ? m.topmost("li") : std::max(m.topmost("dd"), m.topmost("dt"));
      // Special elements other than address, div and p stop the search.
      if (item >= 0 && m.top(kCatItemStop) <= item) m.popTo(item);
    } else if (t.name == "option" || t.name == "optgroup") {
      if (m.topIs("option")) m.pop();
      if (t.name == "optgroup" && m.topIs("optgroup")) m.pop();
    }
    bool foreign = m.inForeign();
    if (foreign ? t.self_closing : (f & kVoid) != 0) continue;
    if (!foreign && (f & kPlaintext)) break;
    if (!foreign && (f & kRawText)) {
      i = rawTextEnd(s, i, t.name);
      continue;
    }
    m.push(t.name, f);
    cost.max_depth = std::max(cost.max_depth, m.depth());
  }
  cost.max_depth = std::max(cost.max_depth, m.depth());
  return cost;
}

core::Error CheckMarkupCost(std::string_view page) {
  const int64_t limit = MarkupWorkLimit(page.size());
  MarkupCost cost = EstimateMarkupCost(page, limit);
  if (cost.work <= limit) return {};
  return core::Error::Format("markup too costly to parse (estimated work over {} for {} bytes; nesting {}, up to {} attributes in a tag)",
                             limit, page.size(), cost.max_depth, cost.max_attributes);
}

}  // namespace corvane::httpclient
