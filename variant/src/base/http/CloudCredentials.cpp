/*
 * Builds the process-wide credential records for the two stores from profile files, environment
 * variables and instance-metadata services, and renews them later. The constructors read each
 * allowed source in turn, keep the last usable keys, settle a region, and remember in one source
 * field where to look again: a file path, "." for the metadata service, or empty for nothing to
 * renew. refresh() copies that source and its stamp under the lock, reads without it, then stores
 * the new stamp and keys under the lock, while keys() hands out a consistent copy. The stamp is a
 * file modification time for files and a credential expiry for metadata, which lets most refreshes
 * finish without I/O.
 */
#include "base/http/CloudCredentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/HTTPClient.h"

std::string AWSCredentials::metadataAddress = "169.254.169.254:80";
std::string AliyunCredentials::metadataAddress = "100.100.100.200:80";

namespace {

// Files are not examined again within this many seconds of their recorded modification time, and
// metadata credentials are renewed once their expiry comes within it.
constexpr int64_t kRecheckSeconds = 300;

const char* envIf(int sources, const char* name) {
  // With kFromEnvironment clear, every variable reads as unset, so a record can be built from
  // files or metadata alone.
  return (sources & kFromEnvironment) ? std::getenv(name) : nullptr;
}

std::string homeDirectory(int sources) {
  if (const char* h = envIf(sources, "HOME")) return h;
  // Falls back to the effective user's password entry; empty when neither source gives a
  // directory, which turns off the default file paths.
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

// One GET to a metadata service: the body on status 200, else false.  The
// service is asked directly, never through a proxy, and briefly: outside the
// cloud nothing answers at its address.
bool metadataGet(const std::string& address, const std::string& path, std::string& body) {
  HTTPClient client;
  client.timeouts.connectMs = 2000;
  client.timeouts.ioMs = 5000;
  HTTPRequest request;
  initGetRequest(request, "http://" + address + path);
  request.noProxy = 1;
  // A closing request is never returned to the connection pool, so each metadata call uses its own
  // short-lived connection.
  request.closeConnection = 1;
  HTTPResponse response;
  HTTPAuth plain;
  if (!client.send(request, response, plain) || response.status != 200) return false;
  body = response.content;
  return true;
}

// Whether a stamped file is due for another look: 1 not due, -1 no status,
// 0 due (the stamp moves to the file's time).
int stampDue(const std::string& path, int64_t* stamp) {
  // Without a stamp the caller always reads.
  if (!stamp) return 0;
  // E.g. a stamp of 1000 answers 1 up to time 1300 without calling stat.
  if (std::time(nullptr) <= *stamp + kRecheckSeconds) return 1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // An unchanged modification time also means nothing new to read.
  if (st.st_mtime <= *stamp) return 1;
  *stamp = st.st_mtime;
  return 0;
}

// A missing key reads as "", so callers treat absent and empty values alike.
std::string valueOf(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

}  // namespace

bool parseExpiration(const std::string& text, int64_t& when) {
  // The compact form is tried first; the whole text must match a format, since trailing characters
  // make the end pointer non-empty, and timegm reads the fields as UTC.
  for (const char* format : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') {
      when = timegm(&tm);
      return true;
    }
  }
  return false;
}

int loadProfileSection(const std::string& path, const std::string& section,
                       std::map<std::string, std::string>& values, int64_t* stamp) {
  // Passes on 1 (not due) and -1 (no status) unchanged.
  if (int due = stampDue(path, stamp)) return due;
  std::ifstream in(path);
  if (!in) return -1;
  bool inside = false;
  std::string key;
  size_t keyIndent = 0;
  for (std::string raw; std::getline(in, raw);) {
    const char* ws = " \t\n\v\f\r";
    size_t a = raw.find_first_not_of(ws);
    if (a == std::string::npos) continue;
    std::string line = raw.substr(a, raw.find_last_not_of(ws) - a + 1);
    // Only lines starting with '#' or ';' after their indentation are comments; a ';' later in a
    // line stays part of the value.
    if (line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Blanks inside the brackets are trimmed, so "[ default ]" matches "default".
      std::string name = line.substr(1, line.size() - 2);
      size_t s = name.find_first_not_of(ws);
      name = s == std::string::npos ? "" : name.substr(s, name.find_last_not_of(ws) - s + 1);
      inside = name == section;
      // Clearing the key keeps a continuation from ever reaching across a section boundary.
      key.clear();
      continue;
    }
    if (!inside) continue;
    // A line indented deeper than its key's line continues that value: "s3 =" then "  max = 5"
    // gives s3 the value "\nmax = 5".
    if (!key.empty() && a > keyIndent) {
      values[key] += "\n" + line;
      continue;
    }
    // Whichever of ':' or '=' comes first splits the line, so "a:b=c" gives key "a" and value
    // "b=c".
    size_t sep = line.find_first_of(":=");
    // A line without either separator fails the whole file, but only inside the wanted section;
    // other sections are never checked.
    if (sep == std::string::npos) return -1;
    key = line.substr(0, sep);
    key.erase(key.find_last_not_of(ws) + 1);
    size_t v = line.find_first_not_of(ws, sep + 1);
    values[key] = v == std::string::npos ? "" : line.substr(v);
    keyIndent = a;
  }
  // Also 0 when the section was not found, leaving values as they were.
  return 0;
}

// ---------------------------------------------------------------------------
// AWS

int AWSCredentials::fetchInstanceCredentials(std::map<std::string, std::string>& values, int64_t* expiry) {
  // Fetches nothing while the expiry is more than 300 s ahead; the initial stamp of 0 and a null
  // expiry always fetch.
  if (expiry && *expiry >= std::time(nullptr) + kRecheckSeconds) return 1;
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  std::string role, document;
  // The first GET names the role; its body is appended as-is to the path of the second GET, which
  // returns that role's JSON document.
  if (!metadataGet(metadataAddress, base, role)) return -1;
  if (!metadataGet(metadataAddress, base + role, document)) return -1;
  nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  // Only string members are copied; numbers and nested objects are dropped.
  for (const auto& [name, value] : j.items())
    if (value.is_string()) values[name] = value.get<std::string>();
  if (valueOf(values, "Code") != "Success") return -1;
  int64_t when;
  std::string text = valueOf(values, "Expiration");
  // An absent or unparseable expiration leaves the old expiry in place.
  if (expiry && !text.empty() && parseExpiration(text, when)) *expiry = when;
  return 0;
}

AWSCredentials::AWSCredentials(int sources, const char* profileName) : sources_(sources) {
  if (!profileName) profileName = envIf(sources, "AWS_PROFILE");
  // The config section is "profile NAME" only when a name was given: AWS_PROFILE=dev reads
  // "[profile dev]" from the config file and "[dev]" from the credentials file.
  profile_ = profileName ? profileName : "default";
  configSection_ = profileName ? "profile " + profile_ : "default";
  std::string home = homeDirectory(sources);

  if (sources & kFromFiles) {
    std::map<std::string, std::string> values;
    if (const char* named = envIf(sources, "AWS_CONFIG_FILE")) {
      configFile_ = named;
      // A named config file that fails is fatal, while a missing default one is only forgotten;
      // refresh reads credentialSource_ alone, so this file is read only here.
      if (loadProfileSection(configFile_, configSection_, values, nullptr) != 0)
        throw RuntimeError(ERROR_MESSAGE("Failed to load from AWS_CONFIG_FILE %s\n", configFile_.c_str()));
    } else if (!home.empty()) {
      configFile_ = home + "/.aws/config";
      if (loadProfileSection(configFile_, configSection_, values, nullptr) != 0) configFile_.clear();
    }
    if (!values.empty()) {
      setKeys(valueOf(values, "aws_access_key_id"), valueOf(values, "aws_secret_access_key"),
              valueOf(values, "aws_session_token"));
      region_ = valueOf(values, "region");
    }
    values.clear();
    if (const char* named = envIf(sources, "AWS_SHARED_CREDENTIALS_FILE")) {
      credentialSource_ = named;
      // With the stamp still 0, stampDue stats the file, records its modification time and lets
      // the first read happen.
      if (loadProfileSection(credentialSource_, profile_, values, &stamp_) != 0)
        throw RuntimeError(
            ERROR_MESSAGE("Failed to load from AWS_SHARED_CREDENTIALS_FILE %s\n", credentialSource_.c_str()));
    } else if (!home.empty()) {
      credentialSource_ = home + "/.aws/credentials";
      // A missing default file clears the source, so refresh() has nothing to re-read.
      if (loadProfileSection(credentialSource_, profile_, values, &stamp_) != 0) credentialSource_.clear();
    }
    // A credentials section with any entries replaces the config file's keys, empty ones included.
    if (!values.empty())
      setKeys(valueOf(values, "aws_access_key_id"), valueOf(values, "aws_secret_access_key"),
              valueOf(values, "aws_session_token"));
  }
  const char* id = envIf(sources, "AWS_ACCESS_KEY_ID");
  const char* secret = envIf(sources, "AWS_SECRET_ACCESS_KEY");
  // Keys in the environment replace whatever the metadata service would
  // give, so it is not asked (outside the cloud that costs a timeout).
  if ((sources & kFromMetadata) && credentialSource_.empty() && !(id && secret)) {
    std::map<std::string, std::string> values;
    // "." marks the metadata service as the refresh source, and stamp_ receives the credentials'
    // expiry; both are undone only for the source on failure.
    credentialSource_ = ".";
    if (fetchInstanceCredentials(values, &stamp_) != 0) credentialSource_.clear();
    if (!values.empty())
      setKeys(valueOf(values, "AccessKeyId"), valueOf(values, "SecretAccessKey"), valueOf(values, "Token"));
  }
  // Checked after the metadata step, so one variable without the other is always an error.
  if (bool(id) != bool(secret))
    throw RuntimeError(
        ERROR_MESSAGE("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY have to be set\n"));
  if (id) {
    const char* token = envIf(sources, "AWS_SESSION_TOKEN");
    // Environment keys win over every other source; a missing AWS_SESSION_TOKEN gives an empty
    // token.
    setKeys(id, secret, token ? token : "");
  }
  if (accessKeyId_.empty() || secretAccessKey_.empty())
    throw RuntimeError(ERROR_MESSAGE("No aws credential configured\n"));

  // The environment region beats the config file's.
  if (const char* r = envIf(sources, "AWS_DEFAULT_REGION")) region_ = r;
  if (region_.empty() && (sources & kFromMetadata)) {
    std::string zone;
    if (metadataGet(metadataAddress, "/latest/meta-data/placement/availability-zone", zone)) {
      // An availability zone such as "us-east-1a" is cut after its last digit, giving "us-east-1";
      // a zone without digits leaves the region empty.
      size_t digit = zone.find_last_of("0123456789");
      region_ = digit == std::string::npos ? "" : zone.substr(0, digit + 1);
    }
  }
  if (region_.empty()) region_ = "us-east-1";
}

void AWSCredentials::setKeys(const std::string& id, const std::string& secret, const std::string& token) {
  // Under the lock so keys() never sees an id from one update with a secret from another.
  std::lock_guard<std::mutex> lock(lock_);
  accessKeyId_ = id;
  secretAccessKey_ = secret;
  sessionToken_ = token;
}

CloudKeys AWSCredentials::keys() const {
  std::lock_guard<std::mutex> lock(lock_);
  return {accessKeyId_, secretAccessKey_, sessionToken_};
}

bool AWSCredentials::refresh() {
  std::string source;
  int64_t stamp;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // File and network reads happen outside the lock, so keys() callers never wait on them.
    source = credentialSource_;
    stamp = stamp_;
  }
  if (source.empty()) return true;
  std::map<std::string, std::string> values;
  int rc = source == "." ? fetchInstanceCredentials(values, &stamp) : loadProfileSection(source, profile_, values, &stamp);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The stamp is stored whatever the outcome, so a stat or expiry result is kept even when the
    // read failed.
    stamp_ = stamp;
  }
  // On failure or when nothing is due, the current keys stay.
  if (rc < 0) return false;
  if (rc == 1) return true;
  if (source == ".")
    setKeys(valueOf(values, "AccessKeyId"), valueOf(values, "SecretAccessKey"), valueOf(values, "Token"));
  else
    setKeys(valueOf(values, "aws_access_key_id"), valueOf(values, "aws_secret_access_key"),
            valueOf(values, "aws_session_token"));
  return true;
}

namespace {
std::mutex gAwsInstanceLock, gAliyunInstanceLock;
std::atomic<AWSCredentials*> gAws{nullptr};
std::atomic<AliyunCredentials*> gAliyun{nullptr};
}  // namespace

AWSCredentials& AWSCredentials::instance() {
  // The fast path needs no lock once the record is published; acquire pairs with the release store
  // below.
  if (AWSCredentials* c = gAws.load(std::memory_order_acquire)) return *c;
  // Built before taking the lock: a constructor that throws leaves the pointer null so a later
  // call tries again, and when two threads race, the loser's record is destroyed by unique_ptr.
  auto fresh = std::make_unique<AWSCredentials>(kAllSources, nullptr);
  std::lock_guard<std::mutex> lock(gAwsInstanceLock);
  // The published record is never deleted, so references to it stay valid for the rest of the
  // process.
  if (!gAws.load()) gAws.store(fresh.release(), std::memory_order_release);
  return *gAws.load();
}

// ---------------------------------------------------------------------------
// Aliyun

int AliyunCredentials::loadProfile(const std::string& path, const std::string& profile,
                                   std::map<std::string, std::string>& values, int64_t* stamp) {
  // Same due rule as loadProfileSection: 1 or -1 pass through without reading.
  if (int due = stampDue(path, stamp)) return due;
  std::ifstream in(path);
  if (!in) return -1;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return -1;
  std::string wanted = profile;
  // An empty profile name selects the file's "current" member.
  if (wanted.empty()) {
    auto current = doc.find("current");
    if (current == doc.end() || !current->is_string()) return -1;
    wanted = current->get<std::string>();
  }
  auto profiles = doc.find("profiles");
  if (profiles == doc.end() || !profiles->is_array()) return -1;
  for (const auto& p : *profiles) {
    // Comparing JSON with a string means a non-string name never matches; the first matching
    // profile wins.
    if (!p.is_object() || !p.contains("name") || p["name"] != wanted) continue;
    for (const auto& [name, value] : p.items())
      if (value.is_string()) values[name] = value.get<std::string>();
    return 0;
  }
  return -1;
}

int AliyunCredentials::fetchRoleCredentials(const std::string& role, CloudKeys& keys, int64_t* expiry) {
  // Same renewal window as fetchInstanceCredentials.
  if (expiry && *expiry >= std::time(nullptr) + kRecheckSeconds) return 1;
  std::string path = "/latest/meta-data/ram/security-credentials/";
  // With no role configured, the service is first asked for the machine's role name.
  if (role.empty()) {
    std::string machineRole;
    if (!metadataGet(metadataAddress, path, machineRole)) return -1;
    path += machineRole;
  } else {
    path += role;
  }
  std::string document;
  if (!metadataGet(metadataAddress, path, document)) return -1;
  nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  // A missing Code reads as null, which never equals "Success".
  if (j.value("Code", nlohmann::json()) != "Success") return -1;
  if (j.contains("Expiration")) {
    // An Expiration that is present must be a string; one that does not parse leaves the expiry
    // unchanged.
    if (!j["Expiration"].is_string()) return -1;
    int64_t when;
    if (expiry && parseExpiration(j["Expiration"].get<std::string>(), when)) *expiry = when;
  }
  // All three members are checked before keys is assigned, so keys is untouched on any failure.
  for (const char* name : {"AccessKeyId", "AccessKeySecret", "SecurityToken"})
    if (!j.contains(name) || !j[name].is_string()) return -1;
  keys = {j["AccessKeyId"], j["AccessKeySecret"], j["SecurityToken"]};
  return 0;
}

AliyunCredentials::AliyunCredentials(int sources, const char* profileName) : sources_(sources) {
  if (!profileName) profileName = envIf(sources, "ALI_PROFILE");
  // An empty profile_ later selects the config file's "current" profile.
  if (profileName) profile_ = profileName;
  std::string home = homeDirectory(sources);
  std::map<std::string, std::string> values;
  bool haveProfile = false;
  if (!home.empty() && (sources & kFromFiles)) {
    configFile_ = home + "/.aliyun/config.json";
    haveProfile = loadProfile(configFile_, profile_, values, nullptr) == 0;
    if (!haveProfile) configFile_.clear();
  }
  // Without a readable profile the mode defaults to the role mode with an empty role name, i.e.
  // the machine's own role.
  std::string mode = haveProfile ? valueOf(values, "mode") : "EcsRamRole";
  // Key modes keep configFile_ as the path, so refresh() re-reads this file.
  if (mode == "AK" || mode == "StsToken") {
    accessKeyId_ = valueOf(values, "access_key_id");
    accessKeySecret_ = valueOf(values, "access_key_secret");
    stsToken_ = valueOf(values, "sts_token");
    region_ = valueOf(values, "region_id");
  } else if (mode == "EcsRamRole") {
    ramRoleName_ = valueOf(values, "ram_role_name");
    region_ = valueOf(values, "region_id");
    // "." marks the metadata service as the refresh source; it is cleared again when metadata is
    // not allowed or the fetch fails, and the empty keys then throw below.
    configFile_ = ".";
    CloudKeys k;
    // stamp_ receives the role credentials' expiry.
    if ((sources & kFromMetadata) && fetchRoleCredentials(ramRoleName_, k, &stamp_) == 0) {
      accessKeyId_ = k.accessKeyId;
      accessKeySecret_ = k.secret;
      stsToken_ = k.token;
    } else {
      configFile_.clear();
    }
  } else {
    throw RuntimeError(ERROR_MESSAGE("Unsupported auth mode %s\n", mode.c_str()));
  }
  if (accessKeyId_.empty() || accessKeySecret_.empty())
    throw RuntimeError(ERROR_MESSAGE("No aliyun credential configured\n"));
  // The metadata region is asked for only when the profile gave none.
  if (region_.empty() && (sources & kFromMetadata)) {
    std::string r;
    if (metadataGet(metadataAddress, "/latest/meta-data/region-id", r)) region_ = r;
  }
  if (region_.empty()) region_ = "cn-hangzhou";
  // Role credentials work only on the provider's internal network.
  if (mode == "EcsRamRole") region_ += "-internal";
}

CloudKeys AliyunCredentials::keys() const {
  std::lock_guard<std::mutex> lock(lock_);
  return {accessKeyId_, accessKeySecret_, stsToken_};
}

bool AliyunCredentials::refresh() {
  std::string source;
  int64_t stamp;
  {
    std::lock_guard<std::mutex> lock(lock_);
    source = configFile_;
    stamp = stamp_;
  }
  if (source.empty()) return true;
  int rc;
  CloudKeys fresh;
  // For the role mode the stamp is the credential expiry.
  if (source == ".") {
    rc = fetchRoleCredentials(ramRoleName_, fresh, &stamp);
  } else {
    std::map<std::string, std::string> values;
    rc = loadProfile(source, profile_, values, &stamp);
    std::string mode = valueOf(values, "mode");
    // A profile that has switched away from a key mode fails the refresh, so role-mode keys are
    // never taken from the file.
    if (rc == 0 && mode != "AK" && mode != "StsToken") rc = -1;
    fresh = {valueOf(values, "access_key_id"), valueOf(values, "access_key_secret"), valueOf(values, "sts_token")};
  }
  std::lock_guard<std::mutex> lock(lock_);
  stamp_ = stamp;
  // 1 (nothing due) answers true and -1 false, and the current keys stay in both cases; the stamp
  // is already stored.
  if (rc != 0) return rc > 0;
  accessKeyId_ = fresh.accessKeyId;
  accessKeySecret_ = fresh.secret;
  stsToken_ = fresh.token;
  return true;
}

AliyunCredentials& AliyunCredentials::instance() {
  // Same publish-once scheme as AWSCredentials::instance().
  if (AliyunCredentials* c = gAliyun.load(std::memory_order_acquire)) return *c;
  auto fresh = std::make_unique<AliyunCredentials>(kAllSources, nullptr);
  std::lock_guard<std::mutex> lock(gAliyunInstanceLock);
  if (!gAliyun.load()) gAliyun.store(fresh.release(), std::memory_order_release);
  return *gAliyun.load();
}
