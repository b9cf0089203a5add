// The element of every contig list: the reference's, the merged header's and
// the driver's.
#pragma once

#include <cstdint>

struct Contig {
  const char* name = nullptr;  // not owned: the list's producer keeps the text alive
  int32_t reserved = 0;        // always 0; compared together with the length
  uint32_t length = 0;

  bool operator==(const Contig& o) const;
};
