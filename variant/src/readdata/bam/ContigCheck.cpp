/*
 * Puts the merged header's contigs into one order that every input follows. The order is either a
 * given reference order, checked entry by entry, or one derived from the inputs themselves by a
 * topological sort. Both paths end in checkInputContigs, which reorders header.contigs, renumbers
 * contigIndex and rebuilds each input's merged-to-input table, so the header's contig tables stay
 * in step.
 */
#include "readdata/bam/ContigCheck.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"

int checkContigsAgainstReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference) {
  std::map<std::string, size_t> position;
  // A null name is looked up as the empty string; with a repeated reference name the later
  // position wins.
  for (size_t i = 0; i < reference.size(); ++i) position[reference[i].name ? reference[i].name : ""] = i;
  // Keyed by reference position, so walking the map yields reference order. E.g. reference [chr1,
  // chr2, chr3] and contigs [chr3, chr1] give positions 2 and 0, rewritten as [chr1, chr3].
  std::map<size_t, Contig> filed;
  bool failed = false;
  for (const Contig& c : contigs) {
    auto it = position.find(c.name ? c.name : "");
    if (it == position.end()) {
      std::fputs(ERROR_MESSAGE("Contig %s from the bam files is not present in the reference\n", c.name),
                 stderr);
      failed = true;
      continue;
    }
    const Contig& r = reference[it->second];
    if (r.reserved != c.reserved || r.length != c.length) {
      std::fputs(
          ERROR_MESSAGE("Contig %s has different size in the bam files than in the reference\n", c.name),
          stderr);
      failed = true;
      continue;
    }
    filed[it->second] = c;
  }
  if (failed) return -1;
  contigs.clear();
  for (const auto& [pos, c] : filed) contigs.push_back(c);
  return 0;
}

int checkInputContigs(MergedBamHeader& header, const std::vector<Contig>& reference, bool skipOrderCheck) {
  if (checkContigsAgainstReference(header.contigs, reference) < 0) return -1;
  // Existing keys are overwritten with their new positions.
  for (size_t m = 0; m < header.contigs.size(); ++m) header.contigIndex[header.contigs[m].name] = int32_t(m);
  int result = 0;
  for (size_t k = 0; k < header.inputContigNames.size(); ++k) {
    header.mergedToInputTid[k].assign(header.contigs.size(), -1);
    int32_t previous = -1;
    for (size_t i = 0; i < header.inputContigNames[k].size(); ++i) {
      int32_t m = header.getContigIndex(header.inputContigNames[k][i]);
      if (m < 0) continue;
      header.mergedToInputTid[k][size_t(m)] = int32_t(i);
      // previous is the last merged index seen, so every backward step is reported, not once per
      // file. E.g. an input listing chr2 then chr1 under merged [chr1, chr2] gives 0 after 1.
      if (!skipOrderCheck && m < previous) {
        std::fprintf(stderr,
                     "Contigs in bam file %s are not in the same order as the reference contigs. "
                     "The input bam file need be sorted in the reference order.\n",
                     k < header.inputs.size() ? header.inputs[k]->path.c_str() : "");
        result = -1;
      }
      previous = m;
    }
  }
  return result;
}

int orderContigsFromInputs(MergedBamHeader& header) {
  // Vertices are merged indexes; out-edges keep the order they were added,
  // which decides where contigs that no input orders among themselves go.
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
  Graph graph(header.contigs.size());
  for (BAMHandle* input : header.inputs) {
    // A header over this input alone gives that input's own contig list; it may throw RuntimeError
    // like any merge.
    MergedBamHeader single({input}, nullptr, false);
    // Only neighbouring pairs become edges; the order of longer runs follows from them.
    for (size_t j = 0; j + 1 < single.contigs.size(); ++j)
      boost::add_edge(size_t(header.getContigIndex(single.contigs[j].name)),
                      size_t(header.getContigIndex(single.contigs[j + 1].name)), graph);
  }
  std::vector<size_t> finished;
  try {
    // Boost emits vertices in reverse topological order, hence the reversed walk below. A cycle,
    // meaning two inputs order a pair differently, throws not_a_dag.
    boost::topological_sort(graph, std::back_inserter(finished));
  } catch (const boost::not_a_dag&) {
    return -1;
  }
  std::vector<Contig> order;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back(header.contigs[*it]);
  // order holds the header's own contigs, so the name and length check passes. The order check is
  // skipped since the sort already honours each input.
  return checkInputContigs(header, order, true);
}
