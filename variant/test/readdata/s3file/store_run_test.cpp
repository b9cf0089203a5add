// "s3://" inputs from moto's S3 server and "oss://" inputs from a small
// server that checks the OSS signature, both behind a TLS front that the
// stores' own host names reach through a forwarding proxy of the test's own:
// the same outputs as local files, and a wrong secret refused as a
// permission error without printing any secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "readdata/s3file/remote_servers.h"
#include "testutil.h"

using namespace testutil;
using namespace remotetest;

namespace {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kHere = std::filesystem::path(__FILE__).parent_path().string();
const char* const kFiles[] = {"ref.fa", "ref.fa.fai", "sample1.bam", "sample1.bam.bai", "truth.vcf.gz",
                              "truth.vcf.gz.tbi"};

// moto's venv made by scripts/setup-moto, or "" when it is not there.
std::string motoPython() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = cache ? cache : std::string(home ? home : "") + "/.cache";
  std::string dir = base + "/driver/moto-5.2.5";
  return exists(dir + "/.complete") ? dir + "/venv/bin/python" : "";
}

std::string bamText(const std::string& path) {
  return shell("samtools view -h --no-PG " + quote(path) + " | sed 's/\\tCL:[^\\t]*//'");
}

class StoreRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    python_ = motoPython();
    if (python_.empty() || !haveTool("nginx") || !haveTool("samtools")) return;
    dir_ = new TempDir();
    const std::string data = *dir_ / "data";
    std::filesystem::create_directory(data);
    for (const char* f : kFiles) {
      std::string from = std::string(f).rfind("sample1", 0) == 0 ? fixture::kData + "/reads/" + f
                                                                  : fixture::kData + "/ref/" + f;
      std::filesystem::copy_file(from, data + "/" + f);
    }
    if (!makeCertificates(dir_->path(), "stores",
                          "DNS:*.s3.us-east-1.amazonaws.com,DNS:*.oss-cn-hangzhou.aliyuncs.com"))
      return;
    // Authentication starts after the set-up's own requests: the IAM user,
    // its key, its policy, the bucket and one upload per file.
    int motoPort = freePort();
    setenv("INITIAL_NO_AUTH_ACTION_COUNT", std::to_string(4 + std::size(kFiles)).c_str(), 1);
    moto_ = new Child({python_, "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(motoPort)},
                      *dir_ / "moto.log");
    unsetenv("INITIAL_NO_AUTH_ACTION_COUNT");
    if (!waitForPort(motoPort)) return;
    std::string setup = python_ + " " + kHere + "/moto_setup.py http://127.0.0.1:" + std::to_string(motoPort) +
                        " vq-bucket";
    for (const char* f : kFiles) setup += " " + data + "/" + f;
    std::istringstream keys(shell(setup + " 2>>" + quote(*dir_ / "moto.log")));
    keys >> awsKey_ >> awsSecret_;
    if (awsSecret_.empty()) return;
    oss_ = new ScriptServer({"/usr/bin/python3", kHere + "/oss_server.py", data, kOssKey, kOssSecret});
    if (!oss_->ready()) return;
    front_ = new StoreFront(dir_->path(), motoPort, oss_->port());
    if (!front_->ready()) return;
    proxy_ = new ScriptServer({"/usr/bin/python3", kHere + "/forward_proxy.py", std::to_string(front_->port())});
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete front_;
    delete oss_;
    delete moto_;
    delete dir_;
    proxy_ = nullptr, front_ = nullptr, oss_ = nullptr, moto_ = nullptr, dir_ = nullptr;
  }
  void SetUp() override {
    if (python_.empty()) GTEST_SKIP() << "moto[server] 5.2.5 is not installed (scripts/setup-moto makes it)";
    if (!proxy_ || !proxy_->ready())
      GTEST_SKIP() << "needs nginx and samtools; set-up failed: " << readFile(*dir_ / "moto.log")
                   << (front_ ? front_->errors() : "");
  }

  // The environment of a run against the stores: the forwarding proxy, the
  // test CA, a home of its own with an Aliyun profile, and AWS keys.
  std::map<std::string, std::string> storeEnv(const std::string& awsSecret, const std::string& ossSecret,
                                              const std::string& token = "") {
    std::filesystem::create_directories(home / ".aliyun");
    writeFile(home / ".aliyun/config.json",
              std::string(R"({"current":"t","profiles":[{"name":"t","mode":"StsToken","access_key_id":")") +
                  kOssKey + R"(","access_key_secret":")" + ossSecret + R"(","sts_token":")" + token +
                  R"(","region_id":"cn-hangzhou"}]})");
    return {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy_->port())},
            {"HTTP_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""},
            {"SSL_CERT_FILE", *dir_ / "ca.pem"}, {"HOME", home.path()},
            {"AWS_ACCESS_KEY_ID", awsKey_}, {"AWS_SECRET_ACCESS_KEY", awsSecret},
            {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_SESSION_TOKEN", token}, {"AWS_PROFILE", ""},
            {"AWS_CONFIG_FILE", ""}, {"AWS_SHARED_CREDENTIALS_FILE", ""}, {"ALI_PROFILE", ""}};
  }
  RunResult runOn(const std::string& base, const std::string& tag, const std::map<std::string, std::string>& env) {
    return run({kDriver, "-r", base + "/ref.fa", "-i", base + "/sample1.bam", "-t", "8", "--algo", "ReadWriter",
                out / (tag + ".bam"), "--algo", "QualCal", "-k", base + "/truth.vcf.gz", out / (tag + ".table")},
               env);
  }

  static constexpr const char* kOssKey = "LTAI-test-key";
  static constexpr const char* kOssSecret = "oss-s3cret-value";
  TempDir out, home;
  static std::string python_, awsKey_, awsSecret_;
  static TempDir* dir_;
  static Child* moto_;
  static ScriptServer *oss_, *proxy_;
  static StoreFront* front_;
};
std::string StoreRun::python_, StoreRun::awsKey_, StoreRun::awsSecret_;
TempDir* StoreRun::dir_ = nullptr;
Child* StoreRun::moto_ = nullptr;
ScriptServer *StoreRun::oss_ = nullptr, *StoreRun::proxy_ = nullptr;
StoreFront* StoreRun::front_ = nullptr;

}  // namespace

// One case, as the servers take seconds to start: runs by "s3://" and
// "oss://" equal the local run, and refused requests fail without printing
// any secret.
TEST_F(StoreRun, BucketObjectsGiveTheLocalResultsAndRefusalsPrintNoSecret) {
  RunResult local = runOn(*dir_ / "data", "local", {});
  ASSERT_EQ(local.status, 0) << local.err;
  for (const char* scheme : {"s3", "oss"}) {
    SCOPED_TRACE(scheme);
    RunResult r = runOn(std::string(scheme) + "://vq-bucket", scheme, storeEnv(awsSecret_, kOssSecret));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bamText(out / (std::string(scheme) + ".bam")), bamText(out / "local.bam"));
    EXPECT_EQ(readFile(out / (std::string(scheme) + ".table")), readFile(out / "local.table"));
  }
  // Every tunnel named the bucket's own virtual host.
  for (const std::string& target : lines(proxy_->log()))
    EXPECT_TRUE(target == "vq-bucket.s3.us-east-1.amazonaws.com:443" ||
                target == "vq-bucket.oss-cn-hangzhou.aliyuncs.com:443")
        << target;


  const std::string wrong = "wrong-secret-value-123";
  const std::string token = "session-token-value-456";
  struct Case {
    const char* scheme;
    std::string secret, token;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"s3", wrong, "", "Permission denied"},
      {"oss", wrong, "", "Permission denied"},
      {"oss", wrong, token, "Permission denied"},
      // moto refuses a token it never issued as a bad request.
      {"s3", awsSecret_, token, "HTTP status 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.token.empty() ? "" : " with a token"));
    TempDir runOut;
    std::string base = std::string(c.scheme) + "://vq-bucket";
    RunResult r = run({kDriver, "-r", base + "/ref.fa", "-i", base + "/sample1.bam", "--algo", "ReadWriter",
                       runOut / "out.bam"},
                      storeEnv(c.secret, c.secret, c.token));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(base + "/ref.fa"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    for (const std::string& secret : {wrong, awsSecret_, std::string(kOssSecret), token, std::string("Signature=")})
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    EXPECT_TRUE(listing(runOut.path()).empty());
  }
}
