// The header of a VCF file as text: structured definition lines
// ("##KEY=<ID=...,...>"), the other "##" lines, and the sample names of the
// column line.  What is printed is rebuilt from these three containers, so
// the model keeps no version, line numbers or comments.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"
#include "readdata/io/IOHandle.h"

// The time now in UTC as provenance lines date it: 2026-12-13T00:21:05Z.
std::string provenanceDate();

class VCFHeader {
 public:
  struct Definition {
    std::string id;                       // the "ID=" item, empty when absent
    std::vector<std::string> attributes;  // every other item verbatim, in line order
  };

  // A row of the tables of standard definitions; a null id ends a table.
  struct StandardField {
    const char* id;
    const char* number;
    const char* type;
    const char* description;  // with its double quotes
  };
  static const StandardField standardFormatFields[];
  static const StandardField standardInfoFields[];

  // "##" lines that are not definitions (nor the fileformat line), without
  // the leading "##", in order of addition.
  std::vector<std::string> metaLines;
  std::vector<std::string> samples;
  // KEY -> definitions in order of addition (printing sorts INFO and FORMAT
  // by ID).  Keys are ordered byte-wise.
  std::map<std::string, std::vector<Definition>> definitions;

  VCFHeader() = default;
  VCFHeader(const VCFHeader&) = default;
  VCFHeader& operator=(const VCFHeader&) = default;

  // Replaces the content by the header at the handle's position and leaves
  // the handle at the first record line.  Lines of any length are kept.
  // True when both the fileformat line and a column line with a FORMAT
  // column were seen and the handle reports no error; a sites-only header
  // gives false with its definitions read.
  bool read(IOHandle& in);
  // Prints the header ("##fileformat=VCFv4.2" first); true when the handle
  // reports no error afterwards.
  bool write(IOHandle& out);
  // Adds the samples of `other` as new columns (sampleMap[i] = column of its
  // sample i), its new meta lines and the definitions whose IDs are new.
  // False at the first contig of `other` this header lacks.
  bool merge(const VCFHeader& other, std::vector<int>& sampleMap);
  // Renames repeated sample names to "name:i"; true when any repeated.
  bool uniquifySamples();
  void addSample(const char* name) { samples.emplace_back(name); }
  // Appends the meta line "key=value".
  void addMeta(const char* key, const char* value);
  // Adds or rewrites (in place) the definition KEY/ID with the (name, value)
  // pairs that follow, ended by a null pointer.
  void addLine(const char* key, const char* id, ...) __attribute__((sentinel));
  // Adds or rewrites the provenance line of algorithm `name`, dated now in
  // UTC: VarqolinCommandLine.NAME=<ID=NAME,Version=...,Date=...,
  // CommandLine=...>, `commandLine` written as given (quoted by the caller).
  void addCommandLine(const std::string& name, const std::string& commandLine);
  void addInfo(const char* id, const char* number, const char* type, const char* description);
  void addFormat(const char* id, const char* number, const char* type, const char* description);
  // Adds the ID's row of the standard tables; nothing when the ID has none.
  void addStandardInfo(const char* id);
  void addStandardFormat(const char* id);
  void removeMeta(const char* key);
  // Removes every definition KEY/ID (all of KEY when id is null).
  void removeLine(const char* key, const char* id);
  void removeInfo(const char* id) { removeLine("INFO", id); }
  void removeFormat(const char* id) { removeLine("FORMAT", id); }
  // The value of the next meta line "key=..." from iter (the whole next line
  // with a null key), or null.  Advances iter past the lines examined.
  const char* findMeta(const char* key, size_t& iter) const;
  // The next definition KEY/ID from iter (the next of KEY with a null id).
  const Definition* findLine(const char* key, const char* id, size_t& iter) const;
  // Number, Type and Description of the first INFO / FORMAT definition of
  // the ID (each null when absent); false when there is none.
  bool getInfo(const char* id, const char*& number, const char*& type, const char*& description) const;
  bool getFormat(const char* id, const char*& number, const char*& type, const char*& description) const;
  // Assembly name -> contigs in header order; a contig without a length
  // attribute has length 0xFFFFFFFF.  Names point into this header.
  std::map<std::string, std::vector<Contig>> getContigs() const;
  // Replaces the contig definitions by "length=" (and "assembly=") lines.
  void setContigs(const std::vector<Contig>& contigs, const char* assembly);
  const std::vector<std::string>& getSamples() const { return samples; }

 private:
  bool getDefinition(const char* key, const char* id, const char*& number, const char*& type,
                     const char*& description) const;
};
