// Help topics ("driver --help TOPIC [NAME...]") and the driver usage.  Other
// subsystems contribute topics through the registry.
#pragma once

#include <string>
#include <vector>

class OptionParser;

// A topic prints its help and returns the exit status: 0, or 1 when a name
// it was asked about is unknown.
using HelpHandler = int (*)(int argc, char** argv);

void registerHelpTopic(const std::string& name, HelpHandler handler);
HelpHandler findHelpTopic(const std::string& name);
// Topic names in ascending order; names beginning with '_' only with `all`.
std::vector<std::string> listHelpTopics(bool all);
// Runs the topic named by argv[0] and ends the process with the topic's
// status, or 1 with "Unknown --help %s" and the topic list.
[[noreturn]] void runHelpTopic(int argc, char** argv);
void printUsage(const char* program, const OptionParser& parser);
void initHelpTopics();
