// Proxy choice from the environment, no_proxy, the CONNECT flow with a 407
// challenge against a scripted proxy, challenge parsing and the SOCKS5
// field limits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http/HTTPConnection.h"
#include "base/http/Proxy.h"
#include "base/http_stub.h"
#include "testutil.h"

using namespace httpstub;

namespace {

std::string firstLine(const std::string& head) { return head.substr(0, head.find('\r')); }

}  // namespace

TEST(Proxy, ChosenFromTheEnvironmentWithThePasswordMasked) {
  struct Case {
    const char* value;
    const char* described;
  };
  const std::vector<Case> cases = {
      {"user:pw@proxy:3128", "http://user:***@proxy:3128"},
      {"http://proxy:3128/", "http://proxy:3128"},
      {"https://proxy:3128", "DIRECT"},
      {"socks://proxy", "socks5://proxy:socks"},
      {"socks5://u:secret@127.0.0.1:1080", "socks5://u:***@127.0.0.1:1080"},
  };
  const char* saved = std::getenv("http_proxy");
  std::string savedValue = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("http_proxy", c.value, 1);
    HTTPClient client;
    EXPECT_EQ(client.opener->describe(), c.described) << c.value;
  }
  if (saved) setenv("http_proxy", savedValue.c_str(), 1);
  else unsetenv("http_proxy");
}

TEST(Proxy, NoProxyEntriesAreHostSuffixes) {
  struct Case {
    std::vector<std::string> list;
    const char* host;
    bool direct;
  };
  const std::vector<Case> cases = {
      {{".example", "localhost"}, "a.example", true},
      {{".example", "localhost"}, "LOCALHOST", true},
      {{".example", "localhost"}, "example", false},
      {{".example", " localhost"}, "localhost", false},
      {{""}, "anything", true},
      {{"*"}, "anything", true},
      {{}, "/", true},
      {{}, "host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bypassProxy(c.host, c.list), c.direct) << c.host;
}

TEST(Proxy, ChallengesParse) {
  struct Case {
    const char* value;
    std::vector<std::string> schemes;  // empty: the parse fails
  };
  const std::vector<Case> cases = {
      {"Basic realm=\"x\"", {"basic"}},
      {"Basic", {"basic"}},
      {"Negotiate", {"negotiate"}},
      {"Negotiate abc==", {}},
      {"Digest realm=\"a\", qop=\"auth\", Basic realm=\"b\"", {"digest", "basic"}},
      {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"", {"newauth", "basic"}},
      {"", {}},
      {"Basic realm=\"unterminated", {}},
  };
  for (const Case& c : cases) {
    std::vector<AuthChallenge> parsed;
    bool ok = parseChallenges(c.value, parsed);
    std::vector<std::string> schemes;
    for (const AuthChallenge& a : parsed) schemes.push_back(a.scheme);
    EXPECT_EQ(ok, !c.schemes.empty()) << c.value;
    if (ok) {
      EXPECT_EQ(schemes, c.schemes) << c.value;
    }
  }
}

TEST(Proxy, ConnectAnswersA407ChallengeOnceAndKeepsTheCredentials) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  StubServer proxy({proxyAnswer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                "realm=\"x\"\r\nContent-Length: 0\r\n\r\n"),
                    proxyAnswer("HTTP/1.1 200 Connection established\r\n\r\n"), send(ok),
                    proxyAnswer("HTTP/1.1 200 Connection established\r\n\r\n"), send(ok)});
  HTTPClient client;
  client.opener = std::make_unique<HTTPProxyOpener>(client, "127.0.0.1", proxy.port(), "user", "pw");
  HTTPAuth plain;
  for (const char* url : {"http://target.example/x", "http://other.example/y"}) {
    HTTPRequest req;
    initGetRequest(req, url);
    HTTPResponse resp;
    ASSERT_TRUE(client.send(req, resp, plain)) << resp.content;
    EXPECT_EQ(resp.content, "ok");
  }
  auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 5u);
  const std::string basic = "Basic dXNlcjpwdw==";  // user:pw
  EXPECT_EQ(firstLine(asked[0].head), "CONNECT target.example:80 HTTP/1.1");
  EXPECT_EQ(headerOf(asked[0].head, "Proxy-Authorization"), "");
  EXPECT_EQ(firstLine(asked[1].head), "CONNECT target.example:80 HTTP/1.1");
  EXPECT_EQ(headerOf(asked[1].head, "Proxy-Authorization"), basic);
  EXPECT_EQ(firstLine(asked[2].head), "GET /x HTTP/1.1");
  EXPECT_EQ(headerOf(asked[2].head, "Proxy-Authorization"), "");  // never sent past the proxy
  EXPECT_EQ(headerOf(asked[3].head, "Proxy-Authorization"), basic);
  EXPECT_EQ(firstLine(asked[4].head), "GET /y HTTP/1.1");
}

TEST(Proxy, ConnectFailuresKeepTheProxysAnswer) {
  struct Case {
    const char* name;
    std::vector<Json> answers;
    int status;
    const char* content;
  };
  const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: ";
  const std::vector<Case> cases = {
      {"only negotiate", {proxyAnswer(challenge + "Negotiate\r\n\r\n")}, 407,
       "Unsupported authentication scheme: negotiate\n"},
      {"rejected twice",
       {proxyAnswer(challenge + "Basic realm=\"x\"\r\n\r\n"), proxyAnswer(challenge + "Basic realm=\"x\"\r\n\r\n")},
       407, "Proxy authentication failed\n"},
      {"forbidden target", {proxyAnswer("HTTP/1.1 403 Forbidden\r\n\r\n")}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer proxy = c.answers.size() == 1 ? StubServer({c.answers[0]}) : StubServer({c.answers[0], c.answers[1]});
    HTTPClient client;
    client.timeouts.ioMs = 2000;
    client.opener = std::make_unique<HTTPProxyOpener>(client, "127.0.0.1", proxy.port(), "user", "secret-pw");
    HTTPRequest req;
    initGetRequest(req, "http://target.example/x");
    HTTPResponse resp;
    HTTPAuth plain;
    EXPECT_FALSE(client.send(req, resp, plain));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content, c.content);
    EXPECT_EQ(resp.content.find("secret-pw"), std::string::npos);
  }
}

TEST(Proxy, Socks5RefusesFieldsOverTheProtocolsLimit) {
  const std::string longText(256, 'x');
  struct Case {
    std::string user, password, host;
  };
  const std::vector<Case> cases = {
      {longText, "pw", "host"},
      {"user", longText, "host"},
      {"user", "pw", longText},
  };
  for (const Case& c : cases) {
    HTTPClient client;
    // Nothing listens on port 1: a connection attempt would say so instead.
    client.opener = std::make_unique<SOCKS5Opener>(client, "127.0.0.1", "1", c.user, c.password);
    HTTPRequest req;
    initGetRequest(req, "http://" + c.host + "/x");
    HTTPResponse resp;
    EXPECT_EQ(client.opener->open(req, resp), nullptr);
    EXPECT_EQ(resp.status, 400);
    EXPECT_NE(resp.content.find("255 bytes"), std::string::npos) << resp.content;
  }
}
