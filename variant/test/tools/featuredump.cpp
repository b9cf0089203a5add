// A test-only dump of the model rows the feature encoder builds for a VCF,
// at full precision, so that an independent scorer (Python lightgbm) can be
// fed exactly the rows our scoring sees:
//
//   featuredump [-m MIRROR] [-s NAMES] [-i NAMES] [-a] IN.vcf[.gz]
//
// Per contig the records are encoded in file order as model application
// does (calls without features left out, context features among the
// contig's calls, a mirrored row after each call that mirrors).  One line per
// row: CHROM, POS (1-based), the model ("SNP" or "INDEL"), 0 or 1 for a
// mirrored row, then the row's values joined by ',' in "%.17g".
//   -m  mirror mode (default 2, as for a current model)
//   -s, -i  comma-separated SNP / INDEL feature names (default lists)
//   -a  all 82 values instead of the model's columns
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/FeatureEncoder.h"
#include "algo/vmodel/NumericFieldTable.h"
#include "base/error.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

void printRows(const DNAModelData& enc, const std::string& contig, std::vector<DNAModelData::Datum>& data,
               bool all) {
  enc.addContextFeatures(data);
  std::vector<double> row;
  for (DNAModelData::Datum& d : data) {
    for (int mirrored = 0; mirrored < 2; ++mirrored) {
      if (mirrored && !enc.mirrorRecord(d)) break;
      enc.finalizeDatum(d);
      if (all) {
        auto values = enc.featureValues(d);
        row.assign(values.begin(), values.end());
      } else {
        enc.modelRow(d, row);
      }
      std::printf("%s\t%d\t%s\t%d\t", contig.c_str(), d.pos + 1, d.type == DNAModelData::kSnp ? "SNP" : "INDEL",
                  mirrored);
      for (size_t i = 0; i < row.size(); ++i) std::printf(i ? ",%.17g" : "%.17g", row[i]);
      std::printf("\n");
    }
  }
  data.clear();
}

int run(int argc, char** argv) {
  int mirror = 2;
  bool all = false;
  std::vector<std::string> snpNames = DNAModelData::defaultSnpList(), indelNames = DNAModelData::defaultIndelList();
  int opt;
  while ((opt = getopt(argc, argv, "m:s:i:a")) != -1) {
    if (opt == 'm') mirror = std::atoi(optarg);
    else if (opt == 's') snpNames = splitString(optarg, ',');
    else if (opt == 'i') indelNames = splitString(optarg, ',');
    else if (opt == 'a') all = true;
    else return 2;
  }
  if (optind + 1 != argc) {
    std::fprintf(stderr, "usage: featuredump [-m MIRROR] [-s NAMES] [-i NAMES] [-a] IN.vcf[.gz]\n");
    return 2;
  }
  DNAModelData enc;
  enc.configure(20220301, {{"mirror", std::to_string(mirror)}}, snpNames, indelNames);

  std::unique_ptr<IOHandle> in(IOHandle::openCompressed(argv[optind], "r"));
  if (!in) {
    std::fprintf(stderr, "featuredump: cannot open %s\n", argv[optind]);
    return 1;
  }
  VCFHeader header;
  if (!header.read(*in)) {
    std::fprintf(stderr, "featuredump: %s has no VCF header\n", argv[optind]);
    return 1;
  }
  const char *number, *type, *description;
  const int hasDb = header.getInfo("DB", number, type, description) ? 1 : 0;

  std::vector<DNAModelData::Datum> data;
  std::string contig;
  std::vector<char> line(1 << 20);
  VCFRecord record;
  for (int64_t n; (n = in->read_until(line.data(), line.size() - 1, '\n')) > 0;) {
    if (line[size_t(n) - 1] == '\n') --n;
    line[size_t(n)] = '\0';
    if (n == 0 || line[0] == '#') continue;
    VCFCacheEvent event;
    if (VCFCacheEvent::parse(event, line.data()) != 0) {
      std::fprintf(stderr, "featuredump: malformed line in %s\n", argv[optind]);
      return 1;
    }
    record.assign(event, header);
    if (record.contig != contig) {
      printRows(enc, contig, data, all);
      contig = record.contig;
    }
    DNAModelData::Datum d;
    enc.computeDatum(record, header, d);
    if (d.type == DNAModelData::kNoDatum) continue;
    d.hasDb = hasDb;
    data.push_back(std::move(d));
  }
  printRows(enc, contig, data, all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
