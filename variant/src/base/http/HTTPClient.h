// An HTTP/1.1 client for reading remote objects: one request and one
// response per exchange, over pooled keep-alive connections, plain or TLS,
// directly or through a proxy.
//
//   HTTPClient client;                      // opener chosen from http_proxy
//   HTTPRequest req;
//   initGetRequest(req, "https://host/path");
//   req.headers["Range"] = "bytes=0-1023";
//   HTTPResponse resp;
//   HTTPAuth plain;
//   if (client.send(req, resp, plain) && resp.status == 206) use(resp.content);
//
// Nothing here throws.  A failed exchange is a false result with status 400,
// a reason ("Failed to open connection", "Connection failed", ...) and a
// one-line cause in `content`; `transportError` tells whether the failure was
// one worth retrying (a reset, a timeout, a body cut short).  A client may be
// used by any number of threads at once, each with its own request and
// response; a connection serves one exchange at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct HTTPRequest {
  std::string method;  // written verbatim: "GET", "HEAD", "CONNECT"
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address literal, without port
  std::string port;    // decimal or service name; empty: the scheme's
  std::string user;
  std::string password;
  std::string path;   // request target, normally starting "/"
  std::string query;  // without the '?'
  int32_t version = 11;
  int32_t noProxy = 0;          // connect directly even when a proxy is set
  int32_t closeConnection = 0;  // "Connection: close"; never pooled
  // Names compared case-sensitively, in byte order.
  std::map<std::string, std::string> headers;
  std::string body;
  // A body longer than this fails the exchange before it is read (0: no
  // limit), so a server that ignores Range cannot make us swallow a whole
  // object.
  uint64_t maxBody = 0;
};

struct HTTPResponse {
  int32_t version = 0;  // 9, 10, 11
  int32_t status = 0;   // 400 also marks the client's own failures
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ","
  std::string content;
  // Set with a false result when the exchange failed in transit (refused,
  // reset, timed out, cut short): a later attempt may succeed.
  bool transportError = false;
};

// A byte stream to a server, plain or TLS.  Reads and writes fail after the
// client's I/O timeout.
class HTTPConnection;

// Adds credentials to each attempt and follows redirects; the base class
// adds nothing and follows "Location".
class HTTPAuth {
 public:
  virtual ~HTTPAuth() = default;
  virtual void authorize(HTTPRequest& request) {}
  virtual void handleRedirect(HTTPRequest& request, const HTTPResponse& response);
};

struct HTTPTimeouts {
  int connectMs = 20000;    // TCP connect
  int ioMs = 60000;         // TLS handshake and each read or write
  int backoffMs = 250;      // first pause before a retry; doubles each time
};

class HTTPClient;

// Opens connections to the request's target and keeps idle ones for reuse.
// The direct opener connects over TCP (and TLS for "https"); proxy openers
// derive from it.
class HTTPOpener {
 public:
  explicit HTTPOpener(HTTPClient& client);
  virtual ~HTTPOpener();
  HTTPOpener(const HTTPOpener&) = delete;
  HTTPOpener& operator=(const HTTPOpener&) = delete;

  // A connection ready for the request, or null with the response's status,
  // reason and content saying why.
  virtual std::unique_ptr<HTTPConnection> open(const HTTPRequest& request, HTTPResponse& response);
  // After a complete exchange: pooled unless either side asked to close.
  void releaseConnection(std::unique_ptr<HTTPConnection> connection, const HTTPRequest& request,
                         const HTTPResponse& response);
  // "DIRECT", or the proxy as a URL with its password masked.
  virtual std::string describe() const { return "DIRECT"; }

 protected:
  // A new TCP connection to host:port, TLS on top when tls; null with the
  // response filled on failure.  `serverName` is what the certificate must
  // name.
  std::unique_ptr<HTTPConnection> connectTo(const std::string& host, const std::string& port, bool tls,
                                            const std::string& serverName, HTTPResponse& response);
  // Starts TLS over an open plain connection (a proxy tunnel).
  bool startTls(HTTPConnection& connection, const std::string& serverName, HTTPResponse& response);
  std::unique_ptr<HTTPConnection> takePooled(const std::string& key);
  void pool(const std::string& key, std::unique_ptr<HTTPConnection> connection);
  // Pool key of a direct connection to the request's target.
  static std::string poolKey(const HTTPRequest& request);
  // Pool key of this opener's connection for the request (proxy routes
  // differ from direct ones).
  virtual std::string routeKey(const HTTPRequest& request) const { return poolKey(request); }

  HTTPClient& client_;

 private:
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  std::mutex poolLock_;
  std::multimap<std::string, std::unique_ptr<HTTPConnection>> pool_;
};

class HTTPClient {
 public:
  // The opener comes from the proxy environment (loadProxyConfig).
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One exchange on one connection; false when no complete response came.
  bool request(HTTPRequest& request, HTTPResponse& response);
  // Sets "Host" and "Connection", then up to five attempts, each signed by
  // `auth`: redirects (301, 302, 303, 307) are followed and 429 waits with
  // growing pauses.  False only when an exchange failed.
  bool send(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

  HTTPTimeouts timeouts;
  std::unique_ptr<HTTPOpener> opener;
};

// Splits a URL into its parts; nothing is decoded or validated.  Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);
// The "Host" value of a request: its host, with ":" and the port when the
// port is not the scheme's own.
std::string hostHeader(const HTTPRequest& request);
// parseUrl into the request, method "GET".
bool initGetRequest(HTTPRequest& request, const std::string& url);

bool writeRequest(HTTPConnection& connection, const HTTPRequest& request);
// Status line, headers and (unless noBody) the whole body, framed by
// content-length, chunking, or the end of the connection.  False on any
// malformed, short or oversized answer.
bool readResponse(HTTPConnection& connection, HTTPResponse& response, bool noBody, uint64_t maxBody = 0);

// The exchange on standard error, with credentials masked.
void printExchange(const HTTPRequest& request, const HTTPResponse& response);
// Whether a header carries a credential that must never be printed.
bool isSecretHeader(const std::string& name);

// Pieces between single-character separators, empty ones kept; "" gives one
// empty piece.
std::vector<std::string> splitAtChar(const std::string& text, char separator);
// Items split at itemSeparator, each at its first keyValueChar; the first
// occurrence of a key wins; an empty item after a final separator is not
// taken.  The map is not cleared.
void parseKeyValues(const std::string& text, std::map<std::string, std::string>& map, char itemSeparator,
                    char keyValueChar);
