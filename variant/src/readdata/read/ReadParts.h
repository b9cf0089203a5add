// How much of its record a read made by the read cache keeps.
//
// A 15 kb long read held whole is about 37 kB (packed bases, qualities,
// tags, and the bases decoded beside them), while an engine that only cuts
// alignments into pieces reads its name and CIGAR, under 1 kB.  Engines say
// what they look at (Algo::Engine::readParts); the walker's cache keeps the
// most any engine of the run needs.  Later parts include the earlier ones.
#pragma once

#include <cstdint>

enum class ReadParts : uint8_t {
  // Fixed fields, name and CIGAR: no bases, qualities or aux tags.
  kAlignment = 0,
  // And the bases, decoded when the read is made (the packed form goes).
  kBases = 1,
  // The whole record, bases decoded on first request.
  kWhole = 2,
};
