#include "base/http/Proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/http/HTTPConnection.h"
#include "base/stringcodec.h"

namespace {

const char* env(const char* lowerName, const char* upperName) {
  const char* v = std::getenv(lowerName);
  return v ? v : std::getenv(upperName);
}

void openFailure(HTTPResponse& response, const std::string& message, bool transport = false) {
  response.status = 400;
  response.reason = "Failed to open connection";
  response.content = message + "\n";
  response.transportError = transport;
}

// The target's port as a number: decimal text, or a service name.
int targetPort(const HTTPRequest& request, HTTPResponse& response) {
  const std::string& text = request.port.empty() ? request.scheme : request.port;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (n > 0 && n < 65536) return int(n);
  } else if (servent* s = getservbyname(text.c_str(), nullptr)) {
    return ntohs(uint16_t(s->s_port));
  }
  openFailure(response, "Unknown port " + text);
  return -1;
}

std::string maskedUserInfo(const std::string& user, const std::string& password) {
  if (user.empty() && password.empty()) return "";
  return user + (password.empty() ? "" : ":***") + "@";
}

constexpr const char* kSeparators = "\"(),/:;<=>?@[\\]{} \t";

bool isTokenChar(char c) { return c > 32 && c < 127 && !std::strchr(kSeparators, c); }

}  // namespace

// ---------------------------------------------------------------------------
// Choosing the opener

bool bypassProxy(const std::string& host, const std::vector<std::string>& noProxyList) {
  if (host == "/") return true;
  for (const std::string& entry : noProxyList) {
    if (entry == "*") return true;
    if (entry.size() <= host.size() &&
        strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0)
      return true;
  }
  return false;
}

bool bypassProxy(const std::string& host) {
  static const std::vector<std::string> list = [] {
    const char* v = env("no_proxy", "NO_PROXY");
    return v ? splitAtChar(v, ',') : std::vector<std::string>{};
  }();
  return bypassProxy(host, list);
}

void loadProxyConfig(HTTPClient& client) {
  client.opener.reset();
  if (const char* value = env("http_proxy", "HTTP_PROXY")) {
    std::string scheme, user, password, host, port, path, query;
    parseUrl(value, scheme, host, port, user, password, path, query);
    if (scheme.empty()) scheme = "http";
    if (port.empty()) port = scheme;
    if (scheme == "http")
      client.opener = std::make_unique<HTTPProxyOpener>(client, host, port, user, password);
    else if (scheme == "socks" || scheme == "socks5")
      client.opener = std::make_unique<SOCKS5Opener>(client, host, port, user, password);
  }
  if (!client.opener) client.opener = std::make_unique<HTTPOpener>(client);
}

// ---------------------------------------------------------------------------
// Basic authentication and challenges

void BasicAuth::authorize(HTTPRequest& request) {
  std::string credentials = request.user + ":" + request.password;
  request.headers.emplace(forProxy_ ? "Proxy-Authorization" : "Authorization",
                          "Basic " + base64Encode(credentials.data(), credentials.size(), true));
}

bool parseChallenges(const std::string& value, std::vector<AuthChallenge>& challenges) {
  challenges.clear();
  size_t i = 0, n = value.size();
  auto skipBlanks = [&] {
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&](size_t maxLength, std::string& out) {
    size_t start = i;
    while (i < n && isTokenChar(value[i])) ++i;
    out = value.substr(start, i - start);
    return !out.empty() && out.size() <= maxLength;
  };
  auto lowered = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  skipBlanks();
  if (i >= n) return false;
  std::string pending;  // a name read as a parameter that turned out to start the next challenge
  for (;;) {
    AuthChallenge challenge;
    // A scheme found while reading parameters is already followed by its
    // blanks: its parameters start here.
    bool paramsNext = !pending.empty();
    if (pending.empty()) {
      if (!token(1023, challenge.scheme)) return false;
    } else {
      challenge.scheme = pending;
      pending.clear();
    }
    challenge.scheme = lowered(challenge.scheme);
    if (!paramsNext) {
      if (i >= n) {
        challenges.push_back(challenge);
        break;
      }
      if (value[i] == ',') {
        ++i;
        skipBlanks();
        challenges.push_back(challenge);
        if (i >= n) break;
        continue;
      }
      if (value[i] != ' ' && value[i] != '\t') return false;
      skipBlanks();
      if (i >= n) {
        challenges.push_back(challenge);
        break;
      }
    }
    bool next = false;
    while (i < n) {
      std::string name;
      if (!token(1023, name)) return false;
      skipBlanks();
      if (i >= n) return false;
      if (value[i] != '=') {
        pending = name;
        next = true;
        break;
      }
      ++i;
      skipBlanks();
      std::string v;
      if (i < n && value[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          char c = value[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\' && i < n) c = value[i++];
          v += c;
          if (v.size() > 1023) return false;
        }
        if (!closed) return false;
      } else if (!token(SIZE_MAX, v)) {
        return false;
      }
      skipBlanks();
      if (i < n && value[i] != ',') return false;
      if (i < n) ++i;
      challenge.params.emplace(lowered(name), v);
      skipBlanks();
    }
    challenges.push_back(challenge);
    if (!next) break;
  }
  return !challenges.empty();
}

// ---------------------------------------------------------------------------
// HTTP proxy

HTTPProxyOpener::HTTPProxyOpener(HTTPClient& client, std::string host, std::string port, std::string user,
                                 std::string password)
    : HTTPOpener(client), host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
      password_(std::move(password)) {}

std::string HTTPProxyOpener::describe() const {
  return "http://" + maskedUserInfo(user_, password_) + host_ + (port_.empty() ? "" : ":" + port_);
}

std::string HTTPProxyOpener::routeKey(const HTTPRequest& request) const {
  if (request.noProxy || bypassProxy(request.host)) return poolKey(request);
  return "tunnel " + poolKey(request);
}

std::shared_ptr<HTTPAuth> HTTPProxyOpener::authenticator() const {
  std::lock_guard<std::mutex> lock(authLock_);
  return auth_;
}

bool HTTPProxyOpener::handleChallenge(HTTPResponse& response) {
  auto it = response.headers.find("proxy-authenticate");
  if (it == response.headers.end()) return false;
  std::vector<AuthChallenge> challenges;
  if (!parseChallenges(it->second, challenges)) {
    response.content = "Failed to parse authentication challenge: " + it->second + "\n";
    return false;
  }
  if (authenticator()) {
    response.content = "Proxy authentication failed\n";
    return false;
  }
  response.content.clear();
  for (const AuthChallenge& c : challenges) {
    if (c.scheme == "basic") {
      std::lock_guard<std::mutex> lock(authLock_);
      auth_ = std::make_shared<BasicAuth>(true);
      return true;
    }
    response.content += "Unsupported authentication scheme: " + c.scheme + "\n";
  }
  return false;
}

std::unique_ptr<HTTPConnection> HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response) {
  if (request.noProxy || bypassProxy(request.host)) return HTTPOpener::open(request, response);
  int port = targetPort(request, response);
  if (port < 0) return nullptr;
  std::string key = routeKey(request);
  if (auto pooled = takePooled(key)) return pooled;

  HTTPRequest connect;
  connect.method = "CONNECT";
  connect.scheme = "http";
  connect.host = host_;
  connect.port = port_;
  connect.user = user_;
  connect.password = password_;
  connect.path = request.host + ":" + std::to_string(port);
  connect.headers["Host"] = connect.path;
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<HTTPConnection> c = connectTo(host_, port_, false, "", response);
    if (!c) return nullptr;
    if (auto auth = authenticator()) auth->authorize(connect);
    response.headers.clear();
    response.content.clear();
    // A tunnel's answer has no body; any other answer's is not needed, as
    // that connection is closed.
    if (!writeRequest(*c, connect) || !readResponse(*c, response, true)) {
      openFailure(response, "Proxy " + describe() + ": " + (c->failure().empty() ? "bad answer" : c->failure()),
                  true);
      return nullptr;
    }
    if (response.status == 407 && round == 0) {
      int status = response.status;
      std::string reason = response.reason;
      if (!handleChallenge(response)) {
        response.status = status;
        response.reason = reason;
        if (response.content.empty()) response.content = "Proxy authentication required\n";
        return nullptr;
      }
      continue;
    }
    if (response.status != 200) {
      if (response.status == 407) response.content = "Proxy authentication failed\n";
      return nullptr;
    }
    response.headers.clear();
    response.content.clear();
    if (request.scheme == "https" && !startTls(*c, request.host, response)) return nullptr;
    return c;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// SOCKS5 (RFC 1928, user name and password by RFC 1929)

SOCKS5Opener::SOCKS5Opener(HTTPClient& client, std::string host, std::string port, std::string user,
                           std::string password)
    : HTTPOpener(client), host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
      password_(std::move(password)) {}

std::string SOCKS5Opener::describe() const {
  return "socks5://" + maskedUserInfo(user_, password_) + host_ + (port_.empty() ? "" : ":" + port_);
}

std::string SOCKS5Opener::routeKey(const HTTPRequest& request) const {
  if (request.noProxy || bypassProxy(request.host)) return poolKey(request);
  return "socks " + poolKey(request);
}

std::unique_ptr<HTTPConnection> SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response) {
  if (request.noProxy || bypassProxy(request.host)) return HTTPOpener::open(request, response);
  int port = targetPort(request, response);
  if (port < 0) return nullptr;
  // Each field has a one-byte length in the protocol.
  if (user_.size() > 255 || password_.size() > 255) {
    openFailure(response, "SOCKS5 user name or password longer than 255 bytes");
    return nullptr;
  }
  if (request.host.size() > 255) {
    openFailure(response, "Host name longer than 255 bytes for SOCKS5: " + request.host.substr(0, 64) + "...");
    return nullptr;
  }
  std::string key = routeKey(request);
  if (auto pooled = takePooled(key)) return pooled;
  std::unique_ptr<HTTPConnection> c = connectTo(host_, port_, false, "", response);
  if (!c) return nullptr;

  auto exchange = [&](const std::string& message, size_t answer, std::string& reply) {
    reply.clear();
    if (c->writeAll(message) && c->readExact(reply, answer)) return true;
    openFailure(response, "SOCKS5 proxy " + describe() + ": " + c->failure(), true);
    return false;
  };
  std::string reply;
  std::string greeting = user_.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (!exchange(greeting, 2, reply)) return nullptr;
  if (uint8_t(reply[0]) != 5) {
    openFailure(response, "Unknown SOCKS version " + std::to_string(uint8_t(reply[0])));
    return nullptr;
  }
  if (reply[1] == 2) {
    std::string auth = "\x01";
    auth += char(user_.size());
    auth += user_;
    auth += char(password_.size());
    auth += password_;
    if (!exchange(auth, 2, reply)) return nullptr;
    if (reply[0] != 1) {
      openFailure(response, "Unknown basic auth version " + std::to_string(uint8_t(reply[0])));
      return nullptr;
    }
    if (reply[1] != 0) {
      openFailure(response, "SOCKS5 proxy " + describe() + ": basic auth failed");
      return nullptr;
    }
  } else if (reply[1] != 0) {
    openFailure(response, "SOCKS5 proxy " + describe() + ": auth methods not supported");
    return nullptr;
  }

  std::string connect("\x05\x01\x00", 3);
  unsigned char address[16];
  if (inet_pton(AF_INET, request.host.c_str(), address) == 1) {
    connect += '\x01';
    connect.append(reinterpret_cast<char*>(address), 4);
  } else if (inet_pton(AF_INET6, request.host.c_str(), address) == 1) {
    connect += '\x04';
    connect.append(reinterpret_cast<char*>(address), 16);
  } else {
    connect += '\x03';
    connect += char(request.host.size());
    connect += request.host;
  }
  connect += char(port >> 8);
  connect += char(port & 0xff);
  if (!exchange(connect, 4, reply)) return nullptr;
  static const char* const kReplies[] = {"",
                                         "General SOCKS server failure",
                                         "Connection not allowed by ruleset",
                                         "Network unreachable",
                                         "Host unreachable",
                                         "Connection refused",
                                         "TTL expired",
                                         "Command not supported",
                                         "Address type not supported"};
  if (uint8_t(reply[0]) != 5) {
    openFailure(response, "Unknown SOCKS version " + std::to_string(uint8_t(reply[0])));
    return nullptr;
  }
  uint8_t code = uint8_t(reply[1]);
  if (code != 0 || reply[2] != 0) {
    openFailure(response, std::string("SOCKS5 proxy ") + describe() + ": " +
                              (code >= 1 && code <= 8 ? kReplies[code] : "SOCKS protocol error"));
    return nullptr;
  }
  std::string bound;
  bool ok = true;
  switch (reply[3]) {
    case 1: ok = c->readExact(bound, 6); break;
    case 4: ok = c->readExact(bound, 18); break;
    case 3:
      if ((ok = c->readExact(bound, 1))) ok = c->readExact(bound, uint8_t(bound[0]) + 2u);
      break;
    default:
      openFailure(response, "SOCKS5 proxy " + describe() + ": SOCKS protocol error");
      return nullptr;
  }
  if (!ok) {
    openFailure(response, "SOCKS5 proxy " + describe() + ": " + c->failure(), true);
    return nullptr;
  }
  if (request.scheme == "https" && !startTls(*c, request.host, response)) return nullptr;
  return c;
}
