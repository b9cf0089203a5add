// The process-wide credential records of the two object stores.
//
// AWSCredentials (for "s3://") is found in this order, later sources
// replacing earlier ones: the config file (AWS_CONFIG_FILE or ~/.aws/config,
// section "profile NAME" or "default"), the credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, section NAME or
// "default"), the instance-metadata service when no credentials file was
// read, and AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN.
// NAME is AWS_PROFILE.  The region is AWS_DEFAULT_REGION, the config file's,
// the metadata service's zone, or us-east-1.
//
// AliyunCredentials (for "oss://") come from ~/.aliyun/config.json (profile
// ALI_PROFILE or the file's "current"), or from the ECS metadata service.
//
// Signers take a consistent copy with keys() before each signature; refresh()
// re-reads a changed credentials file or renews expiring metadata
// credentials.  Constructors throw RuntimeError when nothing usable is found.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

// One consistent set of secrets for a signature.
struct CloudKeys {
  std::string accessKeyId;
  std::string secret;
  std::string token;  // may be empty
};

// Sources a record may use (bit mask).
constexpr int kFromMetadata = 1;
constexpr int kFromFiles = 2;
constexpr int kFromEnvironment = 4;
constexpr int kAllSources = 7;

// Metadata expiry in "%Y%m%dT%H%M%SZ" or the ISO form "2021-12-03T10:15:00Z";
// false for anything else.
bool parseExpiration(const std::string& text, int64_t& when);

// Reads `section` of an INI-style profile file into values.  With a stamp:
// 1 without reading unless the file changed and the stamp is over 300 s
// old.  0 read (with or without the section), -1 unreadable or malformed.
int loadProfileSection(const std::string& path, const std::string& section,
                       std::map<std::string, std::string>& values, int64_t* stamp);

class AWSCredentials {
 public:
  AWSCredentials(int sources, const char* profileName);
  static AWSCredentials& instance();
  bool refresh();
  CloudKeys keys() const;
  const std::string& region() const { return region_; }

  // Where the instance-metadata service listens ("host:port"); tests point
  // it at a local stub.
  static std::string metadataAddress;

  // Fills values from the metadata service's role document: 0 fetched, 1
  // still valid, -1 failed.
  static int fetchInstanceCredentials(std::map<std::string, std::string>& values, int64_t* expiry);

 private:
  void setKeys(const std::string& id, const std::string& secret, const std::string& token);

  mutable std::mutex lock_;
  std::string accessKeyId_, secretAccessKey_, sessionToken_, region_;
  std::string configFile_, configSection_, credentialSource_, profile_;
  int64_t stamp_ = 0;
  int sources_ = 0;
};

class AliyunCredentials {
 public:
  AliyunCredentials(int sources, const char* profileName);
  static AliyunCredentials& instance();
  bool refresh();
  CloudKeys keys() const;
  const std::string& region() const { return region_; }

  // Where the ECS metadata service listens ("host:port"); tests set it.
  static std::string metadataAddress;

  // Reads one profile of the JSON config: 0 found, 1 nothing due, -1 none.
  static int loadProfile(const std::string& path, const std::string& profile,
                         std::map<std::string, std::string>& values, int64_t* stamp);

 private:
  // 0 fetched into keys, 1 still valid, -1 failed.
  static int fetchRoleCredentials(const std::string& role, CloudKeys& keys, int64_t* expiry);

  mutable std::mutex lock_;
  std::string accessKeyId_, accessKeySecret_, stsToken_, region_;
  std::string configFile_, profile_, ramRoleName_;
  int64_t stamp_ = 0;
  int sources_ = 0;
};
