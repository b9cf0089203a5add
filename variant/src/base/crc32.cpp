/*
 * Computes the CRC through one of two functions picked on the first call and cached in an atomic
 * pointer. Crc32Stream gathers input into 64-byte blocks before handing it to crc32Update.
 */
#include "base/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using Crc32Fn = uint32_t (*)(uint32_t, const void*, size_t);

uint32_t zlibCrc32(uint32_t crc, const void* data, size_t len) {
  return uint32_t(::crc32_z(crc, static_cast<const Bytef*>(data), len));
}

// libdeflate folds with carry-less multiplication when the processor has
// it; it is used from a fresh CRC only, and only with the instructions
// present, so both paths give one value.
bool hasClmul() {
  unsigned a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  return (c & (1u << 1)) && (c & (1u << 9)) && (c & (1u << 19));
}

uint32_t acceleratedCrc32(uint32_t crc, const void* data, size_t len) {
  static const bool usable = hasClmul();
  // A nonzero incoming CRC always goes to zlib, so libdeflate only ever starts a fresh CRC.
  if (crc != 0 || !usable) return zlibCrc32(crc, data, len);
  return libdeflate_crc32(0, data, len);
}

std::atomic<Crc32Fn> chosen{nullptr};

// Concurrent first calls may each read the environment, but they store the same pointer.
Crc32Fn choose() {
  Crc32Fn fn = chosen.load(std::memory_order_acquire);
  if (fn) return fn;
  const char* env = std::getenv("crc32_impl");
  fn = (env && std::strcmp(env, "intel") == 0) ? acceleratedCrc32 : zlibCrc32;
  chosen.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t len) {
  return choose()(crc, data, len);
}

bool crc32Accelerated() { return choose() == acceleratedCrc32; }

void Crc32Stream::init() {
  fill = 0;
  crc = 0;
  std::memset(buffer, 0, sizeof buffer);
}

void Crc32Stream::update(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Example: fill 10 and len 200. The first 54 bytes complete and fold the buffer, leaving 146.
  // Then 128 are folded directly, and the last 18 are buffered with fill 18.
  if (size_t(fill) + len >= 64) {
    if (fill > 0) {
      size_t take = 64 - size_t(fill);
      std::memcpy(buffer + fill, p, take);
      crc = crc32Update(crc, buffer, 64);
      fill = 0;
      p += take;
      len -= take;
    }
    // Exactly 64 remaining bytes stay buffered until the next call.
    if (len > 64) {
      // Rounds down to a multiple of 64, so fewer than 64 bytes remain for the buffer.
      size_t whole = len & ~size_t(63);
      crc = crc32Update(crc, p, whole);
      p += whole;
      len -= whole;
    }
  }
  std::memcpy(buffer + fill, p, len);
  fill += int32_t(len);
}

// crc is kept rather than reset, so later updates continue from it.
uint32_t Crc32Stream::final(uint32_t* out) {
  if (fill > 0) {
    crc = crc32Update(crc, buffer, size_t(fill));
    fill = 0;
  }
  if (out) *out = crc;
  return crc;
}
