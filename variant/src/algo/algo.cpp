/*
 * Keeps a name-to-builder registry of algorithms and the life-cycle steps shared by all of them.
 * Static builders register under a name in a map that is built on first use; Algo::create looks up
 * argv[0] and lets the builder construct the algorithm, and init then refuses a run mode whose bit
 * is not set in modeMask. In help mode a constructor calls printAlgoHelp, which sets the help bit,
 * so helpAlgo can build each named algorithm only to print its usage. Engines take their read
 * window from the shard in begin and name per-shard temporary files after the shard number.
 */
#include "algo/algo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "readdata/io/TempName.h"

namespace {

// Built on first use so that registrations from static objects of any
// translation unit find it, whatever the order of static initialisation.
std::map<std::string, const AlgoBuilder*>& registry() {
  static std::map<std::string, const AlgoBuilder*> r;
  return r;
}

}  // namespace

bool printAlgoHelp(Algo& algo, const OptionParser& parser, const char* usage) {
  if (algo.ctx->mode != kModeHelp) return false;
  // Setting bit 31 lets a later init() pass in help mode instead of throwing "unknown mode 31".
  algo.modeMask |= 1u << kModeHelp;
  // `usage` must hold exactly two %s, both given the algorithm's name.
  std::fprintf(stderr, usage, algo.name.c_str(), algo.name.c_str());
  parser.printHelp(stderr, "Options for %s:\n", algo.name.c_str());
  return true;
}

std::string algoCommandLine(const AlgoContext& ctx, int32_t argc, char** argv) {
  // With commandLine "driver -i x.bam" and argv {"depth", "-o"} this gives "driver -i x.bam --algo
  // depth -o"; argv[0] is the algorithm's name.
  std::string line = ctx.commandLine + " --algo";
  for (int32_t i = 0; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  return line;
}

const char* modeName(int32_t mode) {
  static const char* const names[] = {"traversal", "sharded traversal", "non-traversal"};
  // Help mode (31) and any negative mode fall outside the table and give "unknown".
  return mode >= 0 && mode <= 2 ? names[mode] : "unknown";
}

// operator[] overwrites, so the last registration under a name wins.
void registerAlgo(const std::string& name, const AlgoBuilder* builder) { registry()[name] = builder; }

const AlgoBuilder* findAlgoBuilder(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string> listAlgoNames() {
  std::vector<std::string> names;
  for (const auto& [name, builder] : registry()) {
    // The map iterates in byte order of the names, and a builder whose tag starts with '_' is left
    // out.
    if (builder->isVisible()) names.push_back(name);
  }
  return names;
}

Algo::Algo(const AlgoContext& ctx, int32_t argc, char** argv) : ctx(&ctx), name(argc > 0 ? argv[0] : "") {}

void Algo::checkOutputFolder(const std::string& path) const {
  if (path.empty() || path == "-") return;
  const size_t slash = path.find_last_of('/');
  // "out.vcf" gives ".", "/out.vcf" gives "/", and "a/b/out.vcf" gives "a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  const char* why = nullptr;
  // The checks run in order and the first failure supplies the reason; write and search permission
  // are both needed to create a file in the folder.
  if (stat(folder.c_str(), &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    why = "not a directory";
  else if (access(folder.c_str(), W_OK | X_OK) != 0)
    why = std::strerror(errno);
  if (why)
    throw InvalidArgument(ERROR_MESSAGE("%s: cannot write output %s: folder %s: %s", name.c_str(), path.c_str(),
                                        folder.c_str(), why));
}

Algo* Algo::create(const AlgoContext& ctx, int32_t argc, char** argv) {
  const AlgoBuilder* builder = argc > 0 ? findAlgoBuilder(argv[0]) : nullptr;
  if (!builder) {
    std::fprintf(stderr, "Unknown algo %s\n", argc > 0 ? argv[0] : "");
    return nullptr;
  }
  return builder->create(ctx, argc, argv);
}

void Algo::init() {
  int32_t m = ctx->mode;
  // The shift is reduced mod 32 so that it stays defined for any mode; with the default mask only
  // traversal mode passes.
  if (modeMask & (1u << (static_cast<uint32_t>(m) % 32))) return;
  char buf[256];
  if (m > 2) std::snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
  else std::snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), modeName(m));
  throw RuntimeError(buf);
}

void Algo::Engine::begin() {
  lo = static_cast<int32_t>(ctx->shard.start);
  hi = static_cast<int32_t>(ctx->shard.end);
}

void Algo::Engine::exec_no_coor() {
  // The walker calls this only for algorithms that want unplaced reads.
  assert(!algo->ignoreNoCoor() && "!algo.ignoreNoCoor()");
  // Aborts even when asserts are compiled out.
  if (algo->ignoreNoCoor()) std::abort();
}

std::string Algo::Engine::tempfile(const std::string& file, int32_t slen) const {
  assert(file.size() > static_cast<size_t>(slen) && "file.size() > (size_t)slen");
  size_t cut = file.size() - static_cast<size_t>(slen);
  // For "out.vcf.gz" with slen 7 in shard 3, cut is 3 and the name becomes "out_3.vcf.gz".
  std::string name = file.substr(0, cut) + "_" + std::to_string(ctx->shard.shardNumber) + file.substr(cut);
  return ::tempfile(algo->ctx->tempDir, name, slen);
}

std::string tempfile(const std::string& dir, const std::string& name, int32_t slen) {
  // Never a predictable name: a file of that name beside the output would
  // be truncated and then deleted.  Without a job directory the file goes
  // next to the output, still with a unique suffix.
  return makeTempFile(dir, name, slen);
}

int helpAlgo(int argc, char** argv) {
  if (argc <= 1) {
    std::fprintf(stderr, "\nAvailable algos:\n");
    for (const std::string& n : listAlgoNames()) std::fprintf(stderr, "  %s\n", n.c_str());
    std::fprintf(stderr, "\nFor specific algo help information, type\n  driver --help algo algo_name\n");
    return 0;
  }
  // Every name is shown or reported; one unknown name fails the whole call,
  // as any other refusal does.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    // An unknown name still goes through create, which prints "Unknown algo", so it is reported as
    // well as failing the call.
    if (!findAlgoBuilder(argv[i])) status = 1;
    AlgoContext ctx;
    ctx.mode = kModeHelp;
    char* words[] = {argv[i], nullptr};
    // Resets getopt's scan index so that each constructor parses its options from the start.
    optind = 1;
    // The constructor prints the help through printAlgoHelp; the object, or null for an unknown
    // name, is released at once.
    std::unique_ptr<Algo> algo(Algo::create(ctx, 1, words));
  }
  return status;
}
