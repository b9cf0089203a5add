// Credential discovery of both object stores under a temporary HOME: profile
// files, environment variables and the metadata services (a local stub),
// with the cases' values and messages as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/http/CloudCredentials.h"
#include "base/http_stub.h"
#include "testutil.h"

using namespace httpstub;

namespace {

// Sets environment variables for one scope (nullopt unsets), restoring
// them after.
class EnvScope {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* const kAwsVariables[] = {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                                     "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                     "AWS_DEFAULT_REGION", "ALI_PROFILE"};

struct Found {
  std::string id, secret, token, region, error;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Found& f) {
  return o << "{" << f.id << ", " << f.secret << ", " << f.token << ", " << f.region << ", error " << f.error << "}";
}

template <class Record>
Found discover(int sources) {
  Found f;
  try {
    Record r(sources, nullptr);
    CloudKeys k = r.keys();
    f = {k.accessKeyId, k.secret, k.token, r.region(), ""};
  } catch (const RuntimeError& e) {
    f.error = e.what();
    while (!f.error.empty() && f.error.back() == '\n') f.error.pop_back();
  }
  return f;
}

Found error(const std::string& text) { return {"", "", "", "", "Error: " + text}; }

}  // namespace

TEST(AWSCredentials, ProfileFilesAndEnvironment) {
  struct Case {
    const char* name;
    std::string config, credentials;
    std::map<std::string, std::string> env;  // ${HOME} in a value is the test's home
    Found expected;
  };
  const std::string keys = "aws_access_key_id = CFG\naws_secret_access_key = cfgsecret\n";
  const std::vector<Case> cases = {
      {"config alone", "[default]\nregion = eu-west-1\n" + keys, "", {}, {"CFG", "cfgsecret", "", "eu-west-1", ""}},
      {"credentials beat config",
       "[default]\nregion=eu-west-1\n" + keys,
       "[default]\naws_access_key_id=CRED\naws_secret_access_key=credsecret\naws_session_token=tok\n",
       {},
       {"CRED", "credsecret", "tok", "eu-west-1", ""}},
      {"profile sections",
       "[default]\n" + keys + "[profile dev]\nregion = ap-south-1\n",
       "[default]\naws_access_key_id=D\naws_secret_access_key=d\n[dev]\naws_access_key_id=DEV\n"
       "aws_secret_access_key=devsecret\n",
       {{"AWS_PROFILE", "dev"}},
       {"DEV", "devsecret", "", "ap-south-1", ""}},
      {"colons, comments and an empty value",
       "",
       "# comment\n[default]\n; other\naws_access_key_id: K\naws_secret_access_key : S\naws_session_token:\n",
       {},
       {"K", "S", "", "us-east-1", ""}},
      {"indented lines continue a value",
       "",
       "[default]\naws_access_key_id = K\naws_secret_access_key = first\n    second\naws_session_token = t\n",
       {},
       {"K", "first\nsecond", "t", "us-east-1", ""}},
      {"a malformed default file is dropped", "[default]\n" + keys, "[default]\nno separator here\n", {},
       {"CFG", "cfgsecret", "", "us-east-1", ""}},
      {"environment beats files and clears the token",
       "",
       "[default]\naws_access_key_id=F\naws_secret_access_key=f\naws_session_token=filetoken\n",
       {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
       {"ENV", "envsecret", "", "sa-east-1", ""}},
      {"one environment key alone", "", "", {{"AWS_ACCESS_KEY_ID", "ENV"}},
       error("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY have to be set")},
      {"nothing at all", "", "", {}, error("No aws credential configured")},
      {"named config file that is malformed", "", "",
       {{"AWS_CONFIG_FILE", "${HOME}/bad"}},
       error("Failed to load from AWS_CONFIG_FILE ${HOME}/bad")},
      {"named credentials file that is missing", "", "",
       {{"AWS_SHARED_CREDENTIALS_FILE", "${HOME}/missing"}},
       error("Failed to load from AWS_SHARED_CREDENTIALS_FILE ${HOME}/missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    std::filesystem::create_directories(home / ".aws");
    if (!c.config.empty()) testutil::writeFile(home / ".aws/config", c.config);
    if (!c.credentials.empty()) testutil::writeFile(home / ".aws/credentials", c.credentials);
    testutil::writeFile(home / "bad", "[default]\nbroken\n");
    auto expand = [&](std::string s) {
      for (size_t at; (at = s.find("${HOME}")) != std::string::npos;) s.replace(at, 7, home.path());
      return s;
    };
    EnvScope env;
    for (const char* v : kAwsVariables) env.set(v, std::nullopt);
    env.set("HOME", home.path());
    for (const auto& [k, v] : c.env) env.set(k, expand(v));
    Found expected = c.expected;
    expected.error = expand(expected.error);
    EXPECT_EQ(discover<AWSCredentials>(kFromFiles | kFromEnvironment), expected);
  }
}

TEST(AWSCredentials, InstanceMetadataWithEitherExpiryForm) {
  for (const char* expiry : {"2031-12-03T10:15:00Z", "20311203T101500Z"}) {
    SCOPED_TRACE(expiry);
    std::string doc = std::string(R"({"Code":"Success","AccessKeyId":"MK","SecretAccessKey":"ms","Token":"mt",)") +
                      R"("Expiration":")" + expiry + R"("})";
    auto answer = [](const std::string& body) {
      return send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true);
    };
    StubServer stub({answer("role-a"), answer(doc), answer("us-west-2b")});
    testutil::TempDir home;
    EnvScope env;
    for (const char* v : kAwsVariables) env.set(v, std::nullopt);
    env.set("HOME", home.path());
    std::string savedAddress = AWSCredentials::metadataAddress;
    AWSCredentials::metadataAddress = "127.0.0.1:" + stub.port();
    {
      AWSCredentials record(kAllSources, nullptr);
      CloudKeys k = record.keys();
      EXPECT_EQ(Found({k.accessKeyId, k.secret, k.token, record.region(), ""}), Found({"MK", "ms", "mt", "us-west-2", ""}));
      // Credentials valid for years are not fetched again before a signing.
      EXPECT_TRUE(record.refresh());
    }
    AWSCredentials::metadataAddress = savedAddress;
    auto asked = stub.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].head.substr(0, asked[0].head.find('\r')),
              "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1");
    EXPECT_EQ(asked[1].head.substr(0, asked[1].head.find('\r')),
              "GET /latest/meta-data/iam/security-credentials/role-a HTTP/1.1");
    EXPECT_EQ(asked[2].head.substr(0, asked[2].head.find('\r')),
              "GET /latest/meta-data/placement/availability-zone HTTP/1.1");
  }
}

TEST(AliyunCredentials, ConfigProfilesAndMetadata) {
  struct Case {
    const char* name;
    std::string config;  // ~/.aliyun/config.json, none when empty
    std::map<std::string, std::string> env;
    bool metadata;       // a stub metadata service answers
    Found expected;
  };
  const std::string profiles =
      R"({"current":"main","profiles":[)"
      R"({"name":"main","mode":"AK","access_key_id":"AK1","access_key_secret":"s1","region_id":"cn-beijing","x":5},)"
      R"({"name":"sts","mode":"StsToken","access_key_id":"AK2","access_key_secret":"s2","sts_token":"T2"},)"
      R"({"name":"nokey","mode":"AK","access_key_secret":"s3"},)"
      R"({"name":"odd","mode":"Weird"},)"
      R"({"name":"nomode"},)"
      R"({"name":"role","mode":"EcsRamRole","ram_role_name":"r1","region_id":"cn-shanghai"}]})";
  const std::vector<Case> cases = {
      {"current profile", profiles, {}, false, {"AK1", "s1", "", "cn-beijing", ""}},
      {"ALI_PROFILE wins over current", profiles, {{"ALI_PROFILE", "sts"}}, false,
       {"AK2", "s2", "T2", "cn-hangzhou", ""}},
      {"profile without a key id", profiles, {{"ALI_PROFILE", "nokey"}}, false, error("No aliyun credential configured")},
      {"unknown mode", profiles, {{"ALI_PROFILE", "odd"}}, false, error("Unsupported auth mode Weird")},
      {"no mode", profiles, {{"ALI_PROFILE", "nomode"}}, false, error("Unsupported auth mode ")},
      {"role profile", profiles, {{"ALI_PROFILE", "role"}}, true, {"RK", "rs", "rt", "cn-shanghai-internal", ""}},
      {"no config, a machine role", "", {}, true, {"RK", "rs", "rt", "cn-qingdao-internal", ""}},
      {"no config, no cloud", "", {}, false, error("No aliyun credential configured")},
  };
  const std::string doc =
      R"({"Code":"Success","AccessKeyId":"RK","AccessKeySecret":"rs","SecurityToken":"rt","Expiration":"2031-12-03T10:15:00Z"})";
  auto answer = [](const std::string& body) {
    return send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    if (!c.config.empty()) {
      std::filesystem::create_directories(home / ".aliyun");
      testutil::writeFile(home / ".aliyun/config.json", c.config);
    }
    EnvScope env;
    for (const char* v : kAwsVariables) env.set(v, std::nullopt);
    env.set("HOME", home.path());
    for (const auto& [k, v] : c.env) env.set(k, v);
    // A role named by the profile skips the role lookup.
    bool named = c.env.count("ALI_PROFILE") != 0;
    StubServer stub = named ? StubServer({answer(doc)}) : StubServer({answer("machine-role"), answer(doc), answer("cn-qingdao")});
    std::string saved = AliyunCredentials::metadataAddress;
    // Without a metadata service nothing listens at the address.
    AliyunCredentials::metadataAddress = c.metadata ? "127.0.0.1:" + stub.port() : "127.0.0.1:1";
    EXPECT_EQ(discover<AliyunCredentials>(kAllSources), c.expected);
    AliyunCredentials::metadataAddress = saved;
  }
}
