// Work estimate for parsing a page as HTML5, made before the parser runs.
//
// The HTML5 tree builder scans its stack of open elements and its list of
// active formatting elements for nearly every tag, compares the attributes
// of a tag pairwise, and merges the attributes of a repeated <html> or
// <body> tag into the element's list one lookup at a time; a page whose
// markup nests deeply, reopens formatting elements, repeats attributes or
// keeps adding new ones to <body> makes it quadratic (200 KB of "<div>"
// took ten seconds). The library offers no depth or work limit, so
// the page is first scanned once: a light model of the tree builder follows
// the open elements (never fewer than the parser would hold) and adds up
// the work each tag and text byte would cause. A page whose estimate passes
// MarkupWorkLimit of its length is refused.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace corvane::httpclient {

struct MarkupCost {
  int64_t work = 0;       // estimated steps of tree building
  int64_t max_depth = 0;  // deepest open-element stack seen (with formatting elements to reopen)
  size_t max_attributes = 0;
};

// Work allowed for a page of `size` bytes: a floor plus so much per byte,
// far above what real pages need (a few steps per byte).
inline constexpr int64_t kMarkupWorkFloor = 2'000'000;
inline constexpr int64_t kMarkupWorkPerByte = 64;
constexpr int64_t MarkupWorkLimit(size_t size) {
  return kMarkupWorkFloor + static_cast<int64_t>(size) * kMarkupWorkPerByte;
}

// Scans `page`; stops early (with the work so far) once the work passes
// `stop_after`.
MarkupCost EstimateMarkupCost(std::string_view page, int64_t stop_after = INT64_MAX);

// Nothing when the page may be parsed; otherwise an error naming the
// estimate and the limit.
core::Error CheckMarkupCost(std::string_view page);

}  // namespace corvane::httpclient
