/*
 * Runs a batch of files through the squeeze pipeline on one background thread while the dialog's
 * table shows each file's progress. Start builds one row per file and launches the worker, which
 * squeezes each file and saves it beside its source. The worker never touches the form directly:
 * every update is a queued call tagged with fGeneration, so calls left from a batch that Stop or a
 * later Start replaced do nothing. RowStarted and RowFinished refresh one row through ShowRow, and
 * Ended joins the thread, sets fDone and writes the totals. The shared fCancel flag is the only
 * state both threads read.
 */
#include "app/batch_form.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/names.h"
#include "app/work_queue.h"
#include "imaging/batch.h"
#include "imaging/naming.h"
#include "jpeg/jpegimage.h"
#include "platform/graphic.h"

namespace kelprix {

namespace fs = std::filesystem;

namespace {

// Column indices of the table; colCount is both the column count given to the table and the bound
// of the loop that creates each row's items.
enum TColumn { colFile, colSource, colResult, colStatus, colCount };

}  // namespace

TBatchForm::TBatchForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Batch"));
  resize(560, 320);
  Table = new QTableWidget(0, colCount, this);
  Table->setHorizontalHeaderLabels(
      {QStringLiteral("File"), QStringLiteral("Source"), QStringLiteral("Result"), QStringLiteral("Status")});
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->verticalHeader()->hide();
  Table->horizontalHeader()->setSectionResizeMode(colFile, QHeaderView::Stretch);
  Table->horizontalHeader()->setSectionResizeMode(colStatus, QHeaderView::Stretch);
  Progress = new QProgressBar(this);
  Summary = new QLabel(this);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(Progress, 1);
  bottom->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Table, 1);
  layout->addWidget(Summary);
  layout->addLayout(bottom);
  // One button serves both phases: it cancels while the worker runs and closes the dialog once
  // Ended has relabelled it "Close".
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    if (Running())
      Cancel();
    else
      close();
  });
  connect(Table, &QTableWidget::itemSelectionChanged, this, [this] {
    const int row = Table->currentRow();
    // Table rows match fRows by index because Start builds both in the same order; the bounds
    // check also covers currentRow() being -1 when nothing is selected.
    if (row >= 0 && static_cast<size_t>(row) < fRows.size()) emit fileChosen(fRows[static_cast<size_t>(row)].file);
  });
}

TBatchForm::~TBatchForm() { Stop(); }

// Works before any batch has run, when fCancel is null and fThread is not joinable. fDone is set
// here because the stopped batch's own Ended may never run: Start bumps the generation right
// after, and the destructor leaves no form to run it on.
void TBatchForm::Stop() {
  if (fCancel) fCancel->store(true);
  if (fThread.joinable()) fThread.join();
  fDone = true;
}

void TBatchForm::Start(const std::vector<fs::path>& files, const TSettings& settings) {
  Stop();
  // Bumping the generation before the new rows exist turns queued calls from the stopped batch
  // into no-ops, so they cannot write into the new fRows by index.
  ++fGeneration;
  fRows.clear();
  for (const fs::path& file : files) {
    TRow row;
    row.file = file;
    // Size before squeezing; RowFinished replaces it with the worker's reading when that is
    // positive.
    row.sourceBytes = SourceFileSize(file);
    fRows.push_back(row);
  }
  {
    // Keeps itemSelectionChanged, and with it fileChosen, from firing while rows are cleared and
    // rebuilt.
    const QSignalBlocker quiet(Table);
    Table->clearContents();
    Table->setRowCount(static_cast<int>(fRows.size()));
    for (size_t i = 0; i < fRows.size(); ++i) {
      // Every cell gets an item first, because ShowRow calls setText on each of them without
      // checking for null.
      for (int c = 0; c < colCount; ++c) Table->setItem(static_cast<int>(i), c, new QTableWidgetItem);
      Table->item(static_cast<int>(i), colFile)->setText(DisplayName(fRows[i].file.filename()));
      Table->item(static_cast<int>(i), colFile)->setToolTip(DisplayName(fRows[i].file));
      ShowRow(i);
    }
  }
  Progress->setRange(0, static_cast<int>(fRows.size()));
  Progress->setValue(0);
  Summary->setText(QStringLiteral("Squeezing %1 files at quality %2").arg(fRows.size()).arg(settings.quality));
  CancelButton->setText(QStringLiteral("Cancel"));
  CancelButton->setEnabled(true);
  fFinished = 0;
  fDone = false;
  // A fresh flag per batch: a stopped worker keeps its own shared copy, so this new flag cannot
  // un-cancel it.
  fCancel = std::make_shared<std::atomic<bool>>(false);

  // The worker gets copies of the generation and the flag, and never reads these members, which
  // the GUI thread changes.
  const unsigned generation = fGeneration;
  const std::shared_ptr<std::atomic<bool>> cancel = fCancel;
  // The rows' updates travel to the GUI thread as queued calls, which Qt
  // drops when the form is gone; the destructor waits for this thread.
  auto post = [this, generation](std::function<void(TBatchForm&)> update) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, update] {
          // fGeneration is read here, on the GUI thread, when the call runs, not when it was
          // posted.
          if (generation == fGeneration) update(*this);
        },
        Qt::QueuedConnection);
  };
  // files and settings are captured by value, so the caller's vectors may go away while the batch
  // runs.
  fThread = std::thread([files, settings, cancel, post] {
    const size_t count = files.size();
    const TInputFiles inputs(files);
    std::vector<fs::path> names(count);
    for (size_t i = 0; i < count; ++i) names[i] = ChangeExt(files[i], ".jpg");
    // Files whose outputs share a name take their numbers in list order.
    const std::vector<std::optional<size_t>> after = SameOutputOrder(names);
    std::vector<TResult> results(count);
    // Each call writes only its own results[i], and a cancelled batch marks files it has not
    // reached without touching them.
    auto work = [&](size_t i) {
      TResult& r = results[i];
      if (cancel->load()) {
        r.cancelled = true;
        return;
      }
      post([i](TBatchForm& form) { form.RowStarted(i); });
      try {
        TPicture held, display;
        // Throwing from the load's progress callback stops a long decode early; the catch below
        // turns it into a cancelled row.
        const TLoadProgress progress = [&cancel](int) {
          if (cancel->load()) throw ECancelled();
        };
        r.resultBytes = SqueezeFile(files[i], held, &display, settings.quality, settings.options, nullptr, progress);
        r.sourceBytes = SourceFileSize(files[i]);
        // A cancel that arrives during the squeeze still prevents the save.
        if (cancel->load()) throw ECancelled();
        // An earlier file of the list that wrote NAME.jpg keeps it.
        const bool earlierTook = after[i] && results[*after[i]].savedTo == names[i];
        // A reference dynamic_cast throws std::bad_cast when the result is not a TJPEGImage; the
        // std::exception handler records that as the row's error.
        const auto& jpeg = dynamic_cast<const TJPEGImage&>(*display.Graphic());
        // When an earlier file of the list already saved to this file's NAME.jpg, overwrite is
        // turned off for this file, so it cannot replace that output even with "Allow overwrite"
        // on.
        r.savedTo = SaveBeside(files[i], jpeg.Data(), inputs, settings.overwrite && !earlierTook);
      } catch (const ECancelled&) {
        r.cancelled = true;
      } catch (const std::exception& e) {
        r.error = e.what();
      }
    };
    // The result is copied into the queued call because results lives on the worker's stack and is
    // gone once the thread ends.
    auto report = [&](size_t i) { post([i, r = results[i]](TBatchForm& form) { form.RowFinished(i, r); }); };
    const unsigned jobs = settings.jobs ? settings.jobs : DefaultJobs();
    RunInOrder(count, jobs, after, work, report, [] {});
    // Posted last, from the same thread as the row updates; Qt runs queued calls to one receiver
    // in posting order, so the rows posted before it are shown first.
    post([](TBatchForm& form) { form.Ended(); });
  });
}

// Only raises the flag. Rows turn Cancelled when their results arrive, and Ended re-enables the
// button.
void TBatchForm::Cancel() {
  if (!Running()) return;
  fCancel->store(true);
  CancelButton->setEnabled(false);
  Summary->setText(QStringLiteral("Cancelling..."));
}

// The dialog closes at once; the worker ends once it sees the flag, and its later updates still
// land on the hidden form.
void TBatchForm::reject() {
  Cancel();
  QDialog::reject();
}

// fDone is set by Ended, which arrives as a queued call, so events must be processed while
// waiting; each round waits at most 50 ms.
void TBatchForm::WaitDone() {
  while (!fDone) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void TBatchForm::ShowRow(size_t index) {
  const TRow& row = fRows[index];
  const int r = static_cast<int>(index);
  Table->item(r, colSource)->setText(KBText(row.sourceBytes));
  QString result, status;
  switch (row.state) {
    // Only a saved row shows a result size; the other states leave that column empty.
    case TState::bsWaiting:
      status = QStringLiteral("Waiting");
      break;
    case TState::bsWorking:
      status = QStringLiteral("Squeezing");
      break;
    case TState::bsSaved:
      result = KBText(row.resultBytes);
      status = QStringLiteral("Saved ") + DisplayName(row.savedTo.filename());
      break;
    case TState::bsFailed:
      status = QString::fromUtf8(row.error);
      break;
    case TState::bsCancelled:
      status = QStringLiteral("Cancelled");
      break;
  }
  Table->item(r, colResult)->setText(result);
  Table->item(r, colStatus)->setText(status);
  Table->item(r, colStatus)->setToolTip(row.state == TState::bsSaved ? DisplayName(row.savedTo) : status);
}

void TBatchForm::RowStarted(size_t index) {
  // A start that arrives after the row already left the waiting state leaves the row as it is.
  if (fRows[index].state != TState::bsWaiting) return;
  fRows[index].state = TState::bsWorking;
  ShowRow(index);
}

void TBatchForm::RowFinished(size_t index, const TResult& result) {
  TRow& row = fRows[index];
  // A zero from the worker, such as a file cancelled before it was read, keeps the size read in
  // Start.
  if (result.sourceBytes > 0) row.sourceBytes = result.sourceBytes;
  row.resultBytes = result.resultBytes;
  row.savedTo = result.savedTo;
  row.error = result.error;
  // Cancelled wins over an error, and an error over success; a row with neither counts as saved.
  row.state = result.cancelled ? TState::bsCancelled : !result.error.empty() ? TState::bsFailed : TState::bsSaved;
  ShowRow(index);
  Progress->setValue(static_cast<int>(++fFinished));
}

void TBatchForm::Ended() {
  // Ended is the worker's last post, so the join returns almost at once.
  if (fThread.joinable()) fThread.join();
  fDone = true;
  size_t saved = 0, failed = 0;
  int64_t in = 0, out = 0;
  // Only saved rows count toward the two sizes, so the arrow compares sources with the outputs
  // actually written.
  for (const TRow& row : fRows) {
    if (row.state == TState::bsSaved) {
      ++saved;
      in += row.sourceBytes;
      out += row.resultBytes;
    }
    failed += row.state == TState::bsFailed;
  }
  QString text = QStringLiteral("Saved %1 of %2 files").arg(saved).arg(fRows.size());
  if (saved > 0) text += QStringLiteral(": %1 \u2192 %2").arg(KBText(in), KBText(out));
  if (failed > 0) text += QStringLiteral(", %1 failed").arg(failed);
  // Read from the flag, so a batch cancelled after every file had finished is still reported as
  // cancelled.
  if (fCancel && fCancel->load()) text = QStringLiteral("Cancelled. ") + text;
  Summary->setText(text);
  CancelButton->setText(QStringLiteral("Close"));
  CancelButton->setEnabled(true);
  emit batchDone();
}

}  // namespace kelprix
