/*
 * Implements a blocking HTTP/1.1 client over plain or TLS sockets: URL and header helpers, request
 * writing, response parsing for chunked, length-framed and close-delimited bodies, redirect
 * following, a pooling connection opener and the retrying send loop. send() sets Host and
 * Connection, then on each of up to five attempts asks the HTTPAuth to sign and calls request();
 * redirects let the auth rewrite the target and 429 answers back off. request() takes a connection
 * from the opener, pooled per scheme, host and port or freshly connected, writes the request,
 * reads the response and hands a healthy connection back. Failures become synthetic 400 responses
 * whose transportError flag marks those worth retrying.
 */
#include "base/http/HTTPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/http/HTTPConnection.h"
#include "base/http/Proxy.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool allDigits(const std::string& s) {
  // An empty string is not a number, so an empty status code or Content-Length is rejected.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void clientFailure(HTTPResponse& response, const char* reason, const std::string& cause, bool transport) {
  // Status 400 with the cause as the body; transport tells callers whether another attempt could
  // succeed.
  response.status = 400;
  response.reason = reason;
  response.content = cause + "\n";
  response.transportError = transport;
}

// Waits for a non-blocking connect; 0 or an errno value.
int finishConnect(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  // poll restarts after a signal with the full timeout again.
  do rc = ::poll(&p, 1, timeoutMs);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  // After POLLOUT, SO_ERROR holds the connect result: 0 on success, otherwise the errno of the
  // failed connect.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Utilities

std::vector<std::string> splitAtChar(const std::string& text, char separator) {
  // n separators always give n + 1 pieces, empty ones included: "a&&b" gives "a", "", "b", and ""
  // gives one empty piece.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(separator, from);
    if (at == std::string::npos) break;
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// emplace keeps the first value of a repeated key; an item without keyValueChar maps to "", and an
// empty item between two separators adds the key "".
void parseKeyValues(const std::string& text, std::map<std::string, std::string>& map, char itemSeparator,
                    char keyValueChar) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(itemSeparator, from);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(from, end - from);
    size_t kv = item.find(keyValueChar);
    if (kv == std::string::npos) map.emplace(item, "");
    else map.emplace(item.substr(0, kv), item.substr(kv + 1));
    from = end + 1;
  }
}

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query) {
  scheme.clear(), host.clear(), port.clear(), user.clear(), password.clear(), path.clear(), query.clear();
  std::string rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string::npos) password = info.substr(colon + 1);
  }
  size_t colon = rest.find(':');
  host = rest.substr(0, colon);
  if (colon != std::string::npos) port = rest.substr(colon + 1);
  size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  return true;
}

std::string hostHeader(const HTTPRequest& request) {
  // An empty port or the scheme's default is left out: "https" with "443" gives "h", with "8443"
  // gives "h:8443".
  bool schemePort = request.port.empty() || (request.scheme == "http" && request.port == "80") ||
                    (request.scheme == "https" && request.port == "443");
  return schemePort ? request.host : request.host + ":" + request.port;
}

bool initGetRequest(HTTPRequest& request, const std::string& url) {
  parseUrl(url, request.scheme, request.host, request.port, request.user, request.password, request.path,
           request.query);
  request.method = "GET";
  return true;
}

bool isSecretHeader(const std::string& name) {
  // Compared case-insensitively, so any spelling of these names is masked in printExchange.
  std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "x-amz-security-token" ||
         n == "x-oss-security-token" || n == "cookie" || n == "set-cookie";
}

void printExchange(const HTTPRequest& request, const HTTPResponse& response) {
  std::string text = "Request " + request.method + "\nHOST: " + request.host + "\nPATH: " + request.path + "\n";
  for (const auto& [name, value] : request.headers)
    text += name + ": " + (isSecretHeader(name) ? std::string("(hidden)") : value) + "\n";
  text += "Response " + std::to_string(response.status) + " " + response.reason + "\n";
  for (const auto& [name, value] : response.headers)
    text += name + ": " + (isSecretHeader(name) ? std::string("(hidden)") : value) + "\n";
  // Bodies of error documents are short; a long one is cut, not dumped.
  // A store's signature error quotes the signature it was given.
  constexpr size_t kShown = 2048;
  // Only the first 2048 bytes are shown, with "..." marking a cut.
  std::string body = response.content.substr(0, kShown);
  for (const char* element : {"SignatureProvided", "SecurityToken", "X-Amz-Security-Token"}) {
    std::string open = std::string("<") + element + ">", close = std::string("</") + element + ">";
    size_t a = body.find(open);
    size_t b = a == std::string::npos ? a : body.find(close, a);
    // Only the first occurrence of each element is masked, and only when its closing tag lies
    // within the shown part.
    if (b != std::string::npos) body.replace(a + open.size(), b - a - open.size(), "(hidden)");
  }
  text += "\n" + body;
  if (response.content.size() > kShown) text += "...\n";
  std::fputs(text.c_str(), stderr);
}

// ---------------------------------------------------------------------------
// Writing and reading

bool writeRequest(HTTPConnection& connection, const HTTPRequest& request) {
  std::string text = request.method + " " + request.path;
  if (!request.query.empty()) text += "?" + request.query;
  text += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += request.body;
  // The whole request, body included, goes out in one buffer through a single writeAll.
  return connection.writeAll(text);
}

namespace {

bool readChunked(HTTPConnection& connection, std::string& content, uint64_t maxBody) {
  std::string line;
  for (;;) {
    if (!connection.readLine(line)) return false;  // a body cut short is no body
    char* end = nullptr;
    errno = 0;
    // Parsing stops at the first non-hex character, so chunk extensions after ';' are accepted and
    // ignored.
    unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str() || errno) return false;
    if (size == 0) break;
    // A maxBody of zero means no limit; the limit is checked before the chunk is read.
    if (maxBody && content.size() + size > maxBody) {
      connection.setFailure(HTTPConnection::kTooLarge);
      return false;
    }
    if (!connection.readExact(content, size_t(size))) return false;
    // Each chunk's data must be followed by an empty line, or the body is rejected.
    if (!connection.readLine(line) || !line.empty()) return false;
  }
  // Trailer fields up to the closing empty line.
  do {
    // Trailer fields are read and discarded.
    if (!connection.readLine(line)) return false;
  } while (!line.empty());
  return true;
}

}  // namespace

bool readResponse(HTTPConnection& connection, HTTPResponse& response, bool noBody, uint64_t maxBody) {
  std::string line;
  if (!connection.readLine(line)) return false;
  size_t space = line.find(' ');
  // The status line must start with "HTTP/" and contain a space after the version.
  if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) return false;
  std::string version = line.substr(5, space - 5);
  if (version == "1.1") response.version = 11;
  else if (version == "1.0") response.version = 10;
  else if (version == "0.9") response.version = 9;
  else return false;
  size_t second = line.find(' ', space + 1);
  std::string code = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
  // Exactly three digits are accepted; the reason may be empty.
  if (code.size() != 3 || !allDigits(code)) return false;
  response.status = std::atoi(code.c_str());
  response.reason = second == std::string::npos ? "" : line.substr(second + 1);

  std::string* last = nullptr;
  for (;;) {
    if (!connection.readLine(line)) return false;  // the header block must end with its empty line
    if (line.empty()) break;
    // A folded continuation line is appended to the previous header's value without a separator;
    // one before any header fails.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!last) return false;
      *last += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Names are lower-cased and repeated headers joined with ",": "a: 1" and "a: 2" give "1,2".
    std::string name = lower(line.substr(0, colon));
    size_t v = line.find_first_not_of(" \t", colon + 1);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    auto [it, fresh] = response.headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
    last = &it->second;
  }
  // HTTP/1.0 and older, or "Connection: close", mark the connection as not reusable.
  if (response.version <= 10 || lower(response.headers["connection"]) == "close") connection.markUnusable();
  // The operator[] lookup above inserts an empty "connection" entry; this removes it again.
  if (response.headers["connection"].empty()) response.headers.erase("connection");

  // Answers that never carry a body, whatever their headers say.
  if (noBody || response.status / 100 == 1 || response.status == 204 || response.status == 304) return true;

  auto te = response.headers.find("transfer-encoding");
  if (te != response.headers.end()) {
    std::string coding = lower(te->second);
    // The coding must end in "chunked", so "gzip, chunked" is read chunked and any other coding
    // fails.
    if (coding.size() < 7 || coding.compare(coding.size() - 7, 7, "chunked") != 0) return false;
    return readChunked(connection, response.content, maxBody);
  }
  auto length = response.headers.find("content-length");
  if (length != response.headers.end()) {
    // At most 18 digits keeps the value below 10^18, so strtoull cannot overflow.
    if (!allDigits(length->second) || length->second.size() > 18) return false;
    uint64_t n = std::strtoull(length->second.c_str(), nullptr, 10);
    if (maxBody && n > maxBody) {
      // The body is left unread on the socket, so the connection cannot be reused.
      connection.markUnusable();
      connection.setFailure(HTTPConnection::kTooLarge);
      return false;
    }
    return connection.readExact(response.content, size_t(n));
  }
  // Neither framing: the body runs until the server closes.
  return connection.readToEnd(response.content, maxBody);
}

// ---------------------------------------------------------------------------
// Redirects

void HTTPAuth::handleRedirect(HTTPRequest& request, const HTTPResponse& response) {
  auto it = response.headers.find("location");
  // Without Location the request stays unchanged, and send() issues it again.
  if (it == response.headers.end()) return;
  const std::string& target = it->second;
  size_t sep = target.find("://");
  // A target without "://" is a path on the same server; the query is only replaced when the
  // target has one.
  if (target.size() < 3 || sep == std::string::npos) {
    size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    return;
  }
  request.scheme = target.substr(0, sep);
  size_t hostStart = sep + 3;
  size_t slash = target.find('/', hostStart);
  size_t colon = target.find(':', hostStart);
  size_t hostEnd = slash == std::string::npos ? target.size() : slash;
  // A colon counts as a port separator only before the first '/' after the host.
  if (colon != std::string::npos && colon < hostEnd) {
    request.host = target.substr(hostStart, colon - hostStart);
    request.port = target.substr(colon + 1, hostEnd - colon - 1);
  } else {
    request.host = target.substr(hostStart, hostEnd - hostStart);
    // A cleared port makes the scheme's default apply again.
    request.port.clear();
  }
  // No path after the host means the root.
  std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  size_t q = path.find('?');
  request.path = path.substr(0, q);
  if (q != std::string::npos) request.query = path.substr(q + 1);
}

// ---------------------------------------------------------------------------
// Direct opener

struct HTTPOpener::TlsContext {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so a context that failed to build is also fine to destroy.
  ~TlsContext() { SSL_CTX_free(ctx); }
};

HTTPOpener::HTTPOpener(HTTPClient& client) : client_(client), tls_(new TlsContext) {
  // SIGPIPE is ignored once per process, however many openers are built.
  static std::once_flag once;
  // A write to a connection the peer closed must fail, not end the process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  // A failed context creation is left null; startTls then reports that TLS is not available.
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx) {
    // TLS 1.2 is the lowest version offered.
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(tls_->ctx, SSL_MODE_AUTO_RETRY);
    // HTTP framing tells a complete body; a peer that closes without
    // close_notify is an ordinary end of input.
    SSL_CTX_set_options(tls_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The system store, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    SSL_CTX_set_default_verify_paths(tls_->ctx);
    // With SSL_VERIFY_PEER the handshake fails on a certificate that does not verify.
    SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  }
}

HTTPOpener::~HTTPOpener() = default;

std::string HTTPOpener::poolKey(const HTTPRequest& request) {
  return request.scheme + "://" + request.host + ":" + (request.port.empty() ? request.scheme : request.port);
}

std::unique_ptr<HTTPConnection> HTTPOpener::takePooled(const std::string& key) {
  for (;;) {
    std::unique_ptr<HTTPConnection> c;
    {
      // The lock covers only the lookup and removal; the idleness check runs outside it.
      std::lock_guard<std::mutex> lock(poolLock_);
      auto it = pool_.find(key);
      if (it == pool_.end()) return nullptr;
      c = std::move(it->second);
      pool_.erase(it);
    }
    if (c->idle()) return c;
    // The server closed it while it waited (or wrote something unasked):
    // drop it and try the next.
  }
}

void HTTPOpener::pool(const std::string& key, std::unique_ptr<HTTPConnection> connection) {
  // Idle connections beyond this many per target are closed: enough for
  // every walker thread, without holding descriptors without bound.
  constexpr size_t kMaxIdlePerKey = 64;
  std::lock_guard<std::mutex> lock(poolLock_);
  // A connection beyond the per-key limit is not stored and closes when its unique_ptr is
  // destroyed.
  if (pool_.count(key) < kMaxIdlePerKey) pool_.emplace(key, std::move(connection));
}

void HTTPOpener::releaseConnection(std::unique_ptr<HTTPConnection> connection, const HTTPRequest& request,
                                   const HTTPResponse& response) {
  // Connections that asked to close, that spoke HTTP/1.0 or older, or that were marked unusable
  // while reading are dropped.
  if (request.closeConnection || response.version <= 10 || !connection->reusable()) return;
  auto it = response.headers.find("connection");
  if (it != response.headers.end() && lower(it->second) == "close") return;
  // A connection with unread data waiting is dropped rather than pooled.
  if (!connection->idle()) return;
  pool(routeKey(request), std::move(connection));
}

std::unique_ptr<HTTPConnection> HTTPOpener::connectTo(const std::string& host, const std::string& port, bool tls,
                                                      const std::string& serverName, HTTPResponse& response) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    clientFailure(response, "Failed to open connection",
                  "Failed to resolve hostname " + host + ": " + gai_strerror(rc), rc == EAI_AGAIN);
    return nullptr;
  }
  int fd = -1, lastError = 0;
  // Addresses are tried in resolver order and the first to connect wins; lastError keeps the cause
  // of the last failure.
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking so connect is bounded by connectMs.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = finishConnect(fd, client_.timeouts.connectMs);
    if (err == 0) break;
    lastError = err;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    clientFailure(response, "Failed to open connection",
                  "Failed to connect to " + host + ":" + port + ": " +
                      (lastError == ETIMEDOUT ? "timed out" : std::strerror(lastError)),
                  true);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking after connecting; I/O time limits then come from the ioMs given to
  // HTTPConnection.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Keepalive notices dead pooled peers, and no-delay stops small request writes from waiting on
  // acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<HTTPConnection>(fd, client_.timeouts.ioMs);
  // On TLS failure the connection is destroyed here and response already holds the cause.
  if (tls && !startTls(*connection, serverName, response)) return nullptr;
  return connection;
}

bool HTTPOpener::startTls(HTTPConnection& connection, const std::string& serverName, HTTPResponse& response) {
  if (!tls_->ctx) {
    clientFailure(response, "Failed to open connection", "TLS is not available", false);
    return false;
  }
  if (connection.startTls(tls_->ctx, serverName)) return true;
  // A certificate that is not accepted will not become acceptable on retry.
  clientFailure(response, "Failed to open connection", connection.failure(),
                connection.failure().rfind("TLS certificate", 0) != 0);
  return false;
}

std::unique_ptr<HTTPConnection> HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response) {
  std::string key = poolKey(request);
  if (auto pooled = takePooled(key)) return pooled;
  // An empty port uses the scheme name as the service, which getaddrinfo resolves to its port
  // ("https" to 443); the host is also the TLS server name.
  const std::string& port = request.port.empty() ? request.scheme : request.port;
  return connectTo(request.host, port, request.scheme == "https", request.host, response);
}

// ---------------------------------------------------------------------------
// Client

HTTPClient::HTTPClient() { loadProxyConfig(*this); }
HTTPClient::~HTTPClient() = default;

bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response) {
  response.transportError = false;
  // An unknown scheme fails with transportError false, so callers do not retry it.
  if (request.scheme != "http" && request.scheme != "https") {
    response.status = 400;
    response.reason = "Unknown scheme " + request.scheme;
    return false;
  }
  // Zero lets the check below tell whether the opener already filled in a failure.
  response.status = 0;
  response.headers.clear();
  response.content.clear();
  std::unique_ptr<HTTPConnection> connection = opener->open(request, response);
  if (!connection) {
    if (response.status == 0) clientFailure(response, "Failed to open connection", "No connection", true);
    return false;
  }
  bool ok = writeRequest(*connection, request) &&
            readResponse(*connection, response, request.method == "HEAD", request.maxBody);
  if (ok) {
    opener->releaseConnection(std::move(connection), request, response);
    return true;
  }
  // Resets, timeouts and bodies cut short may pass on another attempt; a
  // malformed or oversized answer will not.
  std::string cause = connection->failure();
  bool tooLarge = cause == HTTPConnection::kTooLarge;
  // Retry only when the connection reported a cause, and not for an oversized body or an over-long
  // response line.
  bool retry = !cause.empty() && !tooLarge && cause != "Response line too long";
  // A status already set means the status line was parsed, so what failed came later.
  if (cause.empty()) cause = response.status ? "Malformed response body" : "Malformed response";
  clientFailure(response, tooLarge ? "Bad response" : "Connection failed", cause, retry);
  return false;
}

bool HTTPClient::send(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
  // Set once before the loop; a redirect updates Host again below.
  request.headers["Host"] = hostHeader(request);
  request.headers["Connection"] = request.closeConnection ? "close" : "keep-alive";
  constexpr int kAttempts = 5;
  // The pause doubles after each 429: with a backoffMs of 100 the waits are 100, 200, 400 and 800
  // ms, and the last attempt does not wait.
  int pause = timeouts.backoffMs;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    response.headers.clear();
    response.content.clear();
    // Signed again on every attempt, so the signature covers a redirected host and a fresh date.
    auth.authorize(request);
    // A transport failure ends the loop at once; response holds the synthetic failure.
    if (!this->request(request, response)) return false;
    int s = response.status;
    if (s == 301 || s == 302 || s == 303 || s == 307) {
      auth.handleRedirect(request, response);
      request.headers["Host"] = hostHeader(request);
      continue;
    }
    if (s == 429) {
      if (attempt + 1 < kAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause *= 2;
      }
      continue;
    }
    // Any other status, errors included, is returned for the caller to judge.
    return true;
  }
  // When all five attempts are used, true is returned with the last redirect or 429 response in
  // place.
  return true;
}
