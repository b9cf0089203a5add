/*
 * Parses, holds, edits and prints a VCF header as three containers: meta lines, per-key lists of
 * structured definitions, and sample names. read fills them from a handle and leaves the handle at
 * the first record. write rebuilds the text from the containers with its own fileformat line, so
 * the fileformat value that was read is not kept. The merge, add, remove, find and get methods all
 * work on the same containers. Pointers returned by the accessors point into strings those
 * containers own.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "base/version.h"

// Rows used by addStandardFormat. Descriptions carry their double quotes because attributes are
// stored and printed verbatim. The null row ends the scan.
const VCFHeader::StandardField VCFHeader::standardFormatFields[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
    {nullptr, nullptr, nullptr, nullptr},
};

// Holds only the terminating row, so addStandardInfo adds nothing for any ID.
const VCFHeader::StandardField VCFHeader::standardInfoFields[] = {
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

constexpr char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
constexpr size_t kColumnLength = sizeof(kColumnLine) - 1;  // 38

// One line up to and including its line feed, of any length; false at the
// end of the data (or on a read error) with nothing read.
bool readLine(IOHandle& in, std::string& line) {
  line.clear();
  char buffer[4096];
  while (true) {
    // A piece that does not end in '\n' means the 4096-byte buffer filled, so reading continues
    // and appends the next piece. A last line without a line feed is returned true by the
    // following empty read.
    int64_t n = in.read_until(buffer, sizeof(buffer), '\n');
    if (n <= 0) return !line.empty();
    line.append(buffer, size_t(n));
    if (buffer[n - 1] == '\n') return true;
  }
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "key=..." with the key followed directly by '='.
bool isKeyLine(const std::string& line, const char* key) {
  size_t k = std::strlen(key);
  // line.size() > k makes line[k] valid. Key "source" matches "source=x" but not "sources=x" or
  // "source" alone.
  return line.size() > k && line[k] == '=' && line.compare(0, k, key) == 0;
}

}  // namespace

bool VCFHeader::read(IOHandle& in) {
  metaLines.clear();
  samples.clear();
  definitions.clear();
  bool sawFormat = false, sawColumns = false;
  std::string line;
  while (true) {
    // seek(0, 1) reports the current position without moving, so a record line can be given back.
    int64_t lineStart = in.seek(0, 1);
    if (!readLine(in, line)) break;
    // The first line not starting with '#' is a record. Seeking back to its start leaves it for
    // the record reader.
    if (line[0] != '#') {
      in.seek(lineStart, 0);
      break;
    }
    // Only a column line with a FORMAT column ends the header here: 38 fixed bytes plus the 8 of
    // "\tFORMAT\t". A column line without FORMAT falls through to the single-'#' skip below, so
    // sawColumns stays false.
    if (line.size() >= kColumnLength + 8 && line.compare(0, kColumnLength, kColumnLine) == 0 &&
        line.compare(kColumnLength, 8, "\tFORMAT\t") == 0) {
      std::string names = line.substr(kColumnLength + 8);
      if (!names.empty() && names.back() == '\n') names.pop_back();
      size_t p = 0;
      while (true) {
        size_t tab = names.find('\t', p);
        // Names are the tab-separated fields after FORMAT: "A\tB" gives A and B, and an empty
        // remainder gives one empty name.
        samples.push_back(names.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
      }
      sawColumns = true;
      break;
    }
    while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() < 2 || line[1] != '#') continue;
    std::string body = line.substr(2);
    size_t eq = body.find('=');
    if (eq == std::string::npos) {
      metaLines.push_back(body);
    } else if (eq + 1 < body.size() && body[eq + 1] == '<' && body.back() == '>' && body.size() >= eq + 3) {
      auto& list = definitions[body.substr(0, eq)];
      Definition& d = list.emplace_back();
      std::string items = body.substr(eq + 2, body.size() - eq - 3);
      size_t p = 0;
      while (true) {
        size_t comma = items.find(',', p);
        std::string item = items.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        if (startsWith(item, "ID=")) d.id = item.substr(3);
        else d.attributes.push_back(std::move(item));
        if (comma == std::string::npos) break;
        p = comma + 1;
      }
    } else if (body.compare(0, eq, "fileformat") == 0 && eq == 10) {
      sawFormat = true;
    } else {
      metaLines.push_back(body);
    }
  }
  // A missing fileformat line, a missing FORMAT column line or a read error gives false, while the
  // containers keep what was parsed.
  return sawFormat && sawColumns && in.errorCode() == 0;
}

bool VCFHeader::write(IOHandle& out) {
  std::string text = "##fileformat=VCFv4.2\n";
  for (auto& [key, list] : definitions) {
    if (key == "INFO" || key == "FORMAT") {
      // Sorts the stored lists in place, so INFO and FORMAT stay in ID order after a write. The
      // stable sort keeps repeated IDs in their earlier order.
      std::stable_sort(list.begin(), list.end(),
                       [](const Definition& a, const Definition& b) { return a.id < b.id; });
    }
    for (const Definition& d : list) {
      // A structured line without an ID item (PEDIGREE, bracketed free text)
      // is printed back as it was read, not with an invented empty ID.
      text += "##" + key + "=<";
      // With an empty ID, first starts true so the first attribute gets no leading comma.
      bool first = d.id.empty();
      if (!first) text += "ID=" + d.id;
      for (const std::string& a : d.attributes) {
        if (!first) text += ",";
        text += a;
        first = false;
      }
      text += ">\n";
    }
  }
  for (const std::string& m : metaLines) text += "##" + m + "\n";
  text += kColumnLine;
  // FORMAT appears only with samples, so no samples gives an eight-column header.
  if (!samples.empty()) {
    text += "\tFORMAT";
    for (const std::string& s : samples) text += "\t" + s;
  }
  text += "\n";
  out.write(text.data(), text.size());
  return out.errorCode() == 0;
}

bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap) {
  for (const std::string& s : other.samples) {
    // Columns of other follow this header's, so sampleMap[i] is the earlier sample count plus i.
    // sampleMap is appended to, not cleared.
    sampleMap.push_back(int(samples.size()));
    samples.push_back(s);
  }
  for (const std::string& m : other.metaLines) {
    if (std::find(metaLines.begin(), metaLines.end(), m) == metaLines.end()) metaLines.push_back(m);
  }
  for (const auto& [key, list] : other.definitions) {
    auto& mine = definitions[key];
    for (const Definition& d : list) {
      // An ID already present under the key is skipped even when its attributes differ.
      bool present = std::any_of(mine.begin(), mine.end(), [&](const Definition& x) { return x.id == d.id; });
      if (present) continue;
      // Stopping here keeps the samples, meta lines and definitions already added.
      if (key == "contig") return false;
      mine.push_back(d);
    }
  }
  return true;
}

bool VCFHeader::uniquifySamples() {
  std::map<std::string, int> counts;
  std::set<std::string> seen;  // names as read, met so far
  for (std::string& s : samples) {
    std::string original = s;
    // counts holds the next suffix to try per name as read. [A, A] becomes [A, A:1], and [A, A:1,
    // A] becomes [A, A:1, A:2] because A:1 is already in seen.
    auto [it, inserted] = counts.try_emplace(original, 1);
    if (!inserted) {
      for (int i = it->second;; ++i) {
        std::string candidate = original + ":" + std::to_string(i);
        if (!seen.count(candidate)) {
          s = candidate;
          break;
        }
      }
      it->second++;
    }
    seen.insert(original);
  }
  // Fewer distinct names than samples means some name was read more than once.
  return counts.size() < samples.size();
}

void VCFHeader::addMeta(const char* key, const char* value) {
  metaLines.push_back(std::string(key) + "=" + value);
}

void VCFHeader::addLine(const char* key, const char* id, ...) {
  auto& list = definitions[key];
  auto it = std::find_if(list.begin(), list.end(), [&](const Definition& d) { return d.id == id; });
  // An existing KEY/ID keeps its place and has its attributes replaced; otherwise the definition
  // is appended.
  Definition& d = it != list.end() ? *it : list.emplace_back();
  d.id = id;
  d.attributes.clear();
  va_list args;
  va_start(args, id);
  // Arguments are read as name, value pairs up to a null name. A null value also stops the loop,
  // and its name is dropped.
  while (const char* name = va_arg(args, const char*)) {
    const char* value = va_arg(args, const char*);
    if (!value) break;
    d.attributes.push_back(std::string(name) + "=" + value);
  }
  va_end(args);
}

std::string provenanceDate() {
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // %F and %T give the ISO date and time, and 'Z' marks the UTC time that gmtime_r supplies.
  std::strftime(date, sizeof date, "%FT%TZ", &utc);
  return date;
}

void VCFHeader::addCommandLine(const std::string& name, const std::string& commandLine) {
  const std::string key = "VarqolinCommandLine." + name;
  const std::string date = "\"" + provenanceDate() + "\"";
  addLine(key.c_str(), name.c_str(), "Version", "\"" VARQOLIN_VERSION "\"", "Date", date.c_str(), "CommandLine",
          commandLine.c_str(), nullptr);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
  addLine("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
  addLine("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addStandardInfo(const char* id) {
  for (const StandardField* f = standardInfoFields; f->id; ++f) {
    if (std::strcmp(f->id, id) == 0) return addInfo(f->id, f->number, f->type, f->description);
  }
}

void VCFHeader::addStandardFormat(const char* id) {
  for (const StandardField* f = standardFormatFields; f->id; ++f) {
    if (std::strcmp(f->id, id) == 0) return addFormat(f->id, f->number, f->type, f->description);
  }
}

void VCFHeader::removeMeta(const char* key) {
  // Removes every meta line with this key, not only the first.
  std::erase_if(metaLines, [&](const std::string& m) { return isKeyLine(m, key); });
}

void VCFHeader::removeLine(const char* key, const char* id) {
  auto it = definitions.find(key);
  if (it == definitions.end()) return;
  if (id) std::erase_if(it->second, [&](const Definition& d) { return d.id == id; });
  else it->second.clear();
  // A key left without definitions is erased entirely.
  if (it->second.empty()) definitions.erase(it);
}

const char* VCFHeader::findMeta(const char* key, size_t& iter) const {
  // Callers start iter at 0 and pass it back to continue. With a null key, each call returns the
  // next whole line.
  if (!key) return iter < metaLines.size() ? metaLines[iter++].c_str() : nullptr;
  while (iter < metaLines.size()) {
    const std::string& m = metaLines[iter++];
    // The pointer skips "key=" and points into metaLines.
    if (isKeyLine(m, key)) return m.c_str() + std::strlen(key) + 1;
  }
  return nullptr;
}

const VCFHeader::Definition* VCFHeader::findLine(const char* key, const char* id, size_t& iter) const {
  auto it = definitions.find(key);
  if (it == definitions.end()) return nullptr;
  const auto& list = it->second;
  if (!id) return iter < list.size() ? &list[iter++] : nullptr;
  while (iter < list.size()) {
    const Definition& d = list[iter++];
    if (d.id == id) return &d;
  }
  return nullptr;
}

bool VCFHeader::getDefinition(const char* key, const char* id, const char*& number, const char*& type,
                              const char*& description) const {
  number = type = description = nullptr;
  size_t iter = 0;
  const Definition* d = findLine(key, id, iter);
  if (!d) return false;
  for (const std::string& a : d->attributes) {
    // The offsets 7, 5 and 12 are the prefix lengths, so each pointer aims at a value inside the
    // stored attribute. Description keeps its quotes.
    if (startsWith(a, "Number=")) number = a.c_str() + 7;
    else if (startsWith(a, "Type=")) type = a.c_str() + 5;
    else if (startsWith(a, "Description=")) description = a.c_str() + 12;
  }
  return true;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type, const char*& description) const {
  return getDefinition("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type,
                          const char*& description) const {
  return getDefinition("FORMAT", id, number, type, description);
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
  std::map<std::string, std::vector<Contig>> result;
  auto it = definitions.find("contig");
  if (it == definitions.end()) return result;
  // Declared outside the loop, so a contig lacking an assembly attribute is grouped under the last
  // earlier contig's assembly, or under "" if none had one.
  std::string assembly;
  for (const Definition& d : it->second) {
    Contig c;
    c.name = d.id.c_str();
    c.length = 0xFFFFFFFFu;
    for (const std::string& a : d.attributes) {
      // The 0xFFFFFFFF default stays only when no length attribute exists; atoi gives 0 for
      // non-numeric text.
      if (startsWith(a, "length=")) c.length = uint32_t(std::atoi(a.c_str() + 7));
      else if (startsWith(a, "assembly=")) assembly = a.substr(9);
    }
    result[assembly].push_back(c);
  }
  return result;
}

void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly) {
  auto& list = definitions["contig"];
  // resize drops entries beyond the new count and reuses the rest, which are fully overwritten
  // below.
  list.resize(contigs.size());
  for (size_t i = 0; i < contigs.size(); ++i) {
    // A null name gives an empty ID, which write prints without an ID item.
    list[i].id = contigs[i].name ? contigs[i].name : "";
    list[i].attributes.clear();
    list[i].attributes.push_back("length=" + std::to_string(int32_t(contigs[i].length)));
    if (assembly) list[i].attributes.push_back(std::string("assembly=") + assembly);
  }
}
