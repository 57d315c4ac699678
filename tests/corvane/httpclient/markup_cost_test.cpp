/*
 * Checks the estimate that decides whether a page's markup is too costly to parse. Two helpers
 * build big pages out of small repeated pieces; the hostile ones must exceed the limit for their
 * size and be refused, while ordinary pages and stored fixtures must stay within a small multiple
 * of their length. The last table pins the model behind the estimate through the greatest depth it
 * reports, because the cost depends on which elements are still open.
 */
#include "corvane/httpclient/markup_cost.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace corvane::httpclient {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Makes each piece differ by its index, as in <body a0><body a1>, so that no piece can pass as a
// repeat of an earlier one.
std::string Numbered(std::string_view before, std::string_view after, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(before) + std::to_string(i) + std::string(after);
  return out;
}

// Markup each of which took the HTML parser seconds for a few hundred KB.
TEST(MarkupCost, HostileMarkupIsRefused) {
  // Sixty attributes make it dear to compare two formatting elements. The case that uses them
  // opens 400 that differ in the last attribute, then 3000 equal to the first of those.
  std::string attrs;
  for (int i = 0; i < 60; ++i) attrs += " a" + std::to_string(i);
  struct Case {
    const char* name;
    std::string page;
  } cases[] = {
      {"nested divs", Repeat("<div>", 40000)},
      {"nested lists", Repeat("<ul><li>", 20000)},
      {"end tags that close nothing", Repeat("<div></x>", 20000)},
      {"p end tags re-made", Repeat("<p><div></p>", 20000)},
      {"adoption agency keeps blocks open", Repeat("<b><div></b>", 20000)},
      {"form end tag leaves its children open", Repeat("<form><div></form>", 20000)},
      {"formatting reopened after each block", Numbered("<div><b id=", "></div>x", 20000)},
      {"svg title is not raw text", "<svg><title>" + Repeat("<div>", 20000)},
      {"one tag, many attributes", "<div" + Numbered(" a", "", 40000) + ">"},
      {"same formatting element many times", Numbered("<b" + attrs + " z", ">", 400) + Repeat("<b" + attrs + " z0></b>", 3000)},
      {"text under a deep formatting element", Repeat("<div>", 2000) + "<b>" + std::string(300000, 'x')},
      {"comment closed at once", Repeat("<!--><div>", 20000)},
      {"body tags merging new attributes", "<body>" + Numbered("<body a", ">", 20000)},
      {"html tags merging new attributes", Numbered("<html a", " b>", 15000)},
  };
  for (const Case& c : cases) {
    MarkupCost cost = EstimateMarkupCost(c.page);
    EXPECT_GT(cost.work, MarkupWorkLimit(c.page.size())) << c.name;
    core::Error err = CheckMarkupCost(c.page);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find("markup too costly to parse"), std::string::npos) << err.Text();
  }
  // Estimating stops soon after the limit.
  std::string deep = Repeat("<div>", 100000);
  // The second argument sets the limit. Work may pass 1000 before the estimate stops, but has to
  // stay under 200000.
  EXPECT_LT(EstimateMarkupCost(deep, 1000).work, 200000);
}

TEST(MarkupCost, OrdinaryMarkupIsCheap) {
  // End tags of li, p and option are left out, and tag-like text sits in a comment, a script and a
  // textarea, where it must open nothing.
  const std::string snippet = R"(<div class="x1 x2" role="main"><ul><li>one<li>two</ul><p>para<p>another
<table><tr><td>a</td><td>b</td></tr></table><svg viewBox="0 0 1 1"><path d="M0"/><circle r="1"/></svg>
<a href="/t/1"><span><b>bold</b> and <i>it</i></span></a><img src="i.png"><br><input name=q>
<!-- a comment with <div><div> --><script>if (a<b) { x = "<div><div><div>"; }</script>
<textarea><div><div></textarea><style>p > a {}</style><select><option>1<option>2</select></div>
)";
  std::string page = "<!DOCTYPE html><html><head><meta charset=utf-8><title>x</title></head><body>" +
                     Repeat(snippet, 2000) + "</body></html>";
  MarkupCost cost = EstimateMarkupCost(page);
  EXPECT_LT(cost.work, 8 * static_cast<int64_t>(page.size()));
  // One element left open per copy would give a depth near 2000, so this low ceiling shows that
  // each copy closes what it opens.
  EXPECT_LT(cost.max_depth, 12);
  EXPECT_FALSE(CheckMarkupCost(page));
  // Repeated body tags whose attributes the element already has merge
  // nothing new.
  std::string bodies = Repeat("<body class=\"x\" data-y=1>", 20000);
  EXPECT_LT(EstimateMarkupCost(bodies).work, 16 * static_cast<int64_t>(bodies.size()));
  for (const char* name : {"pages/facebook_messages.html", "pages/messenger_messages.html"}) {
    std::string fixture = testing::ReadFixture(name);
    MarkupCost f = EstimateMarkupCost(fixture);
    EXPECT_LT(f.work, 4 * static_cast<int64_t>(fixture.size())) << name;
  }
}

TEST(MarkupCost, ModelFollowsTheOpenElements) {
  // depth is the greatest number open at once, not what is left at the end. Even an empty page
  // counts 3, so two nested divs give 5 although both are closed again.
  struct Case {
    std::string page;
    int64_t depth;  // with html, head and body
  } cases[] = {
      {"", 3},
      {"<div><div></div></div>", 5},
      {"<div><span></div>", 5},           // the end tag closes both
      {"<span><div></span>", 5},          // stopped by the div: both stay
      {"<table><div></table>", 5},        // out of scope
      {"<p>a<p>b<p>c", 4},                // each p closes the one before
      {"<ul><li>a<li>b<li>c</ul>", 5},
      {"<div><b></div>x", 5},             // b waits to be reopened
      {"<div><b></div>x</b>", 5},
      {"<svg><path/><path/></svg>", 4},   // self-closing in foreign content
      {"<div/><div/>", 5},                // but not in HTML
      {"<script><div><div></script><div>", 4},
      {"<img><br><hr><input>", 3},
      {"<div title='a>b'><div>", 5},      // '>' inside a quoted value
      {"<!-- <div> --><!--><div>", 4},
      {"<div", 3},                        // a tag cut off by the end of the page
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateMarkupCost(c.page).max_depth, c.depth) << c.page;
}

}  // namespace
}  // namespace corvane::httpclient
