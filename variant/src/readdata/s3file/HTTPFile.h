// Remote objects as read-only byte streams: "http://", "https://", "s3://"
// (AWS Signature Version 4) and "oss://" (OSS signature) URLs.
//
//   std::unique_ptr<IOHandle> in(IOHandle::open("https://host/x.bam", "r"));
//   if (!in) fail(errno);               // ENOENT 404, EACCES 403, EIO ...
//   in->read(buf, n);                   // one ranged GET per 1 MiB refill
//
// Opening asks once for the object's size (HEAD); each refill of the 1 MiB
// buffer is one "Range" request that must come back as 206 with exactly the
// range asked (200 only for a whole object asked at once).  Resets, timeouts
// and 5xx answers are retried with growing pauses.  All handles share one
// client, so connections are pooled across handles and threads; a handle is
// used by one thread at a time, and dup() gives another thread its own.
#pragma once

#include <memory>
#include <string>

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

  std::string url_;  // as shown in messages: without user information
  HTTPAuth* auth_;
  HTTPRequest request_;
  int64_t size_ = -1;
  int64_t mtime_ = -1;

 private:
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
