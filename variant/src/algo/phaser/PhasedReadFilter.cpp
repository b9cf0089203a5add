/*
 * A read filter that hands each read to a ReadPhaser built over a phased VCF. parseOptions reads
 * the comma-separated key=value text, loads the VCF and sets either a bitmask of haplotypes to
 * keep or a two-letter tag. init checks the VCF contigs against the BAM/CRAM header and builds the
 * phaser. clone copies the settings, the VCF cache and its own phaser. filter dereferences phaser,
 * so it needs init or clone first.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"

PhasedReadFilter::~PhasedReadFilter() {
  // The phaser is deleted first because it was built over vcf.
  delete phaser;
  delete vcf;
}

void PhasedReadFilter::printHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
  std::fprintf(stderr, "\n");
}

bool PhasedReadFilter::parseOptions(const char* text) {
  const char* n = name.c_str();
  bool ok = true;
  // The defaults are reset on each call; a VCF loaded earlier stays unless phased_vcf appears
  // again.
  phaseSelect = 0;
  tag[0] = 'H', tag[1] = 'P';
  std::map<std::string, std::string> options;
  if (text) parseKeyValueMap(text, ",", "=", options);
  for (const auto& [key, value] : options) {
    if (key == "phased_vcf") {
      try {
        delete vcf;
        // The pointer is nulled before the new cache is built, so a throwing VCFCache constructor
        // leaves no dangling pointer.
        vcf = nullptr;
        vcf = new VCFCache(value.c_str());
      } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ok = false;
      }
    } else if (key == "phase_select" && value.compare(0, 3, "tag") == 0) {
      // "tag" alone keeps HP and "tag:XY" sets the tag to XY. phaseSelect stays 0, which selects
      // tagging.
      if (value.size() == 6 && value[3] == ':') {
        tag[0] = value[4], tag[1] = value[5];
      } else if (value != "tag") {
        std::fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", n);
        ok = false;
      }
    } else if (key == "phase_select") {
      // This is a '+'-joined list of numbers 0 to 31, each setting one bit. "1+2" gives 6, and
      // base 0 also accepts hex such as 0x3. "1+" fails because the text after the '+' has no
      // digits.
      const char* p = value.c_str();
      for (;;) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 0);
        if (end == p || (*end && *end != '+') || errno == ERANGE) {
          std::fprintf(stderr, "%s: Invalid phase_select %s\n", n, value.c_str());
          ok = false;
          break;
        }
        if (v < 0 || v > 31) {
          std::fprintf(stderr, "%s: Invalid phase %d\n", n, int(v));
          ok = false;
          break;
        }
        phaseSelect |= 1u << v;
        if (!*end) break;
        p = end + 1;
      }
    } else if (key == "dbg") {
      // Any value turns debugging on.
      dbg = true;
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", n, key.c_str());
      ok = false;
    }
  }
  // A missing phased_vcf fails here, and init would dereference a null vcf.
  if (!options.count("phased_vcf")) {
    std::fprintf(stderr, "%s: missing option phased_vcf\n", n);
    ok = false;
  }
  return ok;
}

bool PhasedReadFilter::init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) {
  std::map<std::string, int32_t> index;
  // The index maps each contig name to its header position for checkContigs.
  for (size_t i = 0; i < header->contigs.size(); ++i) index[header->contigs[i].name] = int32_t(i);
  if (!vcf->checkContigs(header->contigs, index, false)) {
    std::fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n", name.c_str());
    return false;
  }
  delete phaser;
  phaser = new ReadPhaser(vcf, phaseSelect, tag, dbg);
  return true;
}

ReadFilter* PhasedReadFilter::clone(FAHandle* reference) {
  auto* f = new PhasedReadFilter(name);
  f->phaseSelect = phaseSelect;
  // The copy includes the terminating byte of tag. reference is not used.
  std::memcpy(f->tag, tag, sizeof tag);
  f->dbg = dbg;
  f->vcf = new VCFCache(*vcf);
  f->phaser = new ReadPhaser(f->vcf, phaseSelect, tag, dbg);
  return f;
}

namespace {
const TemplateReadFilterBuilder<PhasedReadFilter> phasedReadFilterBuilder("PhasedReadFilter", "");
}  // namespace
