// Small parsers for option values.  They return 0, EINVAL or ERANGE and
// never throw; callers print their own messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

void splitAtSeparator(const std::string& text, const std::string& sep, std::vector<std::string>& out);
void splitInPlace(char* text, const char* sep, std::vector<char*>& out);
void splitKeyValue(const std::string& text, const std::string& sep, std::string& key, std::string& value);
void parseKeyValueMap(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                      std::map<std::string, std::string>& out);
void parseKeyValueList(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                       std::vector<std::pair<std::string, std::string>>& out);
int32_t parseBool(const char* text, bool& out);
int32_t parseDoubleInRange(const char* text, double min, double max, double& out);
int32_t parseDouble(const char* text, double& out);
FILE* openMemoryStream(const void* data, size_t size, const char* mode);
