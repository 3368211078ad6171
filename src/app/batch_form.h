// TBatchForm: the list of a batch the window squeezes (several files or a
// folder dropped, pasted or opened at once). Each file shows its source size,
// result size and status; the files are squeezed on all processors with the
// quality and options the window had when the batch started, and each is
// saved beside its source by the window's save rules (NAME.jpg, numbered
// unless "Allow overwrite" is on, never over an input of the batch). A
// progress bar and Cancel below; choosing a row shows that file in the
// window.
#pragma once

#include <QDialog>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "imaging/squeeze.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace kelprix {

class TBatchForm : public QDialog {
  Q_OBJECT

 public:
  struct TSettings {
    int quality = 50;
    TSqueezeOptions options;
    bool overwrite = false;  // "Allow overwrite"
    unsigned jobs = 0;       // 0: one per processor
  };
  enum class TState { bsWaiting, bsWorking, bsSaved, bsFailed, bsCancelled };
  struct TRow {
    std::filesystem::path file;
    int64_t sourceBytes = 0;
    int64_t resultBytes = 0;
    std::filesystem::path savedTo;
    std::string error;
    TState state = TState::bsWaiting;
  };

  explicit TBatchForm(QWidget* parent);
  // Cancels a running batch and waits for its workers.
  ~TBatchForm() override;

  // Lists `files` (a batch still running is cancelled first) and starts.
  void Start(const std::vector<std::filesystem::path>& files, const TSettings& settings);
  // Files not started yet are not squeezed; the ones running end early and
  // write nothing.
  void Cancel();
  bool Running() const { return fThread.joinable() && !fDone; }
  // Runs the event loop until the batch has ended and its rows are shown.
  void WaitDone();
  const std::vector<TRow>& Rows() const { return fRows; }
  // Closing the list (Escape, the title bar's close) cancels the batch: no
  // file is written where nobody sees it.
  void reject() override;

  QTableWidget* Table;
  QProgressBar* Progress;
  QLabel* Summary;
  QPushButton* CancelButton;

 signals:
  // A row was chosen: the window shows its file.
  void fileChosen(const std::filesystem::path& file);
  void batchDone();

 private:
  struct TResult {
    int64_t sourceBytes = 0;
    int64_t resultBytes = 0;
    std::filesystem::path savedTo;
    std::string error;
    bool cancelled = false;
  };
  void Stop();
  void ShowRow(size_t index);
  void RowStarted(size_t index);
  void RowFinished(size_t index, const TResult& result);
  void Ended();

  std::vector<TRow> fRows;
  std::shared_ptr<std::atomic<bool>> fCancel;
  std::thread fThread;
  bool fDone = true;
  unsigned fGeneration = 0;
  size_t fFinished = 0;
};

}  // namespace kelprix
