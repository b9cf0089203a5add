// The HTTP client against a scripted server on 127.0.0.1: response framing,
// keep-alive pooling, redirects, 429 back-off, timeouts; and the URL and
// string utilities beside it.
#include <gtest/gtest.h>

#include <chrono>

#include "base/http/HTTPClient.h"
#include "base/http/Proxy.h"
#include "base/stringcodec.h"
#include "base/http_stub.h"
#include "testutil.h"

using namespace httpstub;

namespace {

// A client that gives up quickly and retries without long pauses.
void quick(HTTPClient& client) {
  // Connect within 2 s, wait at most 1 s for reads and writes, and pause only 1 ms before retries,
  // so a 429 test does not sleep.
  client.timeouts.connectMs = 2000;
  client.timeouts.ioMs = 1000;
  client.timeouts.backoffMs = 1;
}

struct Exchange {
  bool ok;
  HTTPResponse response;
};

// The method is set after initGetRequest, which lets HEAD reuse this helper; ok is send's result,
// and response holds either the reply or the error text.
Exchange getFrom(HTTPClient& client, const std::string& url, const char* method = "GET") {
  HTTPRequest req;
  initGetRequest(req, url);
  req.method = method;
  HTTPAuth plain;
  Exchange e;
  e.ok = client.send(req, e.response, plain);
  return e;
}

}  // namespace

TEST(HTTPClient, ResponsesAreReadOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::string answer;
    const char* method;
    bool ok;
    int status;
    std::string content;
  };
  // Malformed or cut-short answers must fail. The check at the end of the loop expects status 400
  // with error text in content in those cases. HEAD reads no body despite Content-Length 100. With
  // neither a length nor chunking, the body runs until the server closes.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", true, 200, "hello"},
      {"reason with spaces", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "GET", true, 404, ""},
      {"version 2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", false, 0, ""},
      {"not http", "FOO 200 OK\r\n\r\n", "GET", false, 0, ""},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\nContent-Length: 0\r\n\r\n", "GET", false, 0, ""},
      {"continuation first", "HTTP/1.1 200 OK\r\n\tx\r\nContent-Length: 0\r\n\r\n", "GET", false, 0, ""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "GET", false, 0, ""},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", "GET", false, 0, ""},
      {"head with length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "HEAD", true, 200, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n", "GET", true,
       200, "hello"},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: 1\r\n\r\n",
       "GET", true, 200, "ab"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "GET", false, 0, ""},
      {"chunks end before the last size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "GET", false, 0, ""},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET", false, 0, ""},
      {"body framed by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "GET", true, 200, "until the end"},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Le", "GET", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The true makes the stub close after sending, which ends the close-framed and truncated
    // answers.
    StubServer server({send(c.answer, true)});
    ASSERT_TRUE(server.ready());
    HTTPClient client;
    quick(client);
    Exchange e = getFrom(client, server.url("/x"), c.method);
    EXPECT_EQ(e.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(e.response.status, c.status);
      EXPECT_EQ(e.response.content, c.content);
    } else {
      EXPECT_EQ(e.response.status, 400);
      EXPECT_FALSE(e.response.content.empty());
    }
  }
}

TEST(HTTPClient, HeadersAreJoinedAndLowerCased) {
  // Repeated names are joined with a comma under the lower-cased name, values lose their
  // surrounding spaces, and a continuation line is added after a tab: "b" plus "\tmore" gives
  // "b\tmore".
  StubServer server({send("HTTP/1.1 200 OK\r\nX-A: one\r\nx-a: two\r\nX-B:  b  \r\n\tmore\r\nContent-Length: 0\r\n\r\n")});
  HTTPClient client;
  quick(client);
  Exchange e = getFrom(client, server.url("/"));
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.response.headers["x-a"], "one,two");
  EXPECT_EQ(e.response.headers["x-b"], "b\tmore");
  // The request head shows the path, a Host with the port, and that the client asks to keep the
  // connection.
  std::string head = server.requests().at(0).head;
  EXPECT_EQ(head.substr(0, head.find('\r')), "GET / HTTP/1.1");
  EXPECT_EQ(headerOf(head, "Host"), "127.0.0.1:" + server.port());
  EXPECT_EQ(headerOf(head, "Connection"), "keep-alive");
}

TEST(HTTPClient, ConnectionsArePooledUnlessEitherSideCloses) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string first;
    bool closeRequest;
    int connections;
  };
  // One connection means the second request reused the pooled one; two means the first was
  // dropped.
  const std::vector<Case> cases = {
      {"keep-alive", ok, false, 1},
      {"request asks to close", ok, true, 2},
      {"response says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 2},
      {"server closed the idle connection", ok + std::string(), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This case is known by its name only, because its first answer is the same text as ok.
    bool serverCloses = std::string(c.name) == "server closed the idle connection";
    StubServer server({send(c.first, serverCloses), send(ok)});
    HTTPClient client;
    quick(client);
    HTTPRequest req;
    initGetRequest(req, server.url("/a"));
    req.closeConnection = c.closeRequest;
    HTTPResponse resp;
    HTTPAuth plain;
    ASSERT_TRUE(client.send(req, resp, plain));
    // Gives the stub's close time to reach the client, so the pooled connection is already dead
    // when the second request tries it.
    if (serverCloses) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Exchange second = getFrom(client, server.url("/b"));
    ASSERT_TRUE(second.ok) << second.response.content;
    EXPECT_EQ(second.response.content, "ok");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(HTTPClient, RedirectsAndTooManyRequestsEndAfterFiveAttempts) {
  for (int status : {302, 429}) {
    SCOPED_TRACE(status);
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Again\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    // The final true lets the single scripted answer serve every request, so only the client's
    // limit ends the loop. After five attempts the last 302 or 429 comes back as a successful
    // exchange.
    StubServer server({send(answer)}, true);
    HTTPClient client;
    quick(client);
    Exchange e = getFrom(client, server.url("/first"));
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.response.status, status);
    EXPECT_EQ(server.requests().size(), 5u);
  }
}

TEST(HTTPClient, AbsoluteRedirectMovesHostPortAndPathAndKeepsQuery) {
  StubServer target({send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere")});
  StubServer first({send("HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" + target.port() +
                         "/moved/x\r\nContent-Length: 0\r\n\r\n")});
  HTTPClient client;
  quick(client);
  // The query of the first URL is carried onto the redirect's new path.
  Exchange e = getFrom(client, first.url("/orig?q=1"));
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.response.content, "here");
  std::string head = target.requests().at(0).head;
  EXPECT_EQ(head.substr(0, head.find('\r')), "GET /moved/x?q=1 HTTP/1.1");
  EXPECT_EQ(headerOf(head, "Host"), "127.0.0.1:" + target.port());
}

TEST(HTTPClient, SilentServerTimesOutInsteadOfHanging) {
  // The stub never answers, so only the 1 s ioMs limit ends the wait, as a transport error.
  StubServer server({stall()});
  HTTPClient client;
  quick(client);
  Exchange e = getFrom(client, server.url("/"));
  EXPECT_FALSE(e.ok);
  EXPECT_TRUE(e.response.transportError);
  EXPECT_NE(e.response.content.find("timed out"), std::string::npos) << e.response.content;
}

TEST(HTTPClient, FailuresToConnectAreReported) {
  HTTPClient client;
  quick(client);
  // The .invalid name never resolves, so the failure is reported in reason and content without any
  // server.
  Exchange unknown = getFrom(client, "http://no-such-host.invalid/x");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.response.reason, "Failed to open connection");
  EXPECT_EQ(unknown.response.content.rfind("Failed to resolve hostname no-such-host.invalid", 0), 0u);
  Exchange scheme = getFrom(client, "ftp://127.0.0.1/x");
  EXPECT_FALSE(scheme.ok);
  EXPECT_EQ(scheme.response.reason, "Unknown scheme ftp");
}

TEST(HTTPUtilities, ParseUrl) {
  struct Case {
    std::string url, scheme, host, port, user, password, path, query;
  };
  // Without a scheme the path starts at the first slash. User and password split at the colon. A
  // colon after the host's slash stays in the path. A trailing "?" gives an empty query.
  const std::vector<Case> cases = {
      {"host/p", "", "host", "", "", "", "/p", ""},
      {"http://u:pw@h:8080/a/b?c=d", "http", "h", "8080", "u", "pw", "/a/b", "c=d"},
      {"https://h", "https", "h", "", "", "", "", ""},
      {"s3://bucket/key/with:colon", "s3", "bucket", "", "", "", "/key/with:colon", ""},
      {"http://onlyuser@h/x?", "http", "h", "", "onlyuser", "", "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string scheme, host, port, user, password, path, query;
    parseUrl(c.url, scheme, host, port, user, password, path, query);
    EXPECT_EQ(std::vector<std::string>({scheme, host, port, user, password, path, query}),
              std::vector<std::string>({c.scheme, c.host, c.port, c.user, c.password, c.path, c.query}));
  }
}

TEST(HTTPUtilities, SplitJoinAndKeyValues) {
  // Splitting keeps every empty field. Joining writes no separator before a leading empty string
  // but keeps one before a trailing empty one.
  EXPECT_EQ(splitAtChar("", ','), std::vector<std::string>({""}));
  EXPECT_EQ(splitAtChar("a,,b,", ','), std::vector<std::string>({"a", "", "b", ""}));
  EXPECT_EQ(joinStrings({"", "b"}, ','), "b");
  EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
  EXPECT_EQ(joinStrings({"a", ""}, ','), "a,");
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // The empty pair between "&&" is kept as key "". The first of two equal keys wins, and only the
  // first "=" splits key from value.
  const std::vector<Case> cases = {
      {"a=1&&b=2&", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"x", {{"x", ""}}},
      {"", {}},
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> map;
    parseKeyValues(c.text, map, '&', '=');
    EXPECT_EQ(map, c.expected) << c.text;
  }
}

TEST(HTTPUtilities, Base64AgreesWithTheBase64Tool) {
  testutil::TempDir dir;
  // The lengths sit around the 48 bytes that fill one 64-character line; in line mode that line
  // also gets its newline, giving 65.
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 200}) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += char((i * 37 + 11) & 0xff);
    for (bool noNewlines : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (noNewlines ? " one line" : " lines"));
      std::string text = base64Encode(bytes.data(), bytes.size(), noNewlines);
      if (n == 48) {
        EXPECT_EQ(text.size(), noNewlines ? 64u : 65u);
      }
      testutil::writeFile(dir / "t", text);
      // Each encoding must decode with the system base64 tool as well as with base64Decode.
      EXPECT_EQ(testutil::shell("base64 -d " + dir / "t"), bytes);
      std::vector<uint8_t> back;
      int64_t got = base64Decode(text, back);
      // base64Decode returns the decoded length; a negative result is taken as zero before
      // comparing.
      back.resize(size_t(std::max<int64_t>(got, 0)));
      EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
    }
  }
}

TEST(HTTPUtilities, ExchangesNeverShowCredentials) {
  HTTPRequest req;
  initGetRequest(req, "https://h/p");
  // Four of these headers carry credentials or tokens, and none of their values may reach stderr,
  // while the harmless Range header is printed in full.
  req.headers = {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=deadbeef"},
                 {"Proxy-Authorization", "Basic c2VjcmV0"},
                 {"X-Amz-Security-Token", "TOKEN123"},
                 {"X-OSS-Security-Token", "OSSTOKEN"},
                 {"Range", "bytes=0-1"}};
  HTTPResponse resp;
  resp.status = 403;
  resp.reason = "Forbidden";
  testing::internal::CaptureStderr();
  printExchange(req, resp);
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* secret : {"deadbeef", "c2VjcmV0", "TOKEN123", "OSSTOKEN", "AKID"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in\n" << err;
  EXPECT_NE(err.find("Range: bytes=0-1"), std::string::npos);
}
