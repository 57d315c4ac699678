/*
 * Stores header fields in one flat vector and finds them by linear scan. Every lookup and edit
 * compares names through HeaderNameEquals, so they agree on what counts as the same field, and the
 * fields that remain after an edit keep their relative order.
 */
#include "corvane/types/headers.h"

#include <algorithm>

namespace corvane::types {

namespace {
// Folds only A to Z, whatever the locale: 'A' is 65, and 65 + 32 is 97, 'a'.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  size_t keep = static_cast<size_t>(it - entries_.begin());
  // This has to be a copy: the loop moves entries out, the one at keep included, and later
  // comparisons still need the name. With fields A, B, a, setting "a" leaves A (new value), B; the
  // first spelling survives.
  const std::string n = entries_[keep].first;
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i != keep && HeaderNameEquals(entries_[i].first, n)) continue;
    out.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(out);
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (HeaderNameEquals(e.first, name)) return e.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (HeaderNameEquals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
}

}  // namespace corvane::types
