/*
 * Wraps a socket descriptor and an optional OpenSSL session behind one 16 KiB read buffer, which
 * readLine, readSome, readExact and readToEnd all consume in order. Each read and write waits at
 * most the I/O timeout, set on the socket as send and receive timeouts. Failures are kept as text
 * in failure_ with a timed-out flag instead of being thrown, and fail turns errno into that text.
 * readToEnd makes the connection unreusable, and idle checks that no buffered, pending TLS or
 * socket input remains before the connection is reused.
 */
#include "base/http/HTTPConnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

const char* const HTTPConnection::kTooLarge = "Response body larger than expected";

HTTPConnection::HTTPConnection(int descriptor, int ioMs) : fd_(descriptor) {
  // ioMs is split into seconds and microseconds, so 1500 gives {1, 500000}; a call blocked past it
  // fails with EAGAIN, which fail reports as a timeout.
  timeval tv{ioMs / 1000, (ioMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HTTPConnection::~HTTPConnection() {
  if (ssl_) {
    // A quiet shutdown: the peer may already be gone, and a close_notify
    // adds nothing to a read-only exchange.
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

void HTTPConnection::fail(const char* what, int code) {
  // Code 0 stands for an orderly close, giving for example "Read failed: connection closed".
  timedOut_ = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
  failure_ = std::string(what) + ": " + (timedOut_ ? "timed out" : code ? std::strerror(code) : "connection closed");
}

bool HTTPConnection::startTls(SSL_CTX* ctx, const std::string& serverName) {
  ssl_ = SSL_new(ctx);
  if (!ssl_ || !SSL_set_fd(ssl_, fd_)) {
    failure_ = "TLS set-up failed";
    return false;
  }
  // Sixteen bytes hold an IPv4 or IPv6 address; only whether parsing succeeds is used.
  unsigned char address[16];
  bool literal = inet_pton(AF_INET, serverName.c_str(), address) == 1 ||
                 inet_pton(AF_INET6, serverName.c_str(), address) == 1;
  // Signed requests and session tokens must reach only the server the URL
  // names: the certificate has to chain to a trusted CA and name the host.
  if (literal) {
    // An address literal is checked against the certificate's IP entries and is not sent as SNI,
    // which takes only host names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
  // Clearing the error queue and errno first lets the branches below tell a socket failure from a
  // TLS protocol error of this handshake alone.
  ERR_clear_error();
  errno = 0;
  int rc = SSL_connect(ssl_);
  if (rc == 1) return true;
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    failure_ = std::string("TLS certificate of ") + serverName + " not accepted: " +
               X509_verify_cert_error_string(verify);
  } else if (SSL_get_error(ssl_, rc) == SSL_ERROR_SYSCALL || ERR_peek_error() == 0) {
    // A syscall error or an empty error queue means the socket failed, so errno carries the cause,
    // and 0 reads as a close.
    fail("TLS handshake failed", errno);
  } else {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    failure_ = std::string("TLS handshake failed: ") + text;
  }
  ERR_clear_error();
  return false;
}

bool HTTPConnection::writeAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t done;
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      // SSL_write takes an int length, so each call sends at most 1 GiB and the loop sends the
      // rest.
      int rc = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (rc <= 0) {
        fail("Write failed", errno ? errno : EPIPE);
        return false;
      }
      done = rc;
    } else {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the write fails with EPIPE instead.
      done = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (done < 0) {
        if (errno == EINTR) continue;
        fail("Write failed", errno);
        return false;
      }
    }
    p += done;
    n -= size_t(done);
  }
  return true;
}

int64_t HTTPConnection::rawRead(void* data, size_t n) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_read(ssl_, data, int(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return rc;
      int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      // A TCP close without close_notify counts as end of input, which bodies framed by the close
      // rely on.
      if (why == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without close_notify
      fail("Read failed", errno ? errno : EIO);
      ERR_clear_error();
      return -1;
    }
    ssize_t rc = ::recv(fd_, data, n, 0);
    if (rc >= 0) return rc;
    if (errno == EINTR) continue;
    fail("Read failed", errno);
    return -1;
  }
}

int64_t HTTPConnection::fillBuffer() {
  start_ = 0;
  end_ = 0;
  int64_t got = rawRead(buffer_, sizeof buffer_);
  // End of input is recorded so that a false from readLine or readExact carries a cause.
  if (got == 0) fail("Read failed", 0);
  if (got > 0) end_ = size_t(got);
  return got;
}

int64_t HTTPConnection::readSome(void* data, size_t n) {
  if (start_ == end_) {
    // A read of at least a buffer's size goes straight into the caller's memory, but only when
    // nothing is buffered, so byte order is kept.
    if (n >= sizeof buffer_) {
      int64_t got = rawRead(data, n);
      if (got == 0) fail("Read failed", 0);
      return got;
    }
    int64_t got = fillBuffer();
    if (got <= 0) return got;
  }
  size_t take = std::min(n, end_ - start_);
  std::memcpy(data, buffer_ + start_, take);
  start_ += take;
  return int64_t(take);
}

bool HTTPConnection::readLine(std::string& line, size_t maxLine) {
  line.clear();
  for (;;) {
    if (start_ == end_ && fillBuffer() <= 0) return false;
    const char* from = buffer_ + start_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    size_t take = nl ? size_t(nl - from) : end_ - start_;
    line.append(from, take);
    start_ += take + (nl ? 1 : 0);
    // The check runs after each appended piece, so an overlong line fails without reading on to
    // its newline.
    if (line.size() > maxLine) {
      failure_ = "Response line too long";
      return false;
    }
    if (nl) break;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return true;
}

bool HTTPConnection::readExact(std::string& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  while (n > 0) {
    int64_t got = readSome(out.data() + at, n);
    if (got <= 0) {
      if (got == 0) fail("Read failed", 0);
      // A short read shrinks out back to its size on entry, leaving no partial bytes.
      out.resize(at);
      return false;
    }
    at += size_t(got);
    n -= size_t(got);
  }
  return true;
}

bool HTTPConnection::readToEnd(std::string& out, uint64_t limit) {
  // Cleared first: a body framed by the close uses up the connection whether the read succeeds or
  // fails.
  reusable_ = false;
  char chunk[16384];
  for (;;) {
    int64_t got = readSome(chunk, sizeof chunk);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(chunk, size_t(got));
    // Checked after each append, so out can reach limit plus one chunk before failing: with limit
    // 100, up to 16484 bytes.
    if (limit && out.size() > limit) {
      failure_ = kTooLarge;
      return false;
    }
  }
}

bool HTTPConnection::idle() const {
  if (!reusable_ || start_ != end_) return false;
  if (ssl_ && SSL_pending(ssl_) > 0) return false;
  // poll, not select: descriptors may be numbered past FD_SETSIZE.
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, 0);
  // A zero-wait poll returning 0 means nothing is readable; readable input on an idle connection
  // is stray data or a close, and either rules out reuse.
  return rc == 0;
}
