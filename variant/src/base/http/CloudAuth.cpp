/*
 * Builds the Authorization headers of the two object stores' signature schemes, and the
 * authenticators that apply them before every attempt. signV4 and signOSS stamp the request with
 * the current time, complete a bare bucket host into the service's virtual host, rebuild the Host
 * header, assemble the string to sign from method, path, query and chosen headers, and write
 * Authorization. Each authorize() refreshes its credential record first, then signs with a copy of
 * its keys at the current time. AWSAuth also keeps any region a redirect names, so later
 * signatures use the bucket's own region.
 */
#include "base/http/CloudAuth.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/http/Digest.h"

namespace {

// The size check comes first so compare never starts before the beginning of s; an empty suffix
// always matches.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Both formats used here fit the 64-byte buffer: the compact stamp is 16 characters and the Date
// form 29.
std::string formatTime(time_t now, const char* format) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// ASCII only, so the locale never changes how the method is written or signed.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Value of a signed header: outer blanks dropped, inner runs of spaces made
// one, as the service canonicalises it before checking.
std::string canonicalValue(const std::string& value) {
  std::string out;
  for (char c : trim(value)) {
    // Only spaces collapse; tabs inside the value stay as they are, e.g. "  a   b " trims to "a
    // b" and signs as "a b".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Parameters sorted, each with its '=': "b=2&acl" signs as "acl=&b=2".
// Names and values are taken as already encoded.
std::string canonicalQuery(const std::string& query) {
  // An empty query signs as an empty line of the canonical request.
  if (query.empty()) return "";
  std::vector<std::string> params;
  for (std::string p : splitAtChar(query, '&')) {
    // Empty pieces from "&&" or a trailing '&' are dropped rather than signed as "=".
    if (p.empty()) continue;
    if (p.find('=') == std::string::npos) p += '=';
    params.push_back(p);
  }
  // Ordering by name first, then by the whole parameter, keeps repeated names in value order:
  // "x=2&x=1" signs as "x=1&x=2".
  std::sort(params.begin(), params.end(), [](const std::string& a, const std::string& b) {
    std::string ka = a.substr(0, a.find('=')), kb = b.substr(0, b.find('='));
    return ka != kb ? ka < kb : a < b;
  });
  std::string out;
  for (const std::string& p : params) out += (out.empty() ? "" : "&") + p;
  return out;
}

}  // namespace

// Mutates the request in place: the headers it adds and the completed host must be exactly what is
// sent, since they are part of what the signature covers.
void signV4(HTTPRequest& request, const std::string& service, const std::string& region, const CloudKeys& keys,
            time_t now) {
  const std::string amzDate = formatTime(now, "%Y%m%dT%H%M%SZ");
  // The first eight characters of the timestamp are the day stamp used in both the credential
  // scope and the first key derivation step.
  const std::string date = amzDate.substr(0, 8);
  // An empty body still has a hash, and that hash goes both into the header and into the canonical
  // request's last line.
  const std::string payloadHash = toHex(sha256(request.body));
  request.headers["X-Amz-Date"] = amzDate;
  request.headers["X-Amz-Content-SHA256"] = payloadHash;
  if (!keys.token.empty()) request.headers["X-Amz-Security-Token"] = keys.token;
  request.method = upper(request.method);
  const std::string domain = kAwsDomain;
  // A host already ending in the domain is kept; a bare bucket "b" with service "s3" and region
  // "eu-west-1" becomes "b.s3.eu-west-1.amazonaws.com".
  if (!(request.host.size() > domain.size() && endsWith(request.host, domain)))
    request.host += "." + service + "." + region + domain;
  // Rebuilt after the host is completed, so the signed Host value matches the one on the wire.
  request.headers["Host"] = hostHeader(request);

  std::map<std::string, std::string> signedHeaders;
  for (const auto& [name, value] : request.headers) {
    std::string n = toLower(name);
    // Names are lower-cased into a sorted map, which gives the canonical order; two headers
    // differing only in case collapse into one entry.
    if (n == "host" || n == "content-type" || n.rfind("x-amz-", 0) == 0) signedHeaders[n] = canonicalValue(value);
  }
  std::string names;
  for (const auto& [name, value] : signedHeaders) names += (names.empty() ? "" : ";") + name;
  // Canonical request lines: method, path, query, one line per signed header, an empty line, the
  // name list, the payload hash.
  std::vector<std::string> canonical{request.method, request.path, canonicalQuery(request.query)};
  for (const auto& [name, value] : signedHeaders) canonical.push_back(name + ":" + value);
  // Joined with "\n", this empty entry leaves the header block ending in a newline followed by a
  // blank line, as the canonical form requires.
  canonical.push_back("");
  canonical.push_back(names);
  canonical.push_back(payloadHash);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::vector<std::string> toSign{"AWS4-HMAC-SHA256", amzDate, scope, toHex(sha256Lines(canonical))};
  // Each HMAC is keyed with the previous result, narrowing the secret to this day, region, service
  // and request type in turn.
  std::string k = hmacSha256("AWS4" + keys.secret, date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  k = hmacSha256(k, "aws4_request");
  request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                                     ", SignedHeaders=" + names + ", Signature=" + toHex(hmacSha256Lines(k, toSign));
}

// refresh() runs before keys() so a credentials file changed on disk or metadata credentials near
// expiry are renewed before signing.
void AWSAuth::authorize(HTTPRequest& request) {
  credentials_->refresh();
  // A region learned from a redirect wins over the credentials' region for all later requests
  // through this authenticator.
  const std::string& region = regionOverride_.empty() ? credentials_->region() : regionOverride_;
  signV4(request, service_, region, credentials_->keys(), std::time(nullptr));
}

void AWSAuth::handleRedirect(HTTPRequest& request, const HTTPResponse& response) {
  auto region = response.headers.find("x-amz-bucket-region");
  if (region != response.headers.end()) {
    // Cuts the host back to the bucket so the next signV4 completes it again with the new region,
    // e.g. "b.s3.us-east-1.amazonaws.com" becomes "b".
    size_t at = request.host.find("." + service_ + ".");
    if (at != std::string::npos) request.host.resize(at);
    regionOverride_ = region->second;
  }
  size_t open = response.content.find("<Endpoint>");
  size_t close = response.content.find("</Endpoint>");
  // The 10 is the length of "<Endpoint>"; requiring close beyond it leaves the host unchanged when
  // the element is empty.
  if (open != std::string::npos && close != std::string::npos && close > open + 10)
    request.host = response.content.substr(open + 10, close - open - 10);
  // Runs last, so a Location header still overrides the host or path set above.
  HTTPAuth::handleRedirect(request, response);
}

void signOSS(HTTPRequest& request, const std::string& service, const std::string& region, const CloudKeys& keys,
             time_t now) {
  // RFC 1123 form, which is both the Date header and the date line of the string to sign.
  const std::string date = formatTime(now, "%a, %d %b %Y %H:%M:%S GMT");
  request.headers["Date"] = date;
  std::string contentMd5, contentType;
  // Content-MD5 and Content-Type only sign with a body; without one both are removed and both
  // lines of the string to sign stay empty.
  if (!request.body.empty()) {
    contentMd5 = md5Base64(request.body);
    request.headers["Content-MD5"] = contentMd5;
    // operator[] inserts an empty Content-Type header when none was set, and the empty value is
    // what gets signed.
    contentType = request.headers["Content-Type"];
  } else {
    request.headers.erase("Content-MD5");
    request.headers.erase("Content-Type");
  }
  if (!keys.token.empty()) request.headers["X-OSS-Security-Token"] = keys.token;
  else request.headers.erase("X-OSS-Security-Token");
  request.method = upper(request.method);
  const std::string domain = kOssDomain;
  std::string bucket;
  if (request.host.size() > domain.size() && endsWith(request.host, domain)) {
    // A full virtual host names the bucket in its first label; a bare host is itself the bucket,
    // e.g. "b" with service "oss" and region "cn-hangzhou" becomes
    // "b.oss-cn-hangzhou.aliyuncs.com".
    bucket = request.host.substr(0, request.host.find('.'));
  } else {
    bucket = request.host;
    request.host += "." + service + "-" + region + domain;
  }
  if (request.path.empty()) request.path = "/";
  request.headers["Host"] = hostHeader(request);
  // The service orders the x-oss- headers by their lower-case names.
  std::map<std::string, std::string> ossHeaders;
  for (const auto& [name, value] : request.headers) {
    std::string n = toLower(name);
    if (n.rfind("x-oss-", 0) == 0) ossHeaders[n] = value;
  }
  std::string canonicalHeaders;
  // Each header line ends in "\n", so the resource follows directly after the last one, or after
  // the date line when there are none.
  for (const auto& [name, value] : ossHeaders) canonicalHeaders += name + ":" + value + "\n";
  std::string resource = "/" + bucket + request.path;
  if (!request.query.empty()) {
    std::map<std::string, std::string> params;
    // The map sorts parameters and keeps the first of repeated names; "b=2&acl" appends
    // "?acl=&b=2" to the resource.
    parseKeyValues(request.query, params, '&', '=');
    char sep = '?';
    for (const auto& [k, v] : params) {
      resource += sep + k + "=" + v;
      sep = '&';
    }
  }
  std::string toSign =
      request.method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n" + canonicalHeaders + resource;
  // The Base64 HMAC-SHA1 of the string to sign, keyed with the raw secret.
  request.headers["Authorization"] = "OSS " + keys.accessKeyId + ":" + hmacSha1Base64(keys.secret, toSign);
}

void AliyunAuth::authorize(HTTPRequest& request) {
  credentials_->refresh();
  // Unlike AWSAuth there is no region override, so the record's region is always used.
  signOSS(request, service_, credentials_->region(), credentials_->keys(), std::time(nullptr));
}
