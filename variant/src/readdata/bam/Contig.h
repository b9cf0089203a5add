// The element of every contig list: the reference's, the merged header's and
// the driver's.
#pragma once

#include <cstdint>
#include <cstring>

struct Contig {
  const char* name = nullptr;  // not owned: the list's producer keeps the text alive
  int32_t reserved = 0;        // always 0; compared together with the length
  uint32_t length = 0;

  // Names are compared by content: lists from different producers point at
  // different copies of the same text.
  bool operator==(const Contig& o) const;
};

inline bool Contig::operator==(const Contig& o) const {
  if (reserved != o.reserved || length != o.length) return false;
  if (name == o.name) return true;
  return name && o.name && std::strcmp(name, o.name) == 0;
}
