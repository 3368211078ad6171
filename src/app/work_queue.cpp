/*
 * Runs submitted jobs one at a time. Submit drops superseded queued jobs and starts work when
 * idle; StartNext prepares jobs on the GUI thread until one yields work and hands it to the worker
 * through the single fSlot under fMutex; the worker posts Finished back to the GUI thread, which
 * runs the finish and starts the next job. A 50 ms timer counts ticks of the running job and sends
 * progress after kProgressDelayMs.
 */
#include "app/work_queue.h"

#include <QEventLoop>
#include <QMetaObject>
#include <utility>

namespace kelprix {

void TJobControl::ThrowIfCancelled() const {
  if (Cancelled()) throw ECancelled();
}

namespace {
constexpr int kTickMs = 50;
}

TWorkQueue::TWorkQueue(QObject* parent) : QObject(parent) {
  fTimer.setInterval(kTickMs);
  connect(&fTimer, &QTimer::timeout, this, &TWorkQueue::Tick);
  fThread = std::thread([this] { WorkerLoop(); });
}

TWorkQueue::~TWorkQueue() {
  // The queue is emptied first so no further job is prepared, and the running work is cancelled so
  // that work checking its control can end before join.
  fQueue.clear();
  if (fControl) fControl->Cancel();
  {
    std::lock_guard lock(fMutex);
    fStop = true;
  }
  fWake.notify_one();
  fThread.join();
  // A finish already posted is dropped with this object.
}

void TWorkQueue::Submit(TKind kind, TPrepare prepare, TFail fail) {
  if (kind == TKind::wkEncode) {
    std::erase_if(fQueue, [](const TJob& j) { return j.kind == TKind::wkEncode; });
  } else if (kind == TKind::wkLoad) {
    // A load keeps queued saves only; loads, encodings and edits go.
    std::erase_if(fQueue, [](const TJob& j) { return j.kind != TKind::wkSave; });
    // A running save is never cancelled; any other running job is, and Finished then skips its
    // finish.
    if (fRunning && fControl && fRunningKind != TKind::wkSave) fControl->Cancel();
  }
  fQueue.push_back(TJob{kind, std::move(prepare), std::move(fail)});
  if (!fRunning) StartNext();
}

void TWorkQueue::WaitIdle() {
  if (Idle()) return;
  QEventLoop loop;
  const QMetaObject::Connection c = connect(this, &TWorkQueue::busyChanged, &loop, [&loop](bool busy) {
    if (!busy) loop.quit();
  });
  loop.exec();
  disconnect(c);
}

void TWorkQueue::StartNext() {
  // busyChanged(true) goes out only when the queue leaves the idle state, not once per job.
  const bool wasBusy = fRunning;
  while (!fQueue.empty()) {
    TJob job = std::move(fQueue.front());
    fQueue.pop_front();
    fRunning = true;
    fRunningKind = job.kind;
    if (!wasBusy) emit busyChanged(true);
    TWork work;
    try {
      work = job.prepare();
    } catch (const std::exception& e) {
      if (job.fail) job.fail(e.what());
    }
    // A prepare that returns no work, or throws after calling fail, moves on to the next queued
    // job without involving the worker.
    if (!work) continue;
    ++fStarted[static_cast<int>(job.kind)];
    auto control = std::make_shared<TJobControl>();
    fControl = control;
    fTicks = 0;
    fTimer.start();
    std::lock_guard lock(fMutex);
    // The lambda holds its own reference to the control, so the work can still read it after
    // fControl is reset.
    fSlot = [this, control, work = std::move(work), fail = std::move(job.fail)]() mutable {
      TFinish finish;
      std::exception_ptr failure;
      try {
        finish = work(*control);
      } catch (...) {
        failure = std::current_exception();
      }
      // The work's own copies go here, on the worker, not on the GUI thread.
      work = nullptr;
      // Queued, so Finished runs on this object's thread, the GUI thread, not on the worker.
      QMetaObject::invokeMethod(
          this,
          [this, control, finish = std::move(finish), failure, fail = std::move(fail)]() mutable {
            Finished(control, std::move(finish), failure, std::move(fail));
          },
          Qt::QueuedConnection);
    };
    fWake.notify_one();
    return;
  }
  // Nothing left to run: the bar is hidden with -2 if it was shown, and busy goes false.
  fRunning = false;
  fControl.reset();
  fTimer.stop();
  if (fBarShown) {
    fBarShown = false;
    emit progress(-2);
  }
  emit busyChanged(false);
}

void TWorkQueue::Finished(std::shared_ptr<TJobControl> control, TFinish finish, std::exception_ptr failure,
                          TFail fail) {
  // A cancelled job's finish and failure are both dropped unseen.
  if (!control->Cancelled()) {
    try {
      if (failure) std::rethrow_exception(failure);
      if (finish) finish();
    } catch (const ECancelled&) {
    } catch (const std::exception& e) {
      if (fail) fail(e.what());
    }
  }
  fTimer.stop();
  // The next job's prepare sees the window as this job left it.
  StartNext();
}

void TWorkQueue::WorkerLoop() {
  for (;;) {
    std::function<void()> slot;
    {
      std::unique_lock lock(fMutex);
      fWake.wait(lock, [this] { return fStop || fSlot; });
      // A stop request wins over a slot still waiting.
      if (fStop) return;
      slot = std::move(fSlot);
      fSlot = nullptr;
    }
    slot();
  }
}

void TWorkQueue::Tick() {
  if (!fControl) return;
  // With 50 ms ticks, the tenth tick reaches 500 ms and sends the first progress value.
  if (++fTicks * kTickMs < kProgressDelayMs) return;
  fBarShown = true;
  emit progress(fControl->Progress());
}

void RunBeside(const std::function<void()>& work) {
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // A queued quit is held until loop.exec runs, even if the work ends before the loop starts.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // The thread is joined before `failure` is read, so its write is complete.
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelprix
