// CRC-32 of gzip, BGZF and CRAM: the reflected polynomial 0xEDB88320 with
// inverted start and end values, the value zlib's crc32() computes.
//
// The implementation is chosen once per process: the environment variable
// crc32_impl set to "intel" selects the carry-less-multiplication folding
// (used when the processor has PCLMULQDQ, SSSE3 and SSE4.1 and the incoming
// CRC is 0); anything else selects zlib.  Both give identical values.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of `data` continued from `crc` (0 starts a new CRC).  len < 4 GiB.
uint32_t crc32Update(uint32_t crc, const void* data, size_t len);

// True when the accelerated implementation was chosen for this process
// (decided on the first call of crc32Update).
bool crc32Accelerated();

// Feeds data to crc32Update in 64-byte blocks.
struct Crc32Stream {
  uint8_t buffer[64];
  int32_t fill = 0;  // bytes pending in buffer, 0..64
  uint32_t crc = 0;  // CRC of everything already folded in

  void init();
  // Adds len bytes (below 2 GiB per call).
  void update(const void* data, size_t len);
  // Folds the pending bytes into crc, stores it in *out when out is not
  // null, and returns it.  The stream may continue afterwards.
  uint32_t final(uint32_t* out);
};
