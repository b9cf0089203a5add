// The two object stores' request signatures: the published examples, and
// tables of requests signed by independent code (botocore for Signature
// Version 4, a Python hmac transcription for OSS) at a fixed time.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/http/CloudAuth.h"
#include "base/http/Digest.h"
#include "base/http/Proxy.h"
#include "base/http_stub.h"
#include "testutil.h"

namespace {

const std::string kOracle = (std::filesystem::path(__FILE__).parent_path() / "sign_oracle.py").string();

time_t utc(const char* stamp) {
  std::tm tm{};
  strptime(stamp, "%Y%m%dT%H%M%SZ", &tm);
  return timegm(&tm);
}

bool haveBotocore() {
  int status = -1;
  testutil::shell("/usr/bin/python3 -c 'import botocore' 2>/dev/null", &status);
  return status == 0;
}

}  // namespace

TEST(SignV4, ReproducesThePublishedExamples) {
  const CloudKeys keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  struct Case {
    std::string query, signature;
  };
  const std::vector<Case> cases = {
      {"lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    HTTPRequest r;
    r.method = "GET";
    r.host = "examplebucket.s3.amazonaws.com";
    r.path = "/";
    r.query = c.query;
    signV4(r, "s3", "us-east-1", keys, utc("20130524T000000Z"));
    EXPECT_EQ(r.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + c.signature)
        << c.query;
  }
}

TEST(SignV4, CompletesTheBucketHostOnceAndSignsOnlyItsHeaders) {
  HTTPRequest r;
  r.method = "get";
  r.host = "mybucket";
  r.path = "/k";
  r.headers = {{"Connection", "keep-alive"}, {"Range", "bytes=0-9"}};
  const CloudKeys keys{"AKID", "SECRET", "TOKEN"};
  signV4(r, "s3", "us-east-1", keys, utc("20211203T235959Z"));
  signV4(r, "s3", "us-east-1", keys, utc("20211204T000001Z"));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.host, "mybucket.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(r.headers["Host"], r.host);
  EXPECT_EQ(r.headers["X-Amz-Date"], "20211204T000001Z");
  EXPECT_EQ(r.headers["X-Amz-Content-SHA256"], toHex(sha256("")));
  const std::string& auth = r.headers["Authorization"];
  EXPECT_NE(auth.find("Credential=AKID/20211204/us-east-1/s3/aws4_request"), std::string::npos) << auth;
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos) << auth;
}

TEST(SignV4, RegionRedirectMovesTheBucketAndStays) {
  AWSAuth auth(nullptr, "s3");
  HTTPRequest r;
  r.host = "b.s3.us-east-1.amazonaws.com";
  r.path = "/k";
  HTTPResponse moved;
  moved.status = 301;
  moved.headers["x-amz-bucket-region"] = "eu-west-1";
  auth.handleRedirect(r, moved);
  EXPECT_EQ(r.host, "b");
  EXPECT_EQ(auth.regionOverride(), "eu-west-1");
  HTTPResponse endpoint;
  endpoint.content = "<Error><Code>PermanentRedirect</Code><Endpoint>b.s3-eu-west-1.amazonaws.com</Endpoint></Error>";
  auth.handleRedirect(r, endpoint);
  EXPECT_EQ(r.host, "b.s3-eu-west-1.amazonaws.com");
}

TEST(SignOSS, ReproducesThePublishedExample) {
  // The documentation's string to sign for a PUT with user metadata.
  const std::string toSign =
      "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
      "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson";
  EXPECT_EQ(hmacSha1Base64("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", toSign), "26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(CloudSignatures, EqualIndependentSignersOverATable) {
  if (!haveBotocore()) GTEST_SKIP() << "python3-botocore is not installed";
  using nlohmann::json;
  struct Case {
    const char* kind;
    std::string method, host, path, query;
    std::map<std::string, std::string> headers;
    std::string body, region, token;
  };
  const std::vector<Case> cases = {
      {"v4", "GET", "mybucket", "/reads/x.bam", "", {}, "", "us-east-1", ""},
      {"v4", "GET", "mybucket", "/x", "", {}, "", "eu-west-1", "SESSION/TOKEN+="},
      {"v4", "HEAD", "b", "/a/b%20c.bam", "", {{"x-amz-meta-Case", "  two   blanks  "}, {"X-Amz-Meta-B", "x"}}, "",
       "us-west-2", ""},
      {"v4", "GET", "b", "/", "prefix=a%2Fb&list-type=2&acl", {}, "", "us-east-1", ""},
      {"v4", "PUT", "b", "/up", "", {{"Content-Type", "text/plain"}}, "hello", "ap-south-1", "T"},
      {"oss", "GET", "mybucket", "/reads/x.bam", "", {}, "", "cn-hangzhou", ""},
      {"oss", "GET", "b", "/k", "b=2&a=1&acl", {{"x-oss-meta-z", "1"}, {"X-OSS-Meta-A", "2"}}, "", "cn-beijing",
       "STS"},
      {"oss", "PUT", "b", "/k", "", {{"Content-Type", "text/plain"}}, "body bytes", "cn-shanghai-internal", ""},
  };
  const char* stamp = "20211203T101500Z";
  const CloudKeys base{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  json table = json::array();
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    HTTPRequest r;
    r.method = c.method;
    r.host = c.host;
    r.path = c.path;
    r.query = c.query;
    r.body = c.body;
    for (const auto& [k, v] : c.headers) r.headers[k] = v;
    CloudKeys keys = base;
    keys.token = c.token;
    if (std::string(c.kind) == "v4") signV4(r, "s3", c.region, keys, utc(stamp));
    else signOSS(r, "oss", c.region, keys, utc(stamp));
    ours.push_back(r.headers["Authorization"]);
    std::string url = "https://" + r.host + r.path + (r.query.empty() ? "" : "?" + r.query);
    table.push_back({{"kind", c.kind}, {"method", c.method}, {"url", url}, {"headers", c.headers},
                     {"body", c.body}, {"region", c.region}, {"key", keys.accessKeyId}, {"secret", keys.secret},
                     {"token", keys.token}, {"time", stamp}});
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "cases.json", table.dump());
  testutil::ToolRun oracle = testutil::runTool("/usr/bin/python3 " + kOracle + " " + dir / "cases.json");
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::vector<std::string> theirs = testutil::lines(oracle.out);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i << " " << table[i].dump();
}

// A 301 naming the bucket's region, or an endpoint element, sends the next
// attempt to the bucket's own host, signed for its region; a scripted
// proxy stands in for the store's hosts.
TEST(AWSAuth, FollowsBucketRegionAndEndpointRedirects) {
  struct Case {
    const char* name;
    std::string moved;          // the 301 answer
    std::string secondConnect;  // the tunnel asked for after it
    std::string scope;          // of the second signature
  };
  const std::vector<Case> cases = {
      {"region header", "HTTP/1.1 301 Moved Permanently\r\nx-amz-bucket-region: eu-west-1\r\nContent-Length: 0\r\n\r\n",
       "CONNECT b.s3.eu-west-1.amazonaws.com:80 HTTP/1.1", "/eu-west-1/s3/aws4_request"},
      {"endpoint element",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 65\r\n\r\n"
       "<Error><Endpoint>b.s3-ap-south-1.amazonaws.com</Endpoint></Error>",
       "CONNECT b.s3-ap-south-1.amazonaws.com:80 HTTP/1.1", "/us-east-1/s3/aws4_request"},
  };
  const char* const names[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", "AWS_SESSION_TOKEN"};
  std::map<std::string, std::string> saved;
  for (const char* n : names)
    if (const char* v = std::getenv(n)) saved[n] = v;
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  unsetenv("AWS_SESSION_TOKEN");
  AWSCredentials credentials(kFromEnvironment, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpstub::StubServer proxy({httpstub::proxyAnswer("HTTP/1.1 200 Connection established\r\n\r\n"),
                                httpstub::send(c.moved),
                                httpstub::proxyAnswer("HTTP/1.1 200 Connection established\r\n\r\n"),
                                httpstub::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    HTTPClient client;
    client.timeouts.ioMs = 2000;
    client.opener = std::make_unique<HTTPProxyOpener>(client, "127.0.0.1", proxy.port(), "", "");
    AWSAuth auth(&credentials, "s3");
    HTTPRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = "b";
    r.path = "/key";
    HTTPResponse resp;
    ASSERT_TRUE(client.send(r, resp, auth)) << resp.content;
    EXPECT_EQ(resp.content, "ok");
    auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].head.substr(0, asked[0].head.find('\r')), "CONNECT b.s3.us-east-1.amazonaws.com:80 HTTP/1.1");
    EXPECT_EQ(asked[2].head.substr(0, asked[2].head.find('\r')), c.secondConnect);
    std::string authorization = httpstub::headerOf(asked[3].head, "Authorization");
    EXPECT_NE(authorization.find(c.scope), std::string::npos) << authorization;
  }
  for (const char* n : names) {
    if (saved.count(n)) setenv(n, saved[n].c_str(), 1);
    else unsetenv(n);
  }
}
