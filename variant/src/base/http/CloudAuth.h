// Request signers of the two object stores, as HTTPAuth authenticators of
// remote object files.
//
// AWSAuth signs every attempt with Signature Version 4 in the headers
// (host, content-type and x-amz-* headers signed; the payload hash always
// sent) and follows the store's bucket-region redirects.  AliyunAuth signs
// with the OSS header signature (HMAC-SHA1 over method, Content-MD5,
// Content-Type, Date, x-oss-* headers and the bucket's resource).  A host
// that is a bare bucket name is completed into the bucket's virtual host in
// the region.
#pragma once

#include <ctime>
#include <string>

#include "base/http/CloudCredentials.h"
#include "base/http/HTTPClient.h"

// DNS suffixes of the two providers' endpoints.
inline constexpr const char* kAwsDomain = ".amazonaws.com";
inline constexpr const char* kOssDomain = ".aliyuncs.com";

// Signs in place at time `now` (seconds, UTC).
void signV4(HTTPRequest& request, const std::string& service, const std::string& region, const CloudKeys& keys,
            time_t now);
void signOSS(HTTPRequest& request, const std::string& service, const std::string& region, const CloudKeys& keys,
             time_t now);

class AWSAuth : public HTTPAuth {
 public:
  AWSAuth(AWSCredentials* credentials, std::string service)
      : credentials_(credentials), service_(std::move(service)) {}
  void authorize(HTTPRequest& request) override;
  void handleRedirect(HTTPRequest& request, const HTTPResponse& response) override;
  const std::string& regionOverride() const { return regionOverride_; }

 private:
  AWSCredentials* credentials_;
  std::string service_;
  std::string regionOverride_;  // the bucket's own region, once a redirect named it
};

class AliyunAuth : public HTTPAuth {
 public:
  AliyunAuth(AliyunCredentials* credentials, std::string service)
      : credentials_(credentials), service_(std::move(service)) {}
  void authorize(HTTPRequest& request) override;

 private:
  AliyunCredentials* credentials_;
  std::string service_;
};
