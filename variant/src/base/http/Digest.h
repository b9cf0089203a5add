// Hashes and MACs of byte strings for request signatures, and the small
// text helpers the signers share.  Digests are raw bytes; toHex prints them.
#pragma once

#include <string>
#include <vector>

std::string hmacSha256(const std::string& key, const std::string& data);
// Of the lines joined with "\n", without a final newline.
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string sha256(const std::string& data);
std::string sha256Lines(const std::vector<std::string>& lines);
// Lower-case hexadecimal, two characters per byte.
std::string toHex(const std::string& bytes);
// Without leading and trailing spaces and tabs.
std::string trim(const std::string& s);
// Base64 without line breaks of the HMAC-SHA1, and of the MD5 digest.
std::string hmacSha1Base64(const std::string& key, const std::string& data);
std::string md5Base64(const std::string& data);
std::string toLower(std::string s);
