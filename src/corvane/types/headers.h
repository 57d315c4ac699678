// Headers: an ordered list of HTTP header fields with case-insensitive names.
//
// Request header sets keep the order in which they were built (the order is
// part of the browser fingerprint); response headers keep every repeated
// field (each Set-Cookie line stays separate).
//
// Thread-safety: a plain value; not for concurrent mutation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::types {

// ASCII case-insensitive equality of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a field (repeats allowed).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one with `value`, at the position
  // of the first one (or at the end).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace corvane::types
