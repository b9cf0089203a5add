#include "readdata/bam/BamHeaderBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/textutil.h"
#include "base/version.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

// One input @PG line while the records are parsed.
struct ProgramRecord {
  HeaderTags tags;                    // without the record type
  const ProgramRecord* parent = nullptr;  // the same input's record named by PP
  int32_t childCount = 0;             // records of the same input naming this one by PP
};

// Programs are told apart by what they are (PN, CL, VN, DS) and by what ran
// before them, never by their IDs, which differ between inputs for the same
// run of the same program.  A record lacking a tag sorts before one that has
// it; a record without parent before one with a parent.
int compareRecords(const ProgramRecord* a, const ProgramRecord* b) {
  static const char* const kTags[] = {"PN", "CL", "VN", "DS"};
  for (;;) {
    for (const char* tag : kTags) {
      auto ia = a->tags.find(tag), ib = b->tags.find(tag);
      bool ha = ia != a->tags.end(), hb = ib != b->tags.end();
      if (ha != hb) return ha ? 1 : -1;
      if (ha) {
        int c = ia->second.compare(ib->second);
        if (c) return c < 0 ? -1 : 1;
      }
    }
    if (!a->parent || !b->parent) return (a->parent ? 1 : 0) - (b->parent ? 1 : 0);
    a = a->parent;
    b = b->parent;
  }
}

struct RecordLess {
  bool operator()(const ProgramRecord* a, const ProgramRecord* b) const {
    return compareRecords(a, b) < 0;
  }
};

struct ProgramGroup {
  std::vector<std::pair<std::string, int32_t>> members;  // (input ID, input index)
  std::string finalId;
};

const std::string* findTag(const HeaderTags& tags, const char* tag) {
  auto it = tags.find(tag);
  return it == tags.end() ? nullptr : &it->second;
}

// Checks one input's records and links each to its PP parent.
void linkInput(std::vector<ProgramRecord>& records, const char* path) {
  std::map<std::string, size_t> byId;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string* id = findTag(records[i].tags, "ID");
    if (!id)
      throw RuntimeError(
          ERROR_MESSAGE("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path));
    if (!byId.emplace(*id, i).second)
      throw RuntimeError(ERROR_MESSAGE("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n",
                                       path, id->c_str()));
  }
  const size_t limit = records.size();
  for (const auto& [id, index] : byId) {
    const std::string* pp = findTag(records[index].tags, "PP");
    if (!pp) continue;
    auto at = byId.find(*pp);
    if (at == byId.end())
      throw RuntimeError(ERROR_MESSAGE("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n",
                                       path, pp->c_str()));
    // A chain longer than the input has records must revisit one.
    size_t steps = 0;
    for (const std::string* next = pp; next; ++steps) {
      if (steps >= limit)
        throw RuntimeError(ERROR_MESSAGE(
            "BAM file %s has \"@PG\" lines that contain 'PP' attributes that create a cycle\n",
            path));
      auto it = byId.find(*next);
      if (it == byId.end()) break;  // reported when that record's own turn comes
      next = findTag(records[it->second].tags, "PP");
    }
  }
  for (ProgramRecord& r : records) {
    const std::string* pp = findTag(r.tags, "PP");
    if (!pp) continue;
    ProgramRecord& parent = records[byId.at(*pp)];
    r.parent = &parent;
    parent.childCount++;
  }
}

}  // namespace

void BamHeaderBuilder::parsePrograms() {
  const size_t nInputs = merged->inputs.size();
  std::vector<std::vector<ProgramRecord>> perInput(nInputs);
  for (const auto& line : merged->inputProgramLines) {
    if (line.input < 0 || size_t(line.input) >= nInputs) continue;
    ProgramRecord r;
    parseKeyValueMap(line.line, "\t", ":", r.tags);
    r.tags.erase("@PG");
    perInput[size_t(line.input)].push_back(std::move(r));
  }
  // Every input is checked before anything is added, so a failure leaves
  // the builder as it was.
  for (size_t k = 0; k < nInputs; ++k) linkInput(perInput[k], merged->inputs[k]->path.c_str());

  // Records are linked by pointers into their input's vector, which no
  // longer changes from here on.
  std::map<const ProgramRecord*, ProgramGroup, RecordLess> groups;
  for (size_t k = 0; k < nInputs; ++k)
    for (const ProgramRecord& r : perInput[k])
      groups[&r].members.emplace_back(*findTag(r.tags, "ID"), int32_t(k));

  std::set<std::string> taken;
  for (auto& [first, group] : groups) {
    std::sort(group.members.begin(), group.members.end());
    std::string candidate = group.members.front().first;
    if (taken.count(candidate)) {
      const std::string* pn = findTag(first->tags, "PN");
      std::string base = pn ? *pn : group.members.front().first;
      for (int n = 1;; ++n) {
        candidate = base + "_" + std::to_string(n);
        if (!taken.count(candidate)) break;
      }
    }
    group.finalId = candidate;
    taken.insert(candidate);
  }

  for (const auto& [first, group] : groups) {
    HeaderTags tags = first->tags;
    tags["ID"] = group.finalId;
    if (first->parent) tags["PP"] = groups.at(first->parent).finalId;
    programLines.push_back(formatHeaderLine("PG", tags));
    usedProgramIds.insert(group.finalId);
    if (first->childCount == 0) leafProgramIds.insert(group.finalId);
  }
}

void BamHeaderBuilder::addProgram(const std::string& id, const std::string& commandLine,
                                  const std::string& programName) {
  if (programLines.empty()) parsePrograms();
  HeaderTags tags;
  tags["PN"] = programName.empty() ? id : programName;
  tags["VN"] = VARQOLIN_VERSION;
  tags["CL"] = commandLine;
  int n = 0;
  for (const std::string& leaf : leafProgramIds) {
    std::string candidate = id;
    while (usedProgramIds.count(candidate)) candidate = id + "_" + std::to_string(++n);
    usedProgramIds.insert(candidate);
    tags["ID"] = candidate;
    tags["PP"] = leaf;
    programLines.push_back(formatHeaderLine("PG", tags));
  }
}

BamHeader* BamHeaderBuilder::build() const {
  const std::vector<Contig>& cs = contigs.empty() ? merged->contigs : contigs;
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  h->n_targets = int32_t(cs.size());
  h->target_name = static_cast<char**>(std::calloc(cs.size() + 1, sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(std::calloc(cs.size() + 1, sizeof(uint32_t)));

  std::string text = hdLine.empty() ? "@HD\tVN:1.5\tSO:coordinate" : hdLine;
  text += '\n';
  for (size_t i = 0; i < cs.size(); ++i) {
    const char* name = cs[i].name ? cs[i].name : "";
    h->target_name[i] = strdup(name);
    h->target_len[i] = cs[i].length;
    text += "@SQ\tSN:";
    text += name;
    text += "\tLN:" + std::to_string(cs[i].length);
    auto info = merged->sequenceInfo.find(name);
    if (info != merged->sequenceInfo.end())
      for (const auto& [tag, value] : info->second.tags)
        if (tag != "SN" && tag != "LN") text += "\t" + tag + ":" + value;
    text += '\n';
  }
  auto lines = [&text](const std::vector<std::string>& own, const std::vector<std::string>& fallback) {
    for (const std::string& l : own.empty() ? fallback : own) text += l + '\n';
  };
  lines(readGroupLines, merged->readGroupLines);
  for (const std::string& l : programLines) text += l + '\n';
  lines(commentLines, merged->commentLines);
  lines(otherLines, merged->otherLines);

  h->l_text = uint32_t(text.size());
  h->text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(h->text, text.c_str(), text.size() + 1);
  return h;
}

void BamHeaderBuilder::release(BamHeader* header) {
  if (!header) return;
  BamHeader::destroy(header);
  std::free(header);
}
