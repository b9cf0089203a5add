/*
 * Reads remote objects over HTTP(S), or from S3 and OSS buckets with signed requests, as buffered
 * read-only streams. Opening sends a HEAD to learn the size and modification time. Each buffer
 * refill then asks for the aligned block holding the position with one Range GET. The reply is
 * checked to be exactly the bytes asked for. A handle and its duplicates share a SharedBlocks
 * cache: take() marks a block as in flight, put() publishes it or withdraws it, and readAhead()
 * queues later blocks for background fetcher threads once reads look sequential. Every request
 * goes through exchange(), which retries transient failures; failWith() turns the final failure
 * into an errno value.
 */
#include "readdata/s3file/HTTPFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/error.h"

// A function-local static, so every handle of every thread sends through the same client, built on
// first use.
HTTPClient& remoteFileClient() {
  static HTTPClient client;
  return client;
}

namespace {

// The URL without user information, for messages.
std::string shownUrl(const std::string& url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', from);
  size_t at = url.find('@', from);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

// Keys travel percent-encoded, as the stores canonicalise them for signing;
// '/' separates the key's parts and stays.
std::string encodeKeyPath(const std::string& path) {
  // Every byte outside letters, digits and "-_.~/" becomes %XX in upper-case hex, so "a b" becomes
  // "a%20b".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Tries the three HTTP date forms in turn and accepts one only when it uses up the whole text.
// timegm reads the result as UTC; -1 means no form matched.
int64_t parseHttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%Y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return -1;
}

// At most 18 digits, so the later std::stoll can never overflow.
bool isWholeNumber(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "bytes FIRST-LAST/TOTAL" of a 206 answer.
bool parseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  // For example "bytes 0-1048575/5000000" gives 0, 1048575 and 5000000, while a total of "*" gives
  // -1. The '/' must come after the '-'.
  if (value.compare(0, 6, "bytes ") != 0) return false;
  size_t dash = value.find('-', 6), slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  std::string a = value.substr(6, dash - 6), b = value.substr(dash + 1, slash - dash - 1), t = value.substr(slash + 1);
  if (!isWholeNumber(a) || !isWholeNumber(b) || (t != "*" && !isWholeNumber(t))) return false;
  first = std::stoll(a);
  last = std::stoll(b);
  total = t == "*" ? -1 : std::stoll(t);
  return true;
}

// A request that was never sent is described by the first line of the client's content, or by its
// reason when that line is empty. A sent one is described as "HTTP status 503 Service
// Unavailable".
std::string causeOf(const HTTPResponse& response, bool sent) {
  if (!sent) {
    std::string detail = response.content.substr(0, response.content.find('\n'));
    return detail.empty() ? response.reason : detail;
  }
  return "HTTP status " + std::to_string(response.status) + (response.reason.empty() ? "" : " " + response.reason);
}

// The one HTTPAuth shared by every unsigned handle.
HTTPAuth& plainAuth() {
  static HTTPAuth plain;
  return plain;
}

}  // namespace

// ---------------------------------------------------------------------------

HTTPFile::HTTPFile(const std::string& url, const char* mode, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), url_(shownUrl(url)), auth_(auth) {
  // A write mode only records EROFS; no request is sent, and callers check error.
  if (mode && mode[0] == 'w') error = EROFS;
}

// Stops before any request when the delegated constructor has already set an error.
HTTPFile::HTTPFile(const std::string& url, const char* mode) : HTTPFile(url, mode, &plainAuth()) {
  if (error) return;
  initGetRequest(request_, url);
  stat();
}

// Copying the shared_ptr makes the duplicate share the source's block cache. The request, with any
// Range header, is copied too.
HTTPFile::HTTPFile(const HTTPFile& source, HTTPAuth* auth)
    : BufferIOHandle(false, source.bufferSize_),
      url_(source.url_),
      auth_(auth),
      request_(source.request_),
      size_(source.size_),
      mtime_(source.mtime_),
      blocks_(source.blocks_) {}

HTTPFile::~HTTPFile() = default;

IOHandle* HTTPFile::dup() { return new HTTPFile(*this, auth_); }

// The host becomes the bucket. A port, user information, a query, or a path with no key after "/"
// makes the URL invalid.
bool HTTPFile::initBucketRequest(const std::string& url, const std::string& scheme) {
  HTTPRequest& r = request_;
  std::string urlScheme;
  parseUrl(url, urlScheme, r.host, r.port, r.user, r.password, r.path, r.query);
  if (urlScheme != scheme || r.host.empty() || !r.port.empty() || !r.user.empty() || !r.password.empty() ||
      r.path.size() < 2 || !r.query.empty()) {
    error = ENOENT;
    return false;
  }
  r.method = "GET";
  r.scheme = "https";
  r.path = encodeKeyPath(r.path);
  return true;
}

// The pause starts at the client's backoffMs and doubles after each try. With 4 attempts the waits
// are b, 2b and 4b. A refusal such as 403 or 404 returns at once, without retrying.
bool HTTPFile::exchange(HTTPResponse& response, bool (*acceptable)(const HTTPResponse&)) {
  HTTPClient& client = remoteFileClient();
  int pause = client.timeouts.backoffMs;
  for (int attempt = 1;; ++attempt) {
    response = HTTPResponse();
    bool sent = client.send(request_, response, *auth_);
    if (sent && acceptable(response)) return true;
    // Resets, timeouts and overloaded servers pass; refusals do not.
    bool transient = sent ? response.status >= 500 || response.status == 408 || response.status == 429
                          : response.transportError;
    if (!transient || attempt >= attempts_) {
      if (!sent) response.transportError = true;  // marks the cause as ours, not the server's
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause *= 2;
  }
}

// Picks the errno from the outcome. Transport failures and status 0 give ETIMEDOUT when the cause
// says "timed out", else EIO. 404 and 410 give ENOENT, 401 and 403 give EACCES, and anything else
// gives EIO.
void HTTPFile::failWith(const HTTPResponse& response, const std::string& cause) {
  // A missing object is an ordinary answer (indexes are looked for under
  // several names): ENOENT says it all, and the caller names the file.
  bool missing = !response.transportError && (response.status == 404 || response.status == 410);
  if (!missing && !quiet_) {
    if (response.status != 0 && !response.transportError) printExchange(request_, response);
    std::fprintf(stderr, "Failed to read %s: %s\n", url_.c_str(), cause.c_str());
  }
  if (response.transportError || response.status == 0) {
    error = cause.find("timed out") != std::string::npos ? ETIMEDOUT : EIO;
  } else if (response.status == 404 || response.status == 410) {
    error = ENOENT;
  } else if (response.status == 401 || response.status == 403) {
    error = EACCES;
  } else {
    error = EIO;
  }
}

// The Range header is removed so the HEAD covers the whole object. The method goes back to GET
// whether or not the HEAD succeeded.
void HTTPFile::stat() {
  request_.method = "HEAD";
  request_.headers.erase("Range");
  HTTPResponse response;
  bool ok = exchange(response, [](const HTTPResponse& r) { return r.status == 200; });
  request_.method = "GET";
  if (!ok) {
    failWith(response, causeOf(response, !response.transportError));
    errno = error;
    return;
  }
  auto length = response.headers.find("content-length");
  if (length == response.headers.end() || !isWholeNumber(length->second)) {
    // Without a size the object cannot be read by ranges.
    failWith(HTTPResponse(), "the server gives no Content-Length for it");
    error = EIO;
    errno = error;
    return;
  }
  // isWholeNumber has already limited this to 18 digits.
  size_ = std::stoll(length->second);
  auto modified = response.headers.find("last-modified");
  mtime_ = modified == response.headers.end() ? -1 : parseHttpDate(modified->second);
}

// A nonzero size below 1 MiB is raised to 1 MiB, so 4096 becomes 1 MiB; 0 is passed on unchanged.
int HTTPFile::setBufferSize(size_t n) {
  // One request per MiB at the least: smaller refills cost a round trip each.
  const size_t old = bufferSize_;
  if (BufferIOHandle::setBufferSize(n > 0 && n < kBufferSize ? kBufferSize : n) < 0) return -1;
  // Blocks of another size start elsewhere: no longer shared.
  if (bufferSize_ != old) blocks_ = std::make_shared<SharedBlocks>();
  return 0;
}

// try_emplace leaves an empty entry that marks the block as being fetched by this caller. A waiter
// loops after each wake-up. When put() erased a failed block, the waiter's own try_emplace is
// fresh again, and it fetches the block itself.
HTTPFile::SharedBlocks::Block HTTPFile::SharedBlocks::take(int64_t start) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto [it, fresh] = entries_.try_emplace(start);
    if (fresh) return nullptr;  // the caller fetches it
    if (it->second.block) {
      it->second.used = ++clock_;
      return it->second.block;
    }
    fetched_.wait(lock);
  }
}

// Eviction scans every entry for the least recently used one. It skips the block just stored and
// the in-flight ones, so bytes_ can stay above kKeptBytes when nothing else is left. notify_all
// runs after the lock is released.
void HTTPFile::SharedBlocks::put(int64_t start, Block block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!block) {
      // A waiting handle fetches it itself and reports its own failure.
      entries_.erase(start);
    } else {
      bytes_ += block->size();
      Entry& e = entries_[start];
      e.block = std::move(block);
      e.used = ++clock_;
      // The least recently used go first; blocks being fetched stay.
      while (bytes_ > kKeptBytes) {
        auto oldest = entries_.end();
        for (auto i = entries_.begin(); i != entries_.end(); ++i)
          if (i->second.block && i->first != start && (oldest == entries_.end() || i->second.used < oldest->second.used))
            oldest = i;
        if (oldest == entries_.end()) break;
        bytes_ -= oldest->second.block->size();
        entries_.erase(oldest);
      }
    }
  }
  fetched_.notify_all();
}

// The threads are joined inside the destructor body, before the members are destroyed, so the
// fetcher handles they use outlive them. Blocks still queued are never fetched.
HTTPFile::SharedBlocks::~SharedBlocks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Take 1 MiB blocks: reading block 2 MiB while entries for 1 MiB and 0 exist queues the blocks at
// 3, 4, 5 and 6 MiB, each ending at or before size. Their empty placeholders make take() wait for
// them instead of fetching them again.
void HTTPFile::SharedBlocks::readAhead(HTTPFile& from, int64_t start, int64_t blockSize, int64_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (start < 2 * blockSize || !entries_.count(start - blockSize) || !entries_.count(start - 2 * blockSize)) return;
    size_t before = queue_.size();
    for (int i = 1; i <= kAhead && start + i * blockSize < size; ++i) {
      const int64_t s = start + i * blockSize;
      if (entries_.try_emplace(s).second) queue_.emplace_back(s, std::min(s + blockSize, size));
    }
    if (queue_.size() == before) return;
    while (threads_.size() < kFetchers) {
      // dup() keeps the source's signer type, so signed objects are fetched with signed requests.
      // The fetcher only calls fetch() and never uses its own blocks_.
      std::unique_ptr<HTTPFile> fetcher(static_cast<HTTPFile*>(from.dup()));
      if (!fetcher) break;
      fetcher->blocks_.reset();  // it only fetches; it must not keep these blocks alive
      fetcher->attempts_ = 1;
      fetcher->quiet_ = true;
      HTTPFile* f = fetcher.get();
      fetchers_.push_back(std::move(fetcher));
      threads_.emplace_back([this, f] { fetchQueued(f); });
    }
    if (threads_.empty()) {
      // No fetcher: the blocks go back to whoever reads them first.
      for (auto [s, e] : queue_) entries_.erase(s);
      queue_.clear();
    }
  }
  queued_.notify_all();
}

// The lock is dropped during the network fetch so that take() and put() keep working. A failed
// fetch puts null, which erases the placeholder and wakes the handles waiting for it.
void HTTPFile::SharedBlocks::fetchQueued(HTTPFile* fetcher) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto [start, end] = queue_.front();
    queue_.pop_front();
    lock.unlock();
    Block block;
    bool ok = fetcher->fetch(start, end, block);
    put(start, ok ? block : nullptr);
    lock.lock();
  }
}

bool HTTPFile::fetch(int64_t start, int64_t end, SharedBlocks::Block& block) {
  const int64_t want = end - start;
  // The byte range header is inclusive, so [0, 1048576) is asked for as "bytes=0-1048575". maxBody
  // caps the body at the requested length.
  request_.headers["Range"] = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  request_.maxBody = uint64_t(want);
  HTTPResponse response;
  bool ok = exchange(response, [](const HTTPResponse& r) { return r.status == 206 || r.status == 200; });
  request_.maxBody = 0;
  if (!ok) {
    bool ignoredRange = response.reason == "Bad response";
    failWith(response, ignoredRange ? "the server sent more than the byte range asked for"
                                    : causeOf(response, !response.transportError));
    return false;
  }
  // The bytes must be exactly the range asked for, or they would land at
  // the wrong offset of the stream.
  std::string problem;
  if (response.status == 206) {
    int64_t first, last, total;
    auto range = response.headers.find("content-range");
    if (range == response.headers.end() || !parseContentRange(range->second, first, last, total))
      problem = "a partial answer without a valid Content-Range";
    else if (first != start || last != end - 1 || (total >= 0 && total != size_))
      problem = "the server answered the range " + range->second + " for bytes " + std::to_string(start) + "-" +
                std::to_string(end - 1) + "/" + std::to_string(size_);
    else if (int64_t(response.content.size()) != want)
      problem = "the answer holds " + std::to_string(response.content.size()) + " bytes of " + std::to_string(want);
  } else if (start != 0 || end != size_ || int64_t(response.content.size()) != size_) {
    // A 200 answer is only accepted when the request covered the whole object.
    problem = "the server ignored the byte range asked for";
  }
  if (!problem.empty()) {
    failWith(HTTPResponse(), problem);
    error = EIO;
    return false;
  }
  // The block is held as an immutable shared string, so handles can copy from it while it stays in
  // the cache.
  block = std::make_shared<const std::string>(std::move(response.content));
  return true;
}

int HTTPFile::fill() {
  // The aligned block holding the position: handles whose reads start
  // anywhere in it ask for the same range, which one fetch serves.
  const int64_t at = offset_;
  cursor_ = buffer_;
  count_ = 0;
  if (at >= size_) return 0;
  // With 1 MiB blocks and an offset of 3,500,000, start is 3,145,728 and end is 4,194,304, or the
  // size if that is smaller. The cursor then sits 354,272 bytes into the buffer.
  const int64_t start = at - at % int64_t(bufferSize_);
  const int64_t end = std::min<int64_t>(start + int64_t(bufferSize_), size_);
  SharedBlocks::Block block = blocks_->take(start);
  // take() comes first so that this block's own entry exists before read-ahead checks for
  // neighbours and queues the blocks after it.
  blocks_->readAhead(*this, start, int64_t(bufferSize_), size_);
  if (!block) {
    bool ok = fetch(start, end, block);
    blocks_->put(start, ok ? block : nullptr);
    if (!ok) return -1;
  } else if (int64_t(block->size()) != end - start && !fetch(start, end, block)) {
    return -1;  // never: the duplicates share the object's size and the block size
  }
  std::memcpy(buffer_, block->data(), size_t(end - start));
  cursor_ = buffer_ + (at - start);
  count_ = end - at;
  // offset_ tracks the stream position just past the buffered data, not the read cursor.
  offset_ = end;
  return 0;
}

int64_t HTTPFile::seek(int64_t offset, int whence) {
  const int64_t here = tell();
  if (whence == 1 && offset == 0) return here;
  // whence 0, 1 and 2 count from the start, the current position and the end. Seeking exactly to
  // the size is allowed and lands at end of file.
  int64_t target = whence == 1 ? here + offset : whence == 2 ? size_ + offset : offset;
  if (target < 0 || target > size_) {
    error = EINVAL;
    return -1;
  }
  seekInBuffer(target);
  return target;
}

// ---------------------------------------------------------------------------

template <class Service>
SignedFile<Service>::SignedFile(const std::string& url, const char* mode) : HTTPFile(url, mode, nullptr) {
  // The base is built with a null auth, so no request can go out before the signer exists.
  if (error || !initBucketRequest(url, Service::kScheme)) {
    errno = error;
    return;
  }
  try {
    // A failure to look up the credentials is reported as EACCES.
    signer_ = std::make_unique<typename Service::Auth>(&Service::Credentials::instance(), Service::kScheme);
  } catch (const Exception& e) {
    std::fputs(e.what(), stderr);
    error = EACCES;
    errno = error;
    return;
  }
  auth_ = signer_.get();
  stat();
}

template <class Service>
SignedFile<Service>::SignedFile(const SignedFile& source)
    : HTTPFile(source, nullptr), signer_(std::make_unique<typename Service::Auth>(*source.signer_)) {
  auth_ = signer_.get();
}

template <class Service>
IOHandle* SignedFile<Service>::dup() {
  return new SignedFile(*this);
}

// Explicit instantiations for the two services named in the header.
template class SignedFile<S3Service>;
template class SignedFile<OSSService>;
