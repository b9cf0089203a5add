// PCR indel error models: upper bounds on the insertion and deletion
// gap-open qualities of a read position, given the tandem repeat that
// follows it.  PCR slips inside repeats, so the more copies a read shows,
// the cheaper a gap there must be.
//
//   OriginalIndelQualModel hostile(1);                  // built-in curve
//   IndelQualCalTable table("pcr_model.txt");           // per-unit table
//   model.capGapQuals("AC", 2, copies, insQual, delQual);
//
// Models are built at set-up and then only read, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class IndelQualModel {
 public:
  virtual ~IndelQualModel() = default;
  // Lowers insQual and delQual to the model's bounds for repeatCount
  // consecutive copies of unit[0, unitLen); never raises them.
  virtual void capGapQuals(const char* unit, int unitLen, int repeatCount, uint8_t& insQual,
                           uint8_t& delQual) const = 0;
};

// One curve for every unit: bound[n] = max(10, round(41 - e^(n / (k pi))))
// for n = 0..20 copies (more copies use n = 20), k the PCR indel model index
// 1 (hostile), 2 (aggressive) or 3 (conservative).
class OriginalIndelQualModel : public IndelQualModel {
 public:
  explicit OriginalIndelQualModel(int pcrIndelModel);
  void capGapQuals(const char* unit, int unitLen, int repeatCount, uint8_t& insQual,
                   uint8_t& delQual) const override;
  const std::vector<uint8_t>& bounds() const { return bounds_; }

 private:
  std::vector<uint8_t> bounds_;
};

// Bounds per repeat unit from a PCR indel model file: one line per unit and
// repeat length, "UNIT LENGTH INS_BOUND DEL_BOUND".  A unit's lines come in
// increasing repeat length; each line's bounds hold for its length and the
// lengths since the unit's previous line, and the last line's for every
// longer repeat.  Lines without three numbers are skipped with a warning;
// a bound above 255, or a repeat length that is 0, does not grow, or exceeds
// kMaxRepeatLength, refuses the file (RuntimeError naming file and line).
class IndelQualCalTable : public IndelQualModel {
 public:
  // More copies than any read holds; the last entry serves longer repeats.
  static constexpr unsigned kMaxRepeatLength = 10000;

  explicit IndelQualCalTable(const char* path);
  void capGapQuals(const char* unit, int unitLen, int repeatCount, uint8_t& insQual,
                   uint8_t& delQual) const override;

  // Entry i of a unit: (insertion bound, deletion bound) for i + 1 copies.
  using Bounds = std::vector<std::pair<uint8_t, uint8_t>>;
  const std::map<std::string, Bounds, std::less<>>& table() const { return table_; }

 private:
  std::map<std::string, Bounds, std::less<>> table_;
};
