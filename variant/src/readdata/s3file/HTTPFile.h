// Remote objects as read-only byte streams: "http://", "https://", "s3://"
// (AWS Signature Version 4) and "oss://" (OSS signature) URLs.
//
//   std::unique_ptr<IOHandle> in(IOHandle::open("https://host/x.bam", "r"));
//   if (!in) fail(errno);               // ENOENT 404, EACCES 403, EIO ...
//   in->read(buf, n);                   // one ranged GET per 1 MiB refill
//
// Opening asks once for the object's size (HEAD); each refill of the 1 MiB
// buffer is one "Range" request for the aligned MiB that holds the position,
// which must come back as 206 with exactly the range asked (200 only for a
// whole object asked at once).  Resets, timeouts and 5xx answers are retried
// with growing pauses.  All handles share one client, so connections are
// pooled across handles and threads; a handle is used by one thread at a
// time, and dup() gives another thread its own.  A handle and its duplicates
// keep the blocks they fetched lately in common, so walkers reading
// neighbouring stretches of one object fetch each block once; once they
// stream through the object, the next blocks are fetched in the background
// while the current ones are read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/CloudAuth.h"
#include "base/http/HTTPClient.h"
#include "readdata/io/IOHandle.h"

// The one client every remote object file sends through; its opener comes
// from the proxy environment when first used.
HTTPClient& remoteFileClient();

class HTTPFile : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  // Attempts of one size or range request before the handle fails.
  static constexpr int kAttempts = 4;

  HTTPFile(const std::string& url, const char* mode);
  ~HTTPFile() override;

  IOHandle* dup() override;
  IOHandle* openSibling(const char* path, const char* mode) override { return IOHandle::open(path, mode); }
  int close() override { return error ? -1 : 0; }
  int setBufferSize(size_t n) override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override {
    error = EBADF;
    return -1;
  }
  int64_t size() override { return size_; }
  int64_t mtime() override { return mtime_; }
  int fill() override;

 protected:
  // For the signed subclasses: no request is sent until stat().
  HTTPFile(const std::string& url, const char* mode, HTTPAuth* auth);
  HTTPFile(const HTTPFile& source, HTTPAuth* auth);
  // Builds the request of an "s3://" or "oss://" URL; ENOENT when the URL is
  // not scheme://bucket/key.
  bool initBucketRequest(const std::string& url, const std::string& scheme);
  // Asks for the size and time; the error number on failure.
  void stat();

  // Blocks fetched lately by a handle and its duplicates; one is fetched
  // once however many handles want it at the same time.
  class SharedBlocks {
   public:
    using Block = std::shared_ptr<const std::string>;
    // Bytes kept beyond the blocks in use: a few blocks for each of eight
    // walkers, whose shards lie near each other.
    static constexpr size_t kKeptBytes = size_t(16) << 20;
    // Read-ahead: blocks asked for beyond the one being read, and the
    // background fetchers (each a connection) that bring them.
    static constexpr int kAhead = 4;
    static constexpr size_t kFetchers = 2;

    ~SharedBlocks();
    // The block starting at `start`; null when the caller is to fetch it and
    // then give it to put() (null there when the fetch failed).  Waits while
    // another handle fetches it.
    Block take(int64_t start);
    void put(int64_t start, Block block);
    // Called with each block `from` reads: when the two blocks before it are
    // held too, the object is being streamed, and the next kAhead blocks not
    // yet held are fetched in the background.  A failed background fetch is
    // dropped quietly; the handle that wants the block fetches it itself.
    void readAhead(HTTPFile& from, int64_t start, int64_t blockSize, int64_t size);

   private:
    struct Entry {
      Block block;  // null while being fetched
      uint64_t used = 0;
    };
    void fetchQueued(HTTPFile* fetcher);

    std::mutex mutex_;
    std::condition_variable fetched_;
    std::map<int64_t, Entry> entries_;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
    // Blocks (start, end) waiting for a background fetcher.
    std::deque<std::pair<int64_t, int64_t>> queue_;
    std::condition_variable queued_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<HTTPFile>> fetchers_;
    std::vector<std::thread> threads_;
  };

  std::string url_;  // as shown in messages: without user information
  HTTPAuth* auth_;
  HTTPRequest request_;
  int64_t size_ = -1;
  int64_t mtime_ = -1;
  // Shared with the duplicates; replaced when the block size changes.
  std::shared_ptr<SharedBlocks> blocks_ = std::make_shared<SharedBlocks>();
  // A background fetcher's handle tries once and reports nothing: the
  // handle that wants the block retries and reports.
  int attempts_ = kAttempts;
  bool quiet_ = false;

 private:
  // Fetches bytes [start, end) into `block`; false after reporting why.
  bool fetch(int64_t start, int64_t end, SharedBlocks::Block& block);
  // One request with retries; true with a response worth reading.
  bool exchange(HTTPResponse& response, bool (*acceptable)(const HTTPResponse&));
  void failWith(const HTTPResponse& response, const std::string& cause);
};

// An object of a store whose requests are signed with the credentials the
// store's lookup finds: "s3://bucket/key" (AWS) or "oss://bucket/key"
// (Aliyun).  `Service` gives the scheme, the signer and its credentials.
template <class Service>
class SignedFile : public HTTPFile {
 public:
  SignedFile(const std::string& url, const char* mode);
  IOHandle* dup() override;

 private:
  SignedFile(const SignedFile& source);
  std::unique_ptr<typename Service::Auth> signer_;
};

struct S3Service {
  using Auth = AWSAuth;
  using Credentials = AWSCredentials;
  static constexpr const char* kScheme = "s3";
};
struct OSSService {
  using Auth = AliyunAuth;
  using Credentials = AliyunCredentials;
  static constexpr const char* kScheme = "oss";
};
using S3File = SignedFile<S3Service>;
using OSSFile = SignedFile<OSSService>;
