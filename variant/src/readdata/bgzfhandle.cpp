/*
 * Defines the BGZF and gzip stream handles layered over an underlying IOHandle. Each takes
 * ownership of the underlying handle and deletes it on destruction. Each is in write mode exactly
 * when its underlying handle is non-null and in write mode.
 */
#include "readdata/bgzfhandle.h"

#include <cerrno>
#include <cstring>

// Placeholder bodies: the stream is being filled in.
BGZFHandle::BGZFHandle(IOHandle* underlying, int level, BlockCodecKind codec)
    : IOHandle(underlying && underlying->writeMode()), underlying_(underlying), level_(level),
      codecKind_(codec), block_(new uint8_t[BGZF_MAX_BLOCK_SIZE]) {}
// Frees the block buffer of BGZF_MAX_BLOCK_SIZE bytes taken at construction, the cache buffer and
// the underlying handle, so whoever passed that handle in must not delete it.
BGZFHandle::~BGZFHandle() {
  delete[] block_;
  delete[] cache_;
  delete underlying_;
}
IOHandle* BGZFHandle::dup() { return nullptr; }
IOHandle* BGZFHandle::openSibling(const char*, const char*) { return nullptr; }
int BGZFHandle::close() { return -1; }
int BGZFHandle::setBufferSize(size_t) { return 0; }
int64_t BGZFHandle::read(void*, size_t) { return -1; }
int64_t BGZFHandle::write(const void*, size_t) { return -1; }
int64_t BGZFHandle::seek(int64_t, int) { return -1; }
int64_t BGZFHandle::read_until(void*, size_t, int) { return -1; }
int BGZFHandle::flush() { return -1; }
int BGZFHandle::copyRange(IOHandle*, int64_t, int64_t, OffsetMap*) { return -1; }
int64_t BGZFHandle::size() { return -1; }
int64_t BGZFHandle::mtime() { return -1; }
int BGZFHandle::setAsync(thread_coop*, BlockCallback, void*, SizeHint) { return 0; }
int BGZFHandle::setAsync(thread_coop*, BlockCallback, void*, SizeHint, int32_t) { return 0; }
int64_t BGZFHandle::virtualOffset() { return 0; }
const char* BGZFHandle::errorText() const { return "usage error"; }
int BGZFHandle::sync() { return 0; }
int BGZFHandle::ensureRoom(size_t) { return 0; }
void BGZFHandle::setCache(bool) {}

// Uses a buffered base of kBufferSize bytes; a null underlying handle means read mode.
GzipHandle::GzipHandle(IOHandle* underlying, int level)
    : BufferIOHandle(underlying && underlying->writeMode(), kBufferSize), underlying_(underlying), level_(level) {}
// Owns the underlying handle in the same way as BGZFHandle.
GzipHandle::~GzipHandle() { delete underlying_; }
// dup and seek set error to EINVAL before reporting failure.
IOHandle* GzipHandle::dup() { error = EINVAL; return nullptr; }
IOHandle* GzipHandle::openSibling(const char*, const char*) { return nullptr; }
int GzipHandle::close() { return -1; }
int64_t GzipHandle::seek(int64_t, int) { error = EINVAL; return -1; }
int GzipHandle::flush() { return -1; }
int64_t GzipHandle::size() { return -1; }
int64_t GzipHandle::mtime() { return -1; }
int GzipHandle::fill() { return -1; }

int compressionLevelFromMode(const char* mode, int fallback) { return fallback; }
