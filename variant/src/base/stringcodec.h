// Joining and formatting strings, and base64 text of byte blocks (the standard alphabet
// with '=' fill, as OpenSSL's base64 filter writes and reads it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The pieces in order, `separator` put before a piece only when the text
// built so far is not empty: (empty, b) gives "b", (a, empty, b) "a,,b".
std::string joinStrings(const std::vector<std::string>& pieces, char separator);

// Appends printf-formatted text of any length to `out`.
__attribute__((format(printf, 2, 3))) void appendFormat(std::string& out, const char* format, ...);

// Lines of 64 characters, each (the last too) ended by '\n'; with
// noNewlines one line without any.  No bytes give "".
std::string base64Encode(const void* bytes, size_t length, bool noNewlines);

// `bytes` is resized to the text's length and receives the decoded bytes at
// its front; returns their count, zero or negative when nothing decodes (the
// caller shrinks the vector).  Text without '\n' is read as one line.
int64_t base64Decode(const std::string& text, std::vector<uint8_t>& bytes);
