// What kelprix-cli says about its files: text lines, the window's panels
// (--window) or JSON records, and the batch's totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "cli/options.h"
#include "cli/squeeze_one.h"

namespace kelprix::cli {

// A message on one line: line breaks inside it (some fixed texts have them)
// become a single space.
std::string OneLine(const std::string& text);

// The bytes a squeezed file takes before and after: none for a file that
// failed or was skipped.
std::pair<int64_t, int64_t> BytesInOut(const TFileResult& r);

// The figures of a whole batch.
struct TTotals {
  size_t files = 0;
  size_t byOutcome[5] = {};
  size_t failed = 0;
  size_t unknownSkipped = 0;
  int64_t bytesIn = 0;   // sources of the files squeezed
  int64_t bytesOut = 0;  // what they came to: the JPEG, or the source where it was kept or copied
  double seconds = 0;

  // Counts the file's outcome (or failure) and its bytes.
  void Add(const TFileResult& r);
  size_t Count(TOutcome outcome) const { return byOutcome[static_cast<int>(outcome)]; }
  double SavedPercent() const {
    return bytesIn > 0 ? 100.0 * static_cast<double>(bytesIn - bytesOut) / static_cast<double>(bytesIn) : 0.0;
  }
};

// Opens the report: with --json the array of records.
void BeginReport(const TOptions& opt, std::ostream& out);

// Reports the file `index` of the batch in the form `opt` asks for (a JSON
// record, the window's panels or text lines) on `out`; its failure and its
// warnings go to `err`.
void ReportFile(const TFileResult& r, size_t index, const TOptions& opt, std::ostream& out, std::ostream& err);

// Closes the report: with --json the summary record ends the array; as text
// a batch (`batch`: more than one file, or a folder) ends with its summary
// line unless --quiet or --window.
void EndReport(const TTotals& totals, const TOptions& opt, unsigned jobs, bool batch, std::ostream& out);

}  // namespace kelprix::cli
