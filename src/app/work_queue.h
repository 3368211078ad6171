// TWorkQueue: the window's picture work (loads, encodings, turns, resizes)
// runs here, one job at a time and in the order asked, on one worker thread,
// so that the window stays responsive while a large picture loads or encodes.
//
// A job has three parts:
//   prepare  on the GUI thread, when the job's turn comes (every job before it
//            has finished): it takes what the work needs from the window (a
//            copy of the held picture, the slider's quality) and returns the
//            work, or nothing when there is nothing to do;
//   work     on the worker thread: builds new pictures from its own copies and
//            never touches the window; it returns the finish;
//   finish   on the GUI thread again: hands the results to the window.
// Work that throws ends in the job's `fail` on the GUI thread instead.
//
// A newer request supersedes older ones of the kinds it makes pointless:
// an encoding drops queued encodings (the latest quality is the one that
// counts), a load drops every queued job except saves and cancels the one
// running, whose finish is then dropped. Nothing ever races: the worker runs
// one job, and its finish runs before the next job is prepared.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelprix {

// What a running work sees of its job.
class TJobControl {
 public:
  bool Cancelled() const { return fCancelled.load(std::memory_order_relaxed); }
  // Throws ECancelled when the job was cancelled; for progress callbacks.
  void ThrowIfCancelled() const;
  // 0..100, read by the GUI thread's progress bar.
  void SetProgress(int percent) { fPercent.store(percent, std::memory_order_relaxed); }
  int Progress() const { return fPercent.load(std::memory_order_relaxed); }
  void Cancel() { fCancelled.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> fCancelled{false};
  std::atomic<int> fPercent{-1};
};

// Raised inside a cancelled work to end it early; never shown.
struct ECancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

class TWorkQueue : public QObject {
  Q_OBJECT

 public:
  enum class TKind { wkLoad, wkEncode, wkEdit, wkSave };
  using TFinish = std::function<void()>;
  using TWork = std::function<TFinish(TJobControl&)>;
  using TPrepare = std::function<TWork()>;
  using TFail = std::function<void(const std::string& message)>;

  explicit TWorkQueue(QObject* parent = nullptr);
  // Cancels what runs and waits for the worker; queued jobs are dropped.
  ~TWorkQueue() override;

  void Submit(TKind kind, TPrepare prepare, TFail fail);
  // True when no job is running or waiting.
  bool Idle() const { return !fRunning && fQueue.empty(); }
  // Runs the event loop until the queue is idle (tests, benchmarks, and the
  // few commands that need the finished state, such as the resize dialog).
  void WaitIdle();

  // The jobs that were prepared and run, per kind, since the start (tests
  // look at these to see that stale encodings were dropped).
  int Started(TKind kind) const { return fStarted[static_cast<int>(kind)]; }

  // Work that has run longer than this shows the progress bar.
  static constexpr int kProgressDelayMs = 500;

 signals:
  // A job started or the last one ended.
  void busyChanged(bool busy);
  // Progress of the running job, -1 when it reports none; sent while a job
  // has run longer than kProgressDelayMs, and -2 when the bar should go.
  void progress(int percent);

 private:
  struct TJob {
    TKind kind;
    TPrepare prepare;
    TFail fail;
  };
  void StartNext();
  void Finished(std::shared_ptr<TJobControl> control, TFinish finish, std::exception_ptr failure, TFail fail);
  void WorkerLoop();
  void Tick();

  std::deque<TJob> fQueue;
  bool fRunning = false;
  TKind fRunningKind = TKind::wkEncode;
  std::shared_ptr<TJobControl> fControl;
  int fStarted[4] = {0, 0, 0, 0};
  QTimer fTimer;
  int fTicks = 0;
  bool fBarShown = false;

  // The worker thread and its one slot.
  std::mutex fMutex;
  std::condition_variable fWake;
  std::function<void()> fSlot;
  bool fStop = false;
  std::thread fThread;
};

// Runs `work` on a thread of its own while this thread's event loop keeps
// running, and returns when it has ended; its exception, if any, is thrown
// here. For work a modal dialog waits for.
void RunBeside(const std::function<void()>& work);

}  // namespace kelprix
