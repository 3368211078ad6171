#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "cli/memory_budget.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "imaging/batch.h"
#include "imaging/naming.h"
#include "platform/limits.h"
#include "platform/version.h"
#include "registration/register_all.h"

namespace kelprix::cli {

namespace fs = std::filesystem;

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  std::string error;
  const std::optional<TOptions> parsed = ParseOptions(args, error);
  if (!parsed) {
    err << "kelprix-cli: " << error << "\nTry 'kelprix-cli --help'.\n";
    return 2;
  }
  const TOptions& opt = *parsed;
  if (opt.help) {
    out << HelpText();
    return 0;
  }
  if (opt.version) {
    out << VersionCaption() << "\n";
    return 0;
  }
  if (opt.makeSample) {
    try {
      WriteSamplePicture(*opt.makeSample);
    } catch (const std::exception& e) {
      err << "kelprix-cli: " << OneLine(e.what()) << "\n";
      return 1;
    }
    out << opt.makeSample->string() << "\n";
    return 0;
  }
  register_all_formats();

  const auto started = std::chrono::steady_clock::now();
  TBatchList list = ListInputs(opt.files, opt.recurse, opt.outDir);
  if ((opt.output || opt.raster) && (list.hasFolders || list.items.size() != 1)) {
    err << "kelprix-cli: " << (opt.output ? "-o/--output" : "--raster") << " takes one input file\n"
        << "Try 'kelprix-cli --help'.\n";
    return 2;
  }
  const std::vector<TBatchItem>& items = list.items;
  const size_t count = items.size();
  TInputFiles inputs;
  for (const TBatchItem& item : items) inputs.Add(item.file);

  // Inputs whose outputs share a name are done in input order, so that the
  // first one takes the name, whatever the number of workers.
  std::vector<std::optional<size_t>> after(count);
  if (opt.output || opt.outDir || opt.beside) {
    std::vector<fs::path> targets(count);
    for (size_t i = 0; i < count; ++i) {
      targets[i] = FixedTarget(items[i], opt);
      if (targets[i].empty()) targets[i] = ChangeExt(items[i].file, ".jpg");
    }
    after = SameOutputOrder(targets);
  }

  int64_t listedBytes = 0;
  for (const TBatchItem& item : items) listedBytes += item.bytes;
  // A single file needs no progress line, nor a summary.
  const bool batch = count > 1 || list.hasFolders;
  TProgressLine progress(err, errIsTerminal && !opt.quiet && batch, count, listedBytes);
  const unsigned jobs = opt.jobs ? opt.jobs : DefaultJobs();
  std::vector<TFileResult> results(count);
  // Where each output went, for the input after it with the same output
  // name; the printing never touches these.
  // The input among those before it whose output holds the name now.
  std::vector<fs::path> outputs(count);
  std::vector<size_t> writer(count);
  // The workers' pictures share one memory budget: each asks for what its
  // squeeze (and the turns and resizes after it) needs once its reader knows
  // the picture's size (TBudgetWatch).
  TMemoryBudget budget(opt.memory ? static_cast<uint64_t>(*opt.memory) : DefaultMemoryBudget());
  auto work = [&](size_t i) {
    TBudgetWatch watch(budget, opt.operations);
    const std::optional<size_t> before = after[i];
    results[i] = SqueezeOne(items[i], opt, static_cast<unsigned>(std::min<size_t>(jobs, count)), inputs,
                            before ? items[writer[*before]].file : fs::path(), before ? outputs[*before] : fs::path());
    const TFileResult& r = results[i];
    const bool wrote = r.ok && (r.outcome == TOutcome::ocWritten || r.outcome == TOutcome::ocCopied);
    if (wrote) {
      outputs[i] = opt.dryRun ? r.target : r.savedTo;
      writer[i] = i;
    } else if (before) {
      outputs[i] = outputs[*before];
      writer[i] = writer[*before];
    }
    const auto [in, outBytes] = BytesInOut(results[i]);
    progress.FileDone(items[i].bytes, in, outBytes);
  };

  // Results are printed in input order, as soon as each is known.
  TTotals totals;
  totals.files = count;
  totals.unknownSkipped = list.unknownSkipped;
  BeginReport(opt, out);
  auto report = [&](size_t i) {
    const TFileResult r = std::move(results[i]);
    results[i] = TFileResult();
    totals.Add(r);
    progress.Clear();
    ReportFile(r, i, opt, out, err);
    out.flush();
    progress.Draw();
  };
  progress.Draw(true);
  RunInOrder(count, jobs, after, work, report, [&] { progress.Draw(); });
  progress.Draw(true);  // the end state, if only for a moment
  progress.Clear();
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EndReport(totals, opt, jobs, batch, out);
  out.flush();
  return totals.failed > 0 ? 1 : 0;
}

}  // namespace kelprix::cli
