// Proxies named by http_proxy (or HTTP_PROXY): an HTTP proxy reached through
// CONNECT tunnels, with Basic authentication when it asks for it, or a SOCKS5
// proxy with optional user name and password.  Hosts listed in no_proxy (or
// NO_PROXY) and requests marked noProxy are reached directly.
//
//   http_proxy=http://user:pass@proxy:3128   HTTP CONNECT
//   http_proxy=socks5://user:pass@proxy:1080 SOCKS5
//   no_proxy=.internal,localhost             suffixes reached directly
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"

// Gives the client its opener from the proxy environment.
void loadProxyConfig(HTTPClient& client);
// Whether a host is reached without the proxy.  The exclusion list is read
// from the environment once per process.
bool bypassProxy(const std::string& host);
// The same test against a given list (entries are host suffixes, compared
// without regard to case; "*" or an empty entry matches every host).
bool bypassProxy(const std::string& host, const std::vector<std::string>& noProxyList);

// "Basic" credentials from the request's user and password, added unless the
// header is already there.
class BasicAuth : public HTTPAuth {
 public:
  explicit BasicAuth(bool forProxy) : forProxy_(forProxy) {}
  void authorize(HTTPRequest& request) override;

 private:
  bool forProxy_;
};

// One challenge of a "Proxy-Authenticate" value.
struct AuthChallenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;
};
// False when the value is not a list of challenges.
bool parseChallenges(const std::string& value, std::vector<AuthChallenge>& challenges);

class HTTPProxyOpener : public HTTPOpener {
 public:
  HTTPProxyOpener(HTTPClient& client, std::string host, std::string port, std::string user, std::string password);
  std::unique_ptr<HTTPConnection> open(const HTTPRequest& request, HTTPResponse& response) override;
  std::string describe() const override;
  std::string routeKey(const HTTPRequest& request) const override;

 private:
  // After a 407: installs Basic credentials; false when it cannot.
  bool handleChallenge(HTTPResponse& response);
  std::shared_ptr<HTTPAuth> authenticator() const;

  std::string host_, port_, user_, password_;
  mutable std::mutex authLock_;
  std::shared_ptr<HTTPAuth> auth_;  // shared: a thread may still use the one replaced
};

class SOCKS5Opener : public HTTPOpener {
 public:
  SOCKS5Opener(HTTPClient& client, std::string host, std::string port, std::string user, std::string password);
  std::unique_ptr<HTTPConnection> open(const HTTPRequest& request, HTTPResponse& response) override;
  std::string describe() const override;
  std::string routeKey(const HTTPRequest& request) const override;

 private:
  std::string host_, port_, user_, password_;
};
