/*
 * Merges the headers of several opened inputs into one description. It builds contigs by first
 * appearance with per-input translation tables, read groups and samples with their indexes, and
 * the remaining header lines sorted by type. The constructor does this in one pass per input, then
 * dedupes the kept lines and calls linkPointers, which points contig names, sample names and
 * read-group fields into this object's own maps; the copy constructor repeats that last step.
 * Afterwards the lookups map a record's RG tag to its ReadGroupInfo and rewrite its contig ids
 * from input to merged numbering.
 */
#include "readdata/bam/MergedBamHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/filter/ReadGroupModifier.h"

namespace {

// Keeps the first of equal lines, in order.
void removeDuplicateLines(std::vector<std::string>& lines) {
  // seen keeps its own copy before each line is moved out, so moved-from strings are never read.
  // E.g. [a, b, a] becomes [a, b].
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (std::string& l : lines)
    if (seen.insert(l).second) kept.push_back(std::move(l));
  lines.swap(kept);
}

// One header line split into its fields: tag -> value, a later field with
// the same tag replacing the earlier one.
void parseFields(const std::string& rest, HeaderTags& tags) {
  // Each field is split at its first colon only, so "SM:a:b" gives SM = "a:b". A field without a
  // colon becomes a tag with an empty value, and an empty rest yields one empty tag.
  size_t start = 0;
  for (;;) {
    size_t tab = rest.find('\t', start);
    std::string field = rest.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    size_t colon = field.find(':');
    if (colon == std::string::npos)
      tags[field] = "";
    else
      tags[field.substr(0, colon)] = field.substr(colon + 1);
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
}

// The pointer is into the map's string and lives while that entry stays unchanged.
const char* tagValue(const HeaderTags& tags, const char* tag) {
  auto it = tags.find(tag);
  return it == tags.end() ? nullptr : it->second.c_str();
}

}  // namespace

std::string formatHeaderLine(const char* type, const HeaderTags& tags) {
  // E.g. type RG with {SM:s, ID:x, LB:l} gives "@RG\tID:x\tLB:l\tSM:s".
  std::string line = "@";
  line += type;
  auto id = tags.find("ID");
  if (id != tags.end()) line += "\tID:" + id->second;
  for (const auto& [tag, value] : tags)
    if (tag != "ID") line += "\t" + tag + ":" + value;
  return line;
}

MergedBamHeader::MergedBamHeader(const std::vector<BAMHandle*>& handles,
                                 const std::vector<ReadHeaderModifier*>* modifiers,
                                 bool sharedReadGroups)
    : inputs(handles) {
  const size_t n = inputs.size();
  bool failed = false;
  // Problems are printed as they are found and the merge goes on, so that
  // one run lists all of them.
  auto problem = [&failed](const char* message) {
    std::fputs(message, stderr);
    failed = true;
  };
  // An empty list counts as no modifiers, so no @RG line is synthesised and no line passes through
  // them.
  if (modifiers && modifiers->empty()) modifiers = nullptr;

  // Contigs in order of first appearance.
  std::vector<const BamHeader*> headers(n, nullptr);
  for (size_t k = 0; k < n; ++k) {
    BAMHandle* h = inputs[k];
    // A failing read aborts at once. A read that succeeds without a header is only one more
    // problem, and that input's slot in headers stays null.
    if (!h->header && h->readHeader() < 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", h->path.c_str(), h->errorText()));
    if (!h->header) {
      problem(ERROR_MESSAGE("Cannot read header from BAM file %s\n", h->path.c_str()));
      continue;
    }
    headers[k] = h->header;
    for (int32_t i = 0; i < h->header->n_targets; ++i) {
      const char* name = h->header->target_name[i];
      uint32_t length = h->header->target_len[i];
      // The map owns the name text and its keys keep their address, so Contig.name can point into
      // it. On a length clash the first length stays.
      auto [it, added] = contigIndex.emplace(name, int32_t(contigs.size()));
      if (added)
        contigs.push_back(Contig{it->first.c_str(), 0, length});
      else if (contigs[size_t(it->second)].length != length)
        problem(ERROR_MESSAGE("Incompatible contig length (%s) among input BAM files\n", name));
    }
  }

  // Translation tables between each input's ids and the merged indexes.
  mergedToInputTid.assign(n, {});
  inputContigNames.assign(n, {});
  for (size_t k = 0; k < n; ++k) {
    // Even a headerless input gets a full row of -1, so indexing by merged contig stays in range;
    // its name list stays empty.
    mergedToInputTid[k].assign(contigs.size(), -1);
    if (!headers[k]) continue;
    inputContigNames[k].assign(size_t(headers[k]->n_targets), nullptr);
    for (int32_t i = 0; i < headers[k]->n_targets; ++i) {
      auto it = contigIndex.find(headers[k]->target_name[i]);
      // find cannot miss: the loop above inserted every name of every read header.
      mergedToInputTid[k][size_t(it->second)] = i;
      inputContigNames[k][size_t(i)] = it->first.c_str();
    }
  }

  readGroupRenames.assign(n, {});
  std::vector<std::map<std::string, int32_t>> inputIds(sharedReadGroups ? 0 : n);
  std::map<std::string, std::vector<std::string>> occurrences;  // ID -> input paths
  std::set<std::string> differingIds;          // IDs seen with other tags
  std::map<std::string, HeaderTags> firstTags;  // tags of the first line of each ID
  std::map<HeaderTags, std::string> renamed;    // tag set -> the new ID given to it
  std::map<std::string, int> renameCounters;

  for (size_t k = 0; k < n; ++k) {
    const std::string& path = inputs[k]->path;
    const int input = int(k);
    bool hdMissing = true, rgMissing = true;
    std::string text;
    if (headers[k] && headers[k]->text)
      text.assign(headers[k]->text, strnlen(headers[k]->text, headers[k]->l_text));

    if (modifiers) {
      // Modifiers may supply a new @RG line from an empty-ID tag set; it is appended only when one
      // of them reports a change.
      HeaderTags tags = {{"ID", ""}};
      bool changed = false;
      // The call comes before || so every modifier runs even after one has reported a change.
      for (ReadHeaderModifier* m : *modifiers) changed = m->modifyLine("RG", tags, input) || changed;
      if (changed) {
        // A text whose last line lacks its newline must not swallow the
        // added line.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += formatHeaderLine("RG", tags) + "\n";
      }
    }

    size_t start = 0;
    while (start < text.size()) {
      size_t eol = text.find('\n', start);
      if (eol == std::string::npos) eol = text.size();
      std::string lineText = text.substr(start, eol - start);
      start = eol + 1;
      size_t tab = lineText.find('\t');
      // Lines not starting with @ or lacking a tab are dropped, so a bare "@HD" counts as missing.
      if (lineText.empty() || lineText[0] != '@' || tab == std::string::npos) continue;
      std::string type = lineText.substr(1, tab - 1);
      HeaderTags tags;
      parseFields(lineText.substr(tab + 1), tags);
      bool rewritten = false;
      if (modifiers) {
        bool changed = false;
        for (ReadHeaderModifier* m : *modifiers)
          changed = m->modifyLine(type.c_str(), tags, input) || changed;
        if (changed) {
          // A modifier that empties the tags removes the line.
          if (tags.empty()) continue;
          lineText = formatHeaderLine(type.c_str(), tags);
          rewritten = true;
        }
      }

      if (type == "CO") {
        commentLines.push_back(lineText);
      } else if (type == "PG") {
        programLines.push_back(lineText);
        // Each input's program lines are kept with its index, apart from the deduplication of
        // programLines.
        inputProgramLines.push_back({lineText, input});
      } else if (type == "HD") {
        hdMissing = false;
        const char* so = tagValue(tags, "SO");
        if (!so || std::strcmp(so, "coordinate") != 0)
          problem(ERROR_MESSAGE("BAM file %s is not sorted by coordinate\n", path.c_str()));
      } else if (type == "SQ") {
        const char* sn = tagValue(tags, "SN");
        if (!sn) {
          problem(ERROR_MESSAGE("BAM file %s does not have SN at one @SQ line\n", path.c_str()));
          continue;
        }
        if (const char* m5 = tagValue(tags, "M5")) {
          auto [it, added] = sequenceChecksums.emplace(sn, m5);
          if (!added && it->second != m5)
            problem(ERROR_MESSAGE(
                "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n",
                path.c_str(), sn, m5, it->second.c_str()));
        }
        SequenceInfo& info = sequenceInfo[sn];
        if (info.firstLine.empty()) {
          info.firstLine = lineText;
        } else {
          const char* ah = tagValue(tags, "AH");
          const char* storedAh = tagValue(info.tags, "AH");
          // An absent AH compares as empty, so AH present in one line and absent in another is a
          // mismatch. The comparison is against the merged tags of earlier lines.
          if (std::strcmp(ah ? ah : "", storedAh ? storedAh : "") != 0)
            problem(ERROR_MESSAGE("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n", sn));
        }
        // emplace keeps values already present, so the first value of each tag wins.
        for (const auto& [tag, value] : tags) info.tags.emplace(tag, value);
      } else if (type == "RG") {
        if (tags.erase("PG")) {
          lineText = formatHeaderLine("RG", tags);
          rewritten = true;
        }
        // Set before the ID check, so an @RG line without ID still counts.
        rgMissing = false;
        const char* idText = tagValue(tags, "ID");
        if (!idText) {
          problem(ERROR_MESSAGE("Readgroup from %s does not have ID\n", path.c_str()));
          continue;
        }
        const std::string id = idText;
        // Every line is recorded with its path, repeats included, for the report on differing IDs
        // below.
        occurrences[id].push_back(path);
        std::map<std::string, int32_t>& table = sharedReadGroups ? readGroupIndex : inputIds[k];
        auto known = table.find(id);
        if (known == table.end()) {
          // readGroups gains one entry per new ID per table, so with per-input tables one ID can
          // own several entries.
          table.emplace(id, int32_t(readGroups.size()));
          ReadGroupInfo rg;
          rg.tags = tags;
          rg.index = int32_t(readGroups.size());
          rg.sampleIndex = -1;
          rg.header = this;
          if (const char* sm = tagValue(tags, "SM")) {
            // Samples are numbered by first appearance: the second distinct SM gets index 1.
            auto [it, added] = sampleIndex.emplace(sm, int32_t(sampleIndex.size()));
            rg.sampleIndex = it->second;
          } else {
            problem(ERROR_MESSAGE("Readgroup %s from BAM file %s has no SM tag\n", id.c_str(), path.c_str()));
          }
          readGroups.push_back(std::move(rg));

          auto first = firstTags.find(id);
          if (first == firstTags.end()) {
            firstTags.emplace(id, tags);
            readGroupLines.push_back(lineText);
          } else if (first->second != tags) {
            // Only with per-input tables: an earlier input has this ID with
            // other tags, so this input's read group gets a new name.
            auto again = renamed.find(tags);
            std::string newId;
            if (again != renamed.end()) {
              newId = again->second;
            } else {
              // Tag sets are remembered with their new ID, so a later input with the same
              // differing set reuses the name without adding a line. E.g. input 0 has ID:A SM:x
              // and input 1 has ID:A SM:y: input 1's group becomes A-dup-1, with line
              // "@RG\tID:A-dup-1\tSM:y".
              newId = id + "-dup-" + std::to_string(++renameCounters[id]);
              renamed.emplace(tags, newId);
              HeaderTags renamedTags = tags;
              renamedTags["ID"] = newId;
              readGroupLines.push_back(formatHeaderLine("RG", renamedTags));
            }
            // Only a renamed ID gets an entry for this input.
            readGroupRenames[k][id] = newId;
          }
        } else if (sharedReadGroups) {
          // A shared ID seen again with the same tags is merged silently. Differing tags are only
          // collected here and reported once per ID after all inputs, with their paths.
          if (firstTags[id] != tags) {
            differingIds.insert(id);
            failed = true;
          }
        } else if (!rewritten || readGroups[size_t(known->second)].tags != tags) {
          problem(ERROR_MESSAGE("Readgroup %s occurred more than once in BAM file %s\n", id.c_str(),
                                path.c_str()));
        }
      } else {
        otherLines.push_back(lineText);
      }
    }
    // Also reported for an input whose header could not be read, as its text is empty.
    if (hdMissing) problem(ERROR_MESSAGE("The header line (@HD) is missing in BAM file %s\n", path.c_str()));
    if (sharedReadGroups && rgMissing)
      problem(ERROR_MESSAGE("There is no readgroup (@RG) in BAM file %s\n", path.c_str()));
  }

  // readGroupLines is left as is: lines are added to it only for new IDs or new renamed tag sets.
  removeDuplicateLines(programLines);
  removeDuplicateLines(commentLines);
  removeDuplicateLines(otherLines);

  for (const std::string& id : differingIds) {
    std::string paths;
    // Every occurrence is listed, so a file holding the ID on two lines appears twice.
    for (const std::string& p : occurrences[id]) paths += (paths.empty() ? "" : ", ") + p;
    std::fprintf(stderr, "Readgroup %s with different attributes is present in multiple bam files: %s.\n",
                 id.c_str(), paths.c_str());
  }
  // Read groups get their id, sample and tag pointers only here.
  linkPointers();
  if (failed) throw RuntimeError(ERROR_FORMAT("Invalid input BAM files"));
}

MergedBamHeader::MergedBamHeader(const MergedBamHeader& o)
    : inputs(o.inputs),
      mergedToInputTid(o.mergedToInputTid),
      inputContigNames(o.inputContigNames),
      contigIndex(o.contigIndex),
      contigs(o.contigs),
      sequenceChecksums(o.sequenceChecksums),
      sequenceInfo(o.sequenceInfo),
      readGroupIndex(o.readGroupIndex),
      readGroups(o.readGroups),
      readGroupLines(o.readGroupLines),
      programLines(o.programLines),
      commentLines(o.commentLines),
      otherLines(o.otherLines),
      inputProgramLines(o.inputProgramLines),
      sampleIndex(o.sampleIndex),
      samples(o.samples),
      readGroupRenames(o.readGroupRenames) {
  // The copied names, ids and samples still point into o's maps; this rebinds them to the copy's
  // own.
  linkPointers();
}

void MergedBamHeader::linkPointers() {
  // Names found in contigIndex are replaced by the key's pointer; unknown names stay as they are.
  auto own = [this](const char* name) -> const char* {
    if (!name) return nullptr;
    auto it = contigIndex.find(name);
    return it == contigIndex.end() ? name : it->first.c_str();
  };
  for (Contig& c : contigs) c.name = own(c.name);
  for (auto& names : inputContigNames)
    for (const char*& name : names) name = own(name);
  samples.assign(sampleIndex.size(), nullptr);
  // sampleIndex values run from 0 to size-1 by construction, so every slot gets a name.
  for (const auto& [name, i] : sampleIndex) samples[size_t(i)] = name.c_str();
  for (ReadGroupInfo& rg : readGroups) {
    rg.header = this;
    const char* id = tagValue(rg.tags, "ID");
    auto shared = id ? readGroupIndex.find(id) : readGroupIndex.end();
    // With a shared table the id is the table's key text; otherwise it points at the ID value
    // inside the read group's own tags.
    rg.id = shared != readGroupIndex.end() ? shared->first.c_str() : id;
    rg.sample = rg.sampleIndex >= 0 ? samples[size_t(rg.sampleIndex)] : nullptr;
    rg.platform = tagValue(rg.tags, "PL");
    rg.center = tagValue(rg.tags, "CN");
    rg.library = tagValue(rg.tags, "LB");
    rg.platformUnit = tagValue(rg.tags, "PU");
  }
}

int32_t MergedBamHeader::getContigIndex(const char* name) const {
  if (!name) return -1;
  auto it = contigIndex.find(name);
  return it == contigIndex.end() ? -1 : it->second;
}

ReadGroupInfo* MergedBamHeader::findReadGroup(const BamRecord& record, int inputIndex) const {
  // inputIndex only names the file in messages; when it is out of range, the name prints as empty.
  const char* path = inputIndex >= 0 && size_t(inputIndex) < inputs.size()
                         ? inputs[size_t(inputIndex)]->path.c_str()
                         : "";
  const uint8_t* type = BamRecord::findAux(&record, "RG");
  if (!type)
    throw RuntimeError(ERROR_MESSAGE("Read %s from %s has no readgroup\n", record.qname(), path));
  // The value is read as text whatever its type letter, but never past the
  // record's end.
  const char* value = reinterpret_cast<const char*>(type + 1);
  const char* end = reinterpret_cast<const char*>(record.dataEnd());
  // Stops at the first NUL or at the record's end, whichever comes first; a value at or past the
  // end gives an empty ID.
  std::string id(value, value < end ? strnlen(value, size_t(end - value)) : 0);
  auto it = readGroupIndex.find(id);
  if (it == readGroupIndex.end())
    throw RuntimeError(ERROR_MESSAGE("Read %s from %s has a readgroup %s not present in the BAM header\n",
                                     record.qname(), path, id.c_str()));
  // Reads keep a modifiable pointer; the header itself never changes it.
  return const_cast<ReadGroupInfo*>(&readGroups[size_t(it->second)]);
}

int32_t MergedBamHeader::translateRecordContigs(BamRecord& record, int inputIndex) const {
  auto merged = [&](int32_t t) -> int32_t {
    // An input index or tid out of range, including -1 for unplaced reads, maps to -1.
    if (inputIndex < 0 || size_t(inputIndex) >= inputContigNames.size()) return -1;
    const auto& names = inputContigNames[size_t(inputIndex)];
    if (t < 0 || size_t(t) >= names.size()) return -1;
    return getContigIndex(names[size_t(t)]);
  };
  int32_t m = merged(record.tid);
  if (m < 0) return m;
  // A mate on the same contig takes the same merged index without a second lookup.
  if (record.mtid == record.tid) {
    record.mtid = m;
  } else {
    int32_t mate = merged(record.mtid);
    // A negative mate id stays -1, while a nonnegative one that maps nowhere throws. E.g. input
    // names [chr2, chr1] under merged [chr1, chr2]: tid 0 becomes 1 and mtid 1 becomes 0.
    if (record.mtid >= 0 && mate < 0)
      throw RuntimeError(ERROR_MESSAGE(
          "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n", record.qname(),
          contigs[size_t(m)].name, record.pos + 1, record.mtid, inputs[size_t(inputIndex)]->path.c_str()));
    record.mtid = mate;
  }
  record.tid = m;
  return m;
}
