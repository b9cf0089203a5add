// One open connection of the HTTP client: a socket with an optional TLS
// session on top and a read buffer.  Shared by the openers and the response
// reader; not part of the client's public surface.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

class HTTPConnection {
 public:
  // The failure of a body over the caller's limit: the server sent more than
  // asked, which a retry will not change.
  static const char* const kTooLarge;

  // Takes ownership of a connected socket; every read or write waits at most
  // ioMs.
  HTTPConnection(int descriptor, int ioMs);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Runs a client handshake on `ctx`, sending `serverName` (unless it is an
  // address literal) and requiring a certificate for it.  False with the
  // cause in failure().
  bool startTls(SSL_CTX* ctx, const std::string& serverName);

  bool writeAll(const void* data, size_t n);
  bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }
  // One line without its CR LF; false at the end of input before any byte,
  // on an error, or when the line exceeds maxLine.
  bool readLine(std::string& line, size_t maxLine = 65536);
  // Exactly n bytes appended to out; false when fewer arrive.
  bool readExact(std::string& out, size_t n);
  // Appends everything until the peer closes; false on an error or when
  // more than limit bytes (0: no limit) arrive.
  bool readToEnd(std::string& out, uint64_t limit);
  // Up to n bytes, 0 at the end, -1 on error.
  int64_t readSome(void* data, size_t n);

  // No unread bytes and the peer has neither written nor closed: safe to
  // send the next request on.
  bool idle() const;
  // A connection read to its end (a body framed by the close) cannot serve
  // another exchange.
  bool reusable() const { return reusable_; }
  void markUnusable() { reusable_ = false; }
  // Records a failure found above the byte level (framing, size).
  void setFailure(std::string why) { failure_ = std::move(why); }
  // Why the last operation failed, and whether it timed out.
  const std::string& failure() const { return failure_; }
  bool timedOut() const { return timedOut_; }
  int descriptor() const { return fd_; }

 private:
  int64_t rawRead(void* data, size_t n);
  // Bytes buffered, 0 at the end, -1 on error.
  int64_t fillBuffer();
  void fail(const char* what, int code);

  int fd_;
  SSL* ssl_ = nullptr;
  char buffer_[16384];
  size_t start_ = 0, end_ = 0;
  bool reusable_ = true;
  bool timedOut_ = false;
  std::string failure_;
};
