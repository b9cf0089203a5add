/*
 * Wraps OpenSSL's one-shot digest and MAC calls into string-in, raw-bytes-out helpers, plus the
 * hex, Base64, trimming and case helpers the signers share. The Lines variants join their lines
 * with "\n" and hash the result, which is how the canonical request and the string to sign are
 * fed.
 */
#include "base/http/Digest.h"

#include <openssl/evp.h>

#include <cctype>

#include "base/stringcodec.h"

namespace {

// ["a", "b", ""] joins to "a\nb\n": a separator goes before every line but the first.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// A failed MAC call returns an empty string; the buffer of EVP_MAX_MD_SIZE holds the output of any
// digest.
std::string hmac(const char* digestName, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n))
    return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n reports the digest length: 32 bytes for SHA-256, 16 for MD5.
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string hmacSha256(const std::string& key, const std::string& data) { return hmac("SHA256", key, data); }
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines) {
  return hmacSha256(key, joinLines(lines));
}
std::string sha256(const std::string& data) { return digest(EVP_sha256(), data); }
std::string sha256Lines(const std::vector<std::string>& lines) { return sha256(joinLines(lines)); }

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0xAB gives "ab".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  // An all-blank string returns "" rather than a one-character substring.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string hmacSha1Base64(const std::string& key, const std::string& data) {
  std::string mac = hmac("SHA1", key, data);
  return base64Encode(mac.data(), mac.size(), true);
}

std::string md5Base64(const std::string& data) {
  std::string d = digest(EVP_md5(), data);
  return base64Encode(d.data(), d.size(), true);
}

std::string toLower(std::string s) {
  // Converting through unsigned char keeps bytes above 127 from reaching tolower as negative
  // values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
