/*
 * Builds a stratified variant evaluation report from eval and comp VCF tracks. Each engine parses
 * the sites of its shard, pairs eval sites with comp sites that start at the same position, and
 * feeds every pair to each evaluator module. Results live in flat cell vectors indexed by
 * combinationIndex(comp, eval, novelty) times the module count plus the module. merge folds each
 * shard's cells into the accumulated ones, and finish writes one table per module.
 */
#include "algo/varcal/VariantEvaluator.h"

#include <cerrno>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/varcal/TextOutput.h"
#include "base/error.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// "dbsnp" and "known" also have short letters. The null entry ends the table.
const OptionSpec kEvaluatorOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

const TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("_VariantEvaluator");
// The builder's tag hides the algorithm from listings; it runs by this name.
const struct RegisterVisibleName {
  RegisterVisibleName() { registerAlgo("VariantEvaluator", &variantEvaluatorBuilder); }
} registerVisibleName;

// Indexed by the novelty stratum that count uses: 0 all, 1 known, 2 novel.
const char* const kNovelty[] = {"all", "known", "novel"};

bool isSymbolic(const char* text, int32_t length) { return length >= 3 && text[0] == '<' && text[length - 1] == '>'; }

// Symbolic alleles are replaced by the code from VCFRecord::symbolicAlleleCode, so two symbolic
// alleles compare by that code rather than by their raw text.
VariantEvaluator::Allele symbolicOr(const char* text, int32_t length) {
  if (isSymbolic(text, length)) {
    const char* code = VCFRecord::symbolicAlleleCode(text, length);
    return {code, int32_t(std::strlen(code))};
  }
  return {text, length};
}

}  // namespace

// ------------------------------------------------------------ records

bool VariantEvaluator::Allele::operator==(const Allele& o) const {
  // Compares length first, so any two empty alleles are equal.
  return length == o.length && (length == 0 || std::memcmp(text, o.text, size_t(length)) == 0);
}

namespace vareval {

void parseSite(Site& site, const VCFCache::Event* event, int32_t track) {
  site = Site();
  site.event = event;
  site.track = track;
  const char* ref = event->column(3);
  const char* altColumn = event->column(4);
  // The ALT column starts one separator after REF, so the gap gives REF's length without scanning.
  // When the gap is not positive, strlen is used instead.
  int32_t refLength = int32_t(altColumn - ref) - 1;
  if (refLength <= 0) refLength = int32_t(std::strlen(ref));
  Allele r{ref, refLength};
  bool first = true;
  for (const char* p = altColumn;;) {
    const char* comma = std::strchr(p, ',');
    const int32_t n = comma ? int32_t(comma - p) : int32_t(std::strlen(p));
    const bool dot = n == 1 && p[0] == '.';
    if (first) {
      site.ref = symbolicOr(ref, refLength);
      // A first ALT of "." keeps the whole ALT column as the site's alt.
      site.alt = dot ? Allele{altColumn, int32_t(std::strlen(altColumn))} : symbolicOr(p, n);
      first = false;
    }
    // "." entries add neither a count nor a type. Example: REF "A", ALT "G,AT" gives type
    // kSnp|kIndel and altCount 2.
    if (!dot) {
      ++site.altCount;
      const Allele a{p, n};
      if (!(a == r)) {
        if (isSymbolic(p, n))
          site.type |= VariantEvaluator::kSymbolic;
        else if (n == refLength)
          site.type |= refLength == 1 ? VariantEvaluator::kSnp : VariantEvaluator::kMnp;
        else
          site.type |= VariantEvaluator::kIndel;
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
}

// Returns 0 when both sites are typed but the types differ, 2 for the same type with equal first
// REF and ALT, and 1 otherwise, including when either site is untyped.
int matchLevel(const Site& eval, const Site& comp) {
  if (eval.type == 0 || comp.type == 0) return 1;
  if (eval.type != comp.type) return 0;
  return eval.ref == comp.ref && eval.alt == comp.alt ? 2 : 1;
}

// Walks the tab-separated sample fields from column 9 on. Each field gives one code from its
// leading "a/b" or "a|b": "./." is a no-call, equal numbers are hom-ref (0) or hom-var, unequal
// ones het, and anything else, such as a haploid call, is unknown.
std::vector<int32_t> parseGenotypes(const Site& site) {
  std::vector<int32_t> out;
  if (!site.event || !site.event->hasColumn(9)) return out;
  const char* p = site.event->column(9);
  if (!*p) return out;
  for (;;) {
    int a = 0, b = 0;
    char sep = 0;
    const int32_t code = [&] {
      if (p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return int32_t(VariantEvaluator::kNoCall);
      if (std::sscanf(p, "%d%c%d", &a, &sep, &b) == 3 && (sep == '/' || sep == '|')) {
        if (a != b) return int32_t(VariantEvaluator::kHet);
        return int32_t(a == 0 ? VariantEvaluator::kHomRef : VariantEvaluator::kHomVar);
      }
      return int32_t(VariantEvaluator::kUnknown);
    }();
    out.push_back(code);
    p = std::strchr(p, '\t');
    if (!p) break;
    ++p;
  }
  return out;
}

// Only exact "PASS", "." or an empty FILTER count as unfiltered.
bool isFiltered(const Site& site) {
  const char* f = site.event->column(6);
  return !(*f == 0 || std::strcmp(f, "PASS") == 0 || std::strcmp(f, ".") == 0);
}

// Lists REF first, then every ALT entry, "." included, with symbolic alleles coded.
std::vector<Allele> allAlleles(const Site& site) {
  std::vector<Allele> out{site.ref};
  for (const char* p = site.event->column(4);;) {
    const char* comma = std::strchr(p, ',');
    const int32_t n = comma ? int32_t(comma - p) : int32_t(std::strlen(p));
    out.push_back(symbolicOr(p, n));
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

// For two biallelic sites, swapped REF and ALT still agree, so A>G against G>A is concordant.
// Otherwise each of eval's alleles must appear among comp's, so comp may hold extra alleles.
bool allelesConcordant(const Site& eval, const Site& comp) {
  if (eval.altCount == 1 && comp.altCount == 1)
    return (eval.ref == comp.ref || eval.ref == comp.alt) && (eval.alt == comp.ref || eval.alt == comp.alt);
  const auto e = allAlleles(eval), c = allAlleles(comp);
  for (const Allele& a : e) {
    bool found = false;
    for (const Allele& b : c) found = found || a == b;
    if (!found) return false;
  }
  return true;
}

// Only upper-case bases are recognised.
bool isTransition(char ref, char alt) {
  return (ref == 'A' && alt == 'G') || (ref == 'G' && alt == 'A') || (ref == 'C' && alt == 'T') ||
         (ref == 'T' && alt == 'C');
}

}  // namespace vareval

// ------------------------------------------------------------ the algorithm

VariantEvaluator::VariantEvaluator(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kEvaluatorOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n"))
    return;
  std::map<std::string, std::string> evals, comps;
  std::set<std::string> known;
  std::string current;
  // Resets the getopt scan so parsing starts at the first argument.
  optind = 1;
  int index = -1;
  auto check = [&](const char* path, int strict) {
    if (!checkVcfAgainstReference(ctx.reference, path, strict))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", name.c_str(), path));
  };
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Short letters map to their long names; long-only options are found through index.
    const std::string o = c == 'd' ? "dbsnp" : c == 'k' ? "known" : c == 0 ? kEvaluatorOptions[index].name : "";
    if (o.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    if (o == "name") {
      // A --name applies to every later --comp or --eval until the next --name. A repeated name
      // replaces the earlier path.
      current = optarg;
    } else if (o == "comp") {
      check(optarg, 1);
      comps[current.empty() ? "comp" : current] = optarg;
    } else if (o == "eval") {
      check(optarg, 1);
      evals[current.empty() ? "eval" : current] = optarg;
    } else if (o == "dbsnp") {
      check(optarg, 0);
      comps["dbsnp"] = optarg;
    } else if (o == "known") {
      check(optarg, 0);
      known.insert(optarg);
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (evals.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no evaluation track", name.c_str()));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  // Map iteration is in name order, so track indices follow names alphabetically, not their order
  // on the command line. A comp track is known when its name equals a --known argument.
  for (const auto& [n, p] : comps) {
    if (known.count(n)) knownComps.insert(int32_t(compNames.size()));
    compNames.push_back(n);
    compPaths.push_back(p);
  }
  for (const auto& [n, p] : evals) evalNames.push_back(n), evalPaths.push_back(p);
  for (const std::string& p : evalPaths) evalCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
  for (const std::string& p : compPaths) compCaches.push_back(std::make_unique<VCFCache>(p.c_str()));
}

VariantEvaluator::~VariantEvaluator() = default;

// Help mode built no tracks, so nothing is set up.
void VariantEvaluator::init() {
  if (modeMask & (1u << kModeHelp)) return;
  evaluators = vareval::makeEvaluators(&accumulated.processedLoci);
  accumulated.cells.resize(cellCount());
}

Algo::Engine* VariantEvaluator::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

// Each engine builds its own VCFCache objects from the algorithm's, so the setContig and load
// calls in one engine leave another's position alone.
VariantEvaluator::Engine::Engine(const AlgoContext& ctx, VariantEvaluator* algo) : Algo::Engine(ctx, algo), eval_(algo) {
  for (const auto& c : algo->evalCaches) evalCaches_.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : algo->compCaches) compCaches_.push_back(std::make_unique<VCFCache>(*c));
}

void VariantEvaluator::Engine::begin() {
  Algo::Engine::begin();
  for (auto& c : evalCaches_) c->setContig(ctx->shard.contig);
  for (auto& c : compCaches_) c->setContig(ctx->shard.contig);
  processedLoci_ = 0;
  cells_.clear();
  cells_.resize(eval_->cellCount());
}

// known needs both sides present and the comp track listed in knownComps. Example: a matched pair
// on a known comp track updates the cells of novelty 0 and 1 in every module.
void VariantEvaluator::Engine::count(const SitePair& pair) {
  // Two strata per pair: novelty "all", and "known" or "novel".
  const size_t comp = size_t(pair.comp.track), evalTrack = size_t(pair.eval.track);
  const bool known = pair.eval.present() && pair.comp.present() && eval_->knownComps.count(pair.comp.track);
  const size_t modules = eval_->evaluators.size();
  for (size_t novelty : {size_t(0), size_t(known ? 1 : 2)}) {
    const size_t base = eval_->combinationIndex(comp, evalTrack, novelty) * modules;
    for (size_t m = 0; m < modules; ++m) eval_->evaluators[m]->update(cells_[base + m], pair);
  }
}

void VariantEvaluator::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no reads are needed
  const uint32_t s = uint32_t(pos), e = uint32_t(end);
  // Per position: the eval pairs (track order, then file order), then the
  // comp pairs.
  struct AtPosition {
    std::vector<SitePair> evals, comps;
  };
  // Ordered by position, so pairs are counted in position order.
  std::map<uint32_t, AtPosition> positions;
  auto collect = [&](std::vector<std::unique_ptr<VCFCache>>& caches, bool isEval) {
    for (size_t t = 0; t < caches.size(); ++t) {
      events_.clear();
      caches[t]->load(s, e);
      caches[t]->get(s, e, events_);
      for (const VCFCache::Event* ev : events_) {
        if (ev->pos < s || ev->pos >= e) continue;  // counted in the window of its start
        SitePair p;
        vareval::parseSite(isEval ? p.eval : p.comp, ev, int32_t(t));
        (isEval ? positions[ev->pos].evals : positions[ev->pos].comps).push_back(p);
      }
    }
  };
  collect(evalCaches_, true);
  collect(compCaches_, false);
  const int32_t evalTracks = int32_t(evalCaches_.size()), compTracks = int32_t(compCaches_.size());
  // With no comp tracks the inner loop never runs, so nothing is counted.
  for (auto& [position, at] : positions) {
    for (int32_t te = 0; te < evalTracks; ++te) {
      for (int32_t tc = 0; tc < compTracks; ++tc) {
        std::vector<SitePair*> evals, comps;
        for (SitePair& p : at.evals)
          if (p.eval.track == te) evals.push_back(&p);
        for (SitePair& p : at.comps)
          if (p.comp.track == tc) comps.push_back(&p);
        // Each comp starts unmatched for this eval track; any eval that matches it overwrites
        // this.
        for (SitePair* c : comps) {
          c->eval = Site();
          c->eval.track = te;
        }
        for (SitePair* ep : evals) {
          ep->comp = Site();
          ep->comp.track = tc;
          int best = 0;
          for (SitePair* c : comps) {
            const int level = vareval::matchLevel(ep->eval, c->comp);
            if (level == 0) continue;
            // The first comp with a nonzero level is taken, and only the first exact (level 2)
            // match replaces it. Every comp an eval matches records that eval, so a comp matched
            // by several evals ends with the last one.
            if ((level == 2 && best < 2) || !ep->comp.present()) ep->comp = c->comp;
            best = std::max(best, level);
            c->eval = ep->eval;
          }
        }
        // Each eval is counted once per comp track, matched or not. A comp is counted on its own
        // only when no eval matched it.
        for (SitePair* ep : evals) count(*ep);
        for (SitePair* c : comps)
          if (!c->eval.present()) count(*c);
      }
    }
  }
  // Counts the window's length whether or not any site fell in it.
  processedLoci_ += uint64_t(e - s);
}

Algo::Result* VariantEvaluator::Engine::done() {
  auto* r = new Result;
  // Moving out leaves cells_ empty; begin resizes it for the next shard.
  r->cells = std::move(cells_);
  cells_.clear();
  r->processedLoci = processedLoci_;
  processedLoci_ = 0;
  return r;
}

void VariantEvaluator::merge(const Shard&, Algo::Result* result) {
  // The result is deleted on return, even when it is of another type and skipped.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  accumulated.processedLoci += r->processedLoci;
  const size_t modules = evaluators.size();
  for (size_t i = 0; i < r->cells.size() && i < accumulated.cells.size(); ++i) {
    if (!r->cells[i]) continue;
    if (!accumulated.cells[i])
      accumulated.cells[i] = std::move(r->cells[i]);
    else
      evaluators[i % modules]->merge(accumulated.cells[i], r->cells[i]);
    r->cells[i].reset();
  }
}

void VariantEvaluator::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  // Written whole under the run's staging name and renamed by close, so a
  // failed write leaves no half report.
  std::unique_ptr<TextOutput> output;
  try {
    output = std::make_unique<TextOutput>(outputPath);
  } catch (const InvalidArgument&) {
    std::perror(outputPath.c_str());
    throw InvalidArgument("VariantEvaluator: failed to open output file");
  }
  FILE* f = output->file();
  static const char* const kStratifiers[] = {"CompRod", "EvalRod", "JexlExpression", "Novelty"};
  // The header carries the number of tables, one per module.
  std::fprintf(f, "#:GATKReport.v1.1:%zu\n", evaluators.size());
  const size_t modules = evaluators.size();
  for (size_t m = 0; m < modules; ++m) {
    const Evaluator& ev = *evaluators[m];
    size_t rows = 0;
    // Each non-empty cell of this module adds rowCount rows.
    for (size_t c = 0; c < cellCount() / modules; ++c)
      if (accumulated.cells[c * modules + m]) rows += ev.rowCount();
    // The column count is the four stratifiers, the module's own columns, and one column for the
    // table name.
    std::fprintf(f, "#:GATKTable:%d:%d:", int(4 + ev.columns().size() + 1), int(rows));
    // Formats for the table-name column and the four stratifier columns.
    std::fprintf(f, "%s:", "%s");
    for (size_t s = 0; s < 4; ++s) std::fprintf(f, "%s:", "%s");
    for (const Column& col : ev.columns()) std::fprintf(f, "%s:", col.format);
    std::fprintf(f, ";\n#:GATKTable:%s:%s\n%s", ev.name(), ev.description(), ev.name());
    for (const char* s : kStratifiers) std::fprintf(f, "\t%s", s);
    for (const Column& col : ev.columns()) std::fprintf(f, "\t%s", col.name);
    std::fprintf(f, "\n");
    // Rows are ordered by comp track, then eval track, then novelty. The JexlExpression column is
    // always "none".
    for (size_t tc = 0; tc < compNames.size(); ++tc)
      for (size_t te = 0; te < evalNames.size(); ++te)
        for (size_t n = 0; n < 3; ++n) {
          const Evaluation* cell = accumulated.cells[combinationIndex(tc, te, n) * modules + m].get();
          if (!cell) continue;
          for (uint32_t row = 0; row < ev.rowCount(); ++row) {
            std::fprintf(f, "%s\t%s\t%s\tnone\t%s", ev.name(), compNames[tc].c_str(), evalNames[te].c_str(),
                         kNovelty[n]);
            ev.printRow(f, cell, row);
            std::fprintf(f, "\n");
          }
        }
    std::fprintf(f, "\n");
  }
  output->close(name.c_str());
  // The algorithm's own caches are released once the report is written.
  evalCaches.clear();
  compCaches.clear();
}
