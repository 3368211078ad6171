// TGIFPainter: plays an animated GIF into a canvas.
//
// A painter is made by TGIFImage::Draw for a picture of several frames. With
// ThreadedPaint it runs on a thread of its own, which decides when each frame
// is due and makes frame bitmaps ahead of time; every canvas operation and
// every callback is handed to the thread that uses the picture (the one that
// called Draw) and the painter waits until that thread has run it. Without
// ThreadedPaint it runs to its end inside Draw.
//
// Halt() ends a painter at once: a delay in progress ends, a step not yet
// taken by the drawing thread is dropped, and the painter's loop stops. An
// error inside a threaded painter ends it and stays with it (CaughtError and
// the picture's LastPainterError); it never leaves the painter's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gif/gifcodec.h"

namespace kelprix {

// True on a painter's own thread.
bool InPainterThread();

// An auto-reset event: Set wakes one wait, which resets it.
class TGIFEvent {
 public:
  void Set();
  // Waits up to `milliseconds` (forever when negative); true when set.
  bool Wait(int64_t milliseconds);

 private:
  std::mutex fLock;
  std::condition_variable fCondition;
  bool fSet = false;
};

class TGIFPainter {
 public:
  TGIFPainter(const TGIFImage& image, TCanvas& canvas, const TRect& rect, uint16_t options);
  ~TGIFPainter();
  TGIFPainter(const TGIFPainter&) = delete;
  TGIFPainter& operator=(const TGIFPainter&) = delete;

  const TGIFImage& Image() const { return fImage; }
  TCanvas& PaintCanvas() const { return fCanvas; }
  const TRect& PaintRect() const { return fRect; }
  uint16_t Options() const { return fOptions; }
  bool Threaded() const { return (fOptions & ThreadedPaint) != 0; }

  // The frame being played; -1 when idle. A callback may move it (the
  // after-paint callback chooses the next frame that way).
  int ActiveFrame() const { return fActiveFrame.load(); }
  void SetActiveFrame(int frame) { fActiveFrame.store(frame); }

  bool Terminated() const { return fTerminated.load(); }
  bool FirstPaintDone() const { return fFirstPaintDone.load(); }
  // The run has ended (the painter may still be in the picture's list).
  bool Finished() const { return fFinished.load(); }
  std::exception_ptr CaughtError() const { return fCaughtError; }

  // Ends the painter: marks it terminated and wakes it.
  void Halt();

 private:
  friend class TGIFImage;

  // Timing: one delay unit is 12 ms, a frame without a delay waits 10 units,
  // shorter delays become 3 units, and a painter without a thread waits at
  // most 1000 units per frame.
  static constexpr int kDelayUnitMs = 12;
  static constexpr int kDefaultDelay = 10;
  static constexpr int kMinimumDelay = 3;
  static constexpr int kMaximumInlineDelay = 1000;

  void Launch();
  void ThreadMain();
  void Execute();
  // Runs `step` in the drawing thread and waits for it (directly without a
  // thread); nothing once terminated. A failure of the step is rethrown here.
  void RunInMainThread(const std::function<void()>& step);
  void Raise(const TGIFPainterEvent& handler);
  void WaitBeforeFrame(int& pendingDelay, std::chrono::steady_clock::time_point& delayStart, int64_t& previousWait);
  void DrawActiveFrame();
  void PaintFrameWithDisposal();
  void RestoreFrameArea();
  TGIFSubImage& Frame() const;
  void FreeBuffers();

  const TGIFImage& fImage;
  TCanvas& fCanvas;
  TRect fRect;
  uint16_t fOptions;
  int fSpeed;
  std::atomic<int> fActiveFrame{-1};
  int fFrameDisposal = 1;
  int fPreviousDisposal = 1;
  TGIFColor fBackground = 0;
  std::unique_ptr<TBitmap> fSavedScreen, fWorkScreen, fBackgroundCopy;
  bool fRestartRequested = false;
  std::atomic<bool> fFirstPaintDone{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  bool fUnlisted = false;  // PainterFinished has run
  TGIFPainter** fOwnerSlot = nullptr;
  std::unique_ptr<TGIFEvent> fWakeEvent;
  std::exception_ptr fCaughtError;
  TGIFPainterEvent fOnStartPaint, fOnPaint, fOnAfterPaint, fOnLoop, fOnEndPaint;
  std::thread fThread;
};

// Steps painters hand to the drawing thread, one queue per picture.
class TGIFStepQueue {
 public:
  // Painter side: queues `step` and waits until it has run, or until the
  // painter is terminated before the drawing thread took it (then it never runs).
  void RunAndWait(TGIFPainter& painter, const std::function<void()>& step);
  // Drawing side: runs the first queued step of a live painter, dropping those
  // of terminated painters; false when there was none.
  bool RunOne();
  // Drawing side: waits until something is queued or Notify is called, at most `timeout`.
  void WaitForWork(std::chrono::milliseconds timeout);
  void Notify();

 private:
  struct TStep {
    TGIFPainter* painter;
    const std::function<void()>* run;
    bool running = false;
    bool done = false;
    std::exception_ptr error;
  };
  std::mutex fLock;
  std::condition_variable fCondition;
  std::deque<TStep*> fSteps;
  uint64_t fGeneration = 0;
};

// The picture's painter bookkeeping. `lock` guards every field but `steps`
// (which has its own) and is recursive: the drawing thread holds it across
// Draw while it runs the steps of the painter it waits for.
struct TGIFImage::TPainters {
  std::recursive_mutex lock;
  TGIFPainter* active = nullptr;
  std::vector<std::shared_ptr<TGIFPainter>> live;
  // Unlisted painters whose threads are still to be joined (never with `lock` held).
  std::vector<std::shared_ptr<TGIFPainter>> finished;
  std::exception_ptr lastError;
  TGIFStepQueue steps;
};

}  // namespace kelprix
