/*
 * Joins strings, appends printf-formatted text to a std::string, and converts byte blocks to and
 * from base64 through OpenSSL BIO chains. Encoding pushes a base64 filter onto a memory sink,
 * writes the bytes, flushes and copies out what the sink holds; decoding pushes the filter onto a
 * read-only memory buffer and reads the decoded bytes into the caller's vector. Once pushed, each
 * chain is owned by a BioPtr, which frees both BIOs together.
 */
#include "base/stringcodec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {
// BIO_free_all walks the pushed chain, so freeing the filter also frees the memory BIO beneath it.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
}  // namespace

void appendFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // A null buffer makes vsnprintf only count; it consumes args, so the second call needs the copy
  // taken above.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A zero or negative count (empty output or a format error) leaves out unchanged.
  if (n > 0) {
    const size_t at = out.size();
    // One extra byte for the terminating zero vsnprintf writes; it is trimmed below. For "%d" with
    // 42: n is 2, out grows by 3, then shrinks to 2 more than before.
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(&out[at], size_t(n) + 1, format, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
}

std::string joinStrings(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

std::string base64Encode(const void* bytes, size_t length, bool noNewlines) {
  if (length == 0) return {};
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  // Not yet chained, so each BIO is freed on its own here.
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return {};
  }
  if (noNewlines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BioPtr chain(BIO_push(b64, mem));
  // BIO_write takes an int count: feed large blocks in pieces.
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    int n = int(std::min<size_t>(length, INT_MAX / 2));
    if (BIO_write(chain.get(), p, n) != n) return {};
    p += n;
    length -= size_t(n);
  }
  // The flush makes the filter emit the last partial group with its '=' fill.
  if (BIO_flush(chain.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(mem, &data);
  // data points into mem, which the chain still owns; it is copied before chain frees it on
  // return.
  return std::string(data, size_t(size));
}

int64_t base64Decode(const std::string& text, std::vector<uint8_t>& bytes) {
  // Four base64 characters give at most three bytes, so the text length is always enough room.
  bytes.resize(text.size());
  if (text.empty() || text.size() > size_t(INT_MAX)) return 0;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return -1;
  }
  if (text.find('\n') == std::string::npos) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BioPtr chain(BIO_push(b64, mem));
  int64_t total = 0;
  while (size_t(total) < bytes.size()) {
    int n = BIO_read(chain.get(), bytes.data() + total, int(bytes.size() - size_t(total)));
    if (n <= 0) break;
    total += n;
  }
  return total;
}
