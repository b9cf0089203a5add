/*
 * Keeps help topics in a name-ordered map that initHelpTopics fills and runHelpTopic dispatches
 * on. The chosen handler gets the arguments from the topic name on, and its return value becomes
 * the process exit status. Unknown topics and printUsage both end with the same list of visible
 * topic names.
 */
#include "driver/help.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/filter/ReadFilter.h"

namespace {

// The map is built on first call, so a registration made during static initialization elsewhere
// still finds it constructed.
std::map<std::string, HelpHandler>& topics() {
  static std::map<std::string, HelpHandler> t;
  return t;
}

void printTopicList() {
  std::fprintf(stderr, "\nFor algo or other help information, type\n");
  for (const std::string& t : listHelpTopics(false)) std::fprintf(stderr, "  driver --help %s\n", t.c_str());
}

}  // namespace

// A second registration under the same name replaces the first.
void registerHelpTopic(const std::string& name, HelpHandler handler) { topics()[name] = handler; }

HelpHandler findHelpTopic(const std::string& name) {
  auto it = topics().find(name);
  return it == topics().end() ? nullptr : it->second;
}

std::vector<std::string> listHelpTopics(bool all) {
  std::vector<std::string> names;
  for (const auto& [name, handler] : topics()) {
    // An empty name counts as visible; only a leading underscore hides a topic.
    if (all || name.empty() || name[0] != '_') names.push_back(name);
  }
  return names;
}

void runHelpTopic(int argc, char** argv) {
  // argv[0] must exist and is the topic name, so a handler sees its own name first and the names
  // asked about after it.
  if (HelpHandler h = findHelpTopic(argv[0])) std::exit(h(argc, argv));
  std::fprintf(stderr, "Unknown --help %s\n", argv[0]);
  printTopicList();
  std::exit(1);
}

void printUsage(const char* program, const OptionParser& parser) {
  std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
  parser.printHelp(stderr, "\nOptions:\n");
  printTopicList();
}

void initHelpTopics() {
  registerHelpTopic("cram_read_options", CRAMImpl::printReadOptionsHelp);
  registerHelpTopic("cram_write_options", CRAMImpl::printWriteOptionsHelp);
  registerHelpTopic("read_flag_bits", printReadFlagBits);
  registerHelpTopic("read_filter", helpReadFilter);
  registerHelpTopic("algo", helpAlgo);
}
