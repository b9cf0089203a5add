// Raw-data accumulators: the additive forms of annotations that gVCF files
// carry and joint genotyping combines across inputs.
//
// Text forms, as written into and read from gVCF INFO values:
//   sum and median keys       one plain number
//   allele-specific sums      one '|' field per allele, `dim` ',' numbers each
//                             (AS_RAW_MQ "100.000|50.000", AS_SB_TABLE "20,18|5,6")
//   allele-specific histograms one '|' field per allele, a flat list
//                             value,count,value,count in ascending value order
//                             ("20,3,30,5|25,1"); a field may be empty
// An accumulator is reused per key across sites: reset keeps its storage.
// accumulate never throws; on malformed text it returns false, keeping what
// was added before the fault.  Numbers are decimal ("010" is ten).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

class SumRawData : public Annotator::RawData {
 public:
  explicit SumRawData(std::string key) : RawData(std::move(key)) {}
  void reset() override;
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  // "%d" of the truncated total when every value was written as digits only,
  // else "%.3f".
  bool format(std::string& key, std::string& value) override;

 private:
  int integral_ = -1;  // -1 nothing seen, 1 every text all digits, 0 otherwise
  double total_ = 0;
};

class MedianRawData : public Annotator::RawData {
 public:
  explicit MedianRawData(std::string key) : RawData(std::move(key)) {}
  void reset() override;
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  // The element at index n / 2 of the sorted values (the upper middle of an
  // even count, no averaging).
  bool format(std::string& key, std::string& value) override;

 private:
  int integral_ = -1;
  std::vector<double> values_;
};

// Per merged allele, `dim` running sums.
template <class T>
class ASSumRawData : public Annotator::RawData {
 public:
  ASSumRawData(std::string key, int dim) : RawData(std::move(key)), dim_(dim) {}
  void reset() override { values_.clear(); }
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;

  int dim() const { return dim_; }
  // dim values per allele, allele after allele; empty before any input.
  std::vector<T>& values() { return values_; }
  const std::vector<T>& values() const { return values_; }

 private:
  int dim_;
  std::vector<T> values_;
};

// Per merged allele, a histogram value -> count.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
 public:
  explicit ASKVRawData(std::string key) : RawData(std::move(key)) {}
  void reset() override { maps_.clear(); }
  bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
  bool format(std::string& key, std::string& value) override;

  std::vector<std::map<K, V>>& maps() { return maps_; }
  const std::vector<std::map<K, V>>& maps() const { return maps_; }

 private:
  std::vector<std::map<K, V>> maps_;
};

extern template class ASSumRawData<double>;
extern template class ASSumRawData<int>;
extern template class ASKVRawData<int, int>;

std::unique_ptr<Annotator::RawData> newMedianRawData(const char* key);
std::unique_ptr<Annotator::RawData> newSumRawData(const char* key);
