// Small parsers for option values.  They return 0, EINVAL or ERANGE and
// never throw; callers print their own messages.
//
// Separators may be longer than one character and are searched as a whole,
// left to right; an empty separator matches nowhere.  Splits keep empty
// pieces between separators but drop an empty rest: "a,,b," gives a, "", b.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Appends the pieces to out without clearing it.
void splitAtSeparator(const std::string& text, const std::string& sep, std::vector<std::string>& out);
// The same pieces as pointers into text, whose separators get a zero byte
// in their first character.
void splitInPlace(char* text, const char* sep, std::vector<char*>& out);
// Splits at the first separator; without one, key is the text and value "".
void splitKeyValue(const std::string& text, const std::string& sep, std::string& key, std::string& value);
// key=value items: in the map a later key replaces an earlier one (entries
// already there stay unless replaced); the list keeps every item in order.
void parseKeyValueMap(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                      std::map<std::string, std::string>& out);
void parseKeyValueList(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                       std::vector<std::pair<std::string, std::string>>& out);
// "true" or "false" in any letter case; EINVAL leaves out unchanged.
int32_t parseBool(const char* text, bool& out);
// strtod rules (leading blanks skipped, trailing text ignored).  EINVAL when
// nothing converts; ERANGE with `out` clamped into [min, max] when the value
// lies outside or the conversion overflowed or underflowed to zero.
int32_t parseDoubleInRange(const char* text, double min, double max, double& out);
int32_t parseDouble(const char* text, double& out);
// A whole decimal integer of int32 range, nothing before or after it: option
// text that is no number must be refused, not read as 0.
bool parseInt32(const char* text, int32_t& out);
// The text with ASCII letters in lower case; null reads as empty.
std::string lowerCase(const char* text);
// A read-only, seekable stream over a block that must outlive it; mode must
// be exactly "r" (else null with errno EPERM).  Seeks outside the block fail
// with EINVAL and leave the position unchanged.
FILE* openMemoryStream(const void* data, size_t size, const char* mode);
