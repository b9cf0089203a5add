// The driver reading its reference, reads, indexes and known sites by URL
// from a private nginx, over http and over https, against the same run on
// the local files; and the failures a user meets with remote inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "readdata/s3file/remote_servers.h"
#include "testutil.h"

using namespace testutil;
using namespace remotetest;

namespace {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// Header and records of a BAM, the command lines of its @PG lines aside
// (they name the inputs).
std::string bamText(const std::string& path) {
  return shell("samtools view -h --no-PG " + quote(path) + " | sed 's/\\tCL:[^\\t]*//'");
}

class RemoteRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("nginx") || !haveTool("samtools") || !haveTool("openssl")) return;
    dir_ = new TempDir();
    const std::string data = *dir_ / "data";
    std::filesystem::create_directory(data);
    // Reads over more than one mebibyte, so that refills are ranges.  The
    // merge depends only on the fixtures: it is made once per build tree
    // (ctest runs every case in a process of its own) and moved into place
    // whole.
    const std::string merged = std::string(VQ_BUILD_DIR) + "/remote-input-1";
    if (!exists(merged + "/x.bam.bai")) {
      TempDir made;
      int status = -1;
      shell("samtools merge -f -o " + quote(made / "x.bam") + " " + fixture::kSample1 + " " + fixture::kSample2 +
                " " + fixture::kData + "/reads/sample3.bam " + fixture::kDups + " && samtools index " +
                quote(made / "x.bam"),
            &status);
      if (status != 0) return;
      std::rename(made.path().c_str(), merged.c_str());
    }
    for (const char* f : {"x.bam", "x.bam.bai"}) std::filesystem::create_symlink(merged + "/" + f, data + "/" + f);
    const std::string cram = fixture::kData + "/reads/sample1.cram";
    for (const std::string& f :
         {fixture::kRef, fixture::kRef + ".fai", fixture::kTruth, fixture::kTruth + ".tbi", cram, cram + ".crai"})
      std::filesystem::create_symlink(f, data + "/" + std::filesystem::path(f).filename().string());
    if (!makeCertificates(dir_->path(), "localhost", "DNS:localhost") ||
        !makeCertificates(dir_->path(), "default", "DNS:default.invalid"))
      return;
    nginx_ = new Nginx(data, dir_->path());
  }
  // The proxies start when a test first needs them; null without the tool.
  static Proxy* squid() {
    if (!squid_ && haveTool("squid") && haveTool("htpasswd"))
      squid_ = new Proxy(Proxy::kSquid, "squser", kProxyPassword);
    return squid_;
  }
  static Proxy* dante() {
    if (!dante_ && haveTool("danted")) dante_ = new Proxy(Proxy::kDante, "", "");
    return dante_;
  }
  static Proxy* microsocks() {
    if (!microsocks_ && haveTool("microsocks")) microsocks_ = new Proxy(Proxy::kMicrosocks, "msuser", kProxyPassword);
    return microsocks_;
  }
  static void TearDownTestSuite() {
    for (Proxy*& p : {std::ref(squid_), std::ref(dante_), std::ref(microsocks_)}) {
      delete p;
      p = nullptr;
    }
    delete nginx_;
    delete dir_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_ || !nginx_->ready())
      GTEST_SKIP() << "needs nginx, samtools and openssl" << (nginx_ ? ": " + nginx_->errors() : "");
    nginx_->takeLog();
  }
  static std::string local(const std::string& name) { return *dir_ / ("data/" + name); }
  static std::string caFile() { return *dir_ / "ca.pem"; }

  // Proxy settings for a run: this proxy for every host.
  static std::map<std::string, std::string> via(const std::string& proxyUrl) {
    return {{"http_proxy", proxyUrl}, {"HTTP_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""}};
  }

  static constexpr const char* kProxyPassword = "pr0xy-s3cret";
  TempDir out;
  static TempDir* dir_;
  static Nginx* nginx_;
  static Proxy *squid_, *dante_, *microsocks_;
};
TempDir* RemoteRun::dir_ = nullptr;
Nginx* RemoteRun::nginx_ = nullptr;
Proxy* RemoteRun::squid_ = nullptr;
Proxy* RemoteRun::dante_ = nullptr;
Proxy* RemoteRun::microsocks_ = nullptr;

}  // namespace

TEST_F(RemoteRun, ReadWriterAndQualCalByUrlEqualTheLocalRuns) {
  auto runBoth = [&](const std::string& base, const std::string& tag, const std::map<std::string, std::string>& env) {
    RunResult r = run({kDriver, "-r", base + "/ref.fa", "-i", base + "/x.bam", "-t", "8", "--algo", "ReadWriter",
                       out / (tag + ".bam"), "--algo", "QualCal", "-k", base + "/truth.vcf.gz",
                       out / (tag + ".table")},
                      env);
    EXPECT_EQ(r.status, 0) << tag << "\n" << r.err;
  };
  runBoth(*dir_ / "data", "local", {});
  const std::string localBam = bamText(out / "local.bam");
  const std::string localTable = readFile(out / "local.table");
  ASSERT_FALSE(localTable.empty());

  struct Route {
    std::string name, base;
    std::map<std::string, std::string> env;
  };
  std::vector<Route> routes = {
      {"http", nginx_->http(), via("")},
      {"https", nginx_->https(), {{"SSL_CERT_FILE", caFile()}, {"http_proxy", ""}, {"HTTP_PROXY", ""}}},
  };
  std::string skipped;
  auto add = [&](Proxy* proxy, const char* name, const std::string& base, std::map<std::string, std::string> env) {
    if (!proxy || !proxy->ready()) {
      skipped += std::string(" ") + name + (proxy ? ": " + proxy->errors() : std::string());
      return;
    }
    for (const auto& [k, v] : via(proxy->url())) env[k] = v;
    routes.push_back({name, base, env});
  };
  add(squid(), "https through squid", nginx_->https(), {{"SSL_CERT_FILE", caFile()}});
  add(dante(), "http through dante", nginx_->http(), {});
  add(microsocks(), "https through microsocks", nginx_->https(), {{"SSL_CERT_FILE", caFile()}});
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    runBoth(route.base, route.name, route.env);
    EXPECT_EQ(bamText(out / (route.name + ".bam")), localBam);
    EXPECT_EQ(readFile(out / (route.name + ".table")), localTable);

    // One size request per opened object, ranges of 1 MiB (or to the end),
    // connections reused.
    std::map<std::string, int> heads, gets;
    std::set<std::string> connections;
    int requests = 0;
    for (const auto& f : nginx_->takeLog()) {
      ASSERT_EQ(f.size(), 5u);
      ++requests;
      connections.insert(f[0]);
      if (f[1] == "HEAD") {
        heads[f[2]]++;
        continue;
      }
      gets[f[2]]++;
      EXPECT_EQ(f[4], "206") << f[2] << " " << f[3];
      ASSERT_EQ(f[3].rfind("bytes=", 0), 0u) << f[3];
      int64_t first = std::stoll(f[3].substr(6)), last = std::stoll(f[3].substr(f[3].find('-') + 1));
      const int64_t size = int64_t(std::filesystem::file_size(local(f[2].substr(1))));
      EXPECT_TRUE(last - first + 1 == (1 << 20) || last == size - 1) << f[2] << " " << f[3];
    }
    // The eight walkers read through duplicates, which ask for no size.
    EXPECT_LE(heads["/x.bam"], 3);
    EXPECT_GE(gets["/x.bam"], 2);
    EXPECT_LT(int(connections.size()), requests);
  }
  // samtools, built with libcurl, reads the same URL to the same records.
  ToolRun peer = runTool("CURL_CA_BUNDLE=" + quote(caFile()) + " samtools view " + quote(nginx_->https() + "/x.bam"));
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(peer.out, shell("samtools view " + quote(out / "https.bam")));
  if (!skipped.empty()) GTEST_SKIP() << "routes not run, their proxy is missing:" << skipped;
}

TEST_F(RemoteRun, CramByUrlEqualsTheLocalRun) {
  for (const std::string& base : {*dir_ / "data", nginx_->http()}) {
    RunResult r = run({kDriver, "-r", base + "/ref.fa", "-i", base + "/sample1.cram", "-t", "4", "--algo",
                       "ReadWriter", out / (base == nginx_->http() ? "remote.bam" : "local.bam")},
                      via(""));
    ASSERT_EQ(r.status, 0) << base << "\n" << r.err;
  }
  EXPECT_EQ(bamText(out / "remote.bam"), bamText(out / "local.bam"));
  EXPECT_FALSE(bamText(out / "local.bam").empty());
}

TEST_F(RemoteRun, FailuresNameTheUrlAndTheCauseAndLeaveNoOutput) {
  struct Case {
    const char* name;
    std::string input;
    std::map<std::string, std::string> env;
    const char* cause;
  };
  const std::string noProxy = "";
  std::vector<Case> cases = {
      {"missing", nginx_->http() + "/missing.bam", via(""), "No such file or directory"},
      {"forbidden", nginx_->http() + "/forbidden/x.bam", via(""), "Permission denied"},
      {"unknown CA", nginx_->https() + "/x.bam", via(""), "unable to get local issuer certificate"},
      {"wrong host name", "https://127.0.0.1:" + std::to_string(nginx_->httpsPort()) + "/x.bam",
       {{"SSL_CERT_FILE", caFile()}, {"http_proxy", ""}, {"HTTP_PROXY", ""}}, "mismatch"},
  };
  // (A proxy refusing its password is checked against a scripted proxy in
  // the client's tests; microsocks starts at once.)
  if (microsocks() && microsocks()->ready())
    cases.push_back({"wrong SOCKS5 password", nginx_->http() + "/x.bam",
                     via(microsocks()->url("msuser", "not-the-" + std::string(kProxyPassword))), "basic auth failed"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    RunResult r = testutil::run({kDriver, "-r", local("ref.fa"), "-i", c.input, "--algo", "ReadWriter", run / "out.bam"}, c.env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.input), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kProxyPassword), std::string::npos) << r.err;
    EXPECT_TRUE(listing(run.path()).empty()) << r.err;
  }
}
