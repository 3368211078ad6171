// Draw's two routes, the composite bitmap, and the animation painter.
#include "gif/gifpainter.h"

#include <algorithm>

#include "gif/gif_p.h"

namespace kelprix {

namespace {

// Set to true only by ThreadMain, on the thread that Launch starts, and never cleared, so
// InPainterThread reports whether the caller is running on a painter's own thread.
thread_local bool tInPainterThread = false;

using TClock = std::chrono::steady_clock;

// Signed milliseconds from `from` to `to`, truncated by duration_cast; the result is negative when
// `to` comes first.
int64_t MillisecondsBetween(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A 24-bit copy of `area` of `target`'s raster.
std::unique_ptr<TBitmap> CopyOfArea(const TBitmap& target, const TRect& area) {
  auto copy = std::make_unique<TBitmap>();
  copy->SetPixelFormat(TPixelFormat::pf24bit);
  copy->SetSize(area.Width(), area.Height());
  // The destination has the same size as `area`, so the copy is one to one and not scaled.
  StretchCopy(*copy, Rect(0, 0, area.Width(), area.Height()), target, area);
  return copy;
}

// Disposal methods 4 to 7 are reserved: their frames are drawn like those of
// method 1 (left in place).
int KnownDisposal(int disposal) { return disposal > 3 ? 1 : disposal; }

}  // namespace

bool InPainterThread() { return tInPainterThread; }

// ---------------------------------------------------------------------------
// Event and step queue

void TGIFEvent::Set() {
  // The flag is set under the lock so a waiter testing its predicate cannot miss the notify; it
  // stays set until a Wait consumes it, so a Set that comes before the Wait is not lost.
  std::lock_guard<std::mutex> lock(fLock);
  fSet = true;
  fCondition.notify_one();
}

// Auto-reset wait: a negative time waits with no limit, otherwise false means the time ran out;
// each successful wait clears the flag, so Set followed by Wait(0) twice gives true, then false.
bool TGIFEvent::Wait(int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(fLock);
  const auto isSet = [this] { return fSet; };
  bool got;
  if (milliseconds < 0) {
    fCondition.wait(lock, isSet);
    got = true;
  } else {
    got = fCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), isSet);
  }
  if (got) fSet = false;
  return got;
}

// The entry lives on this thread's stack while the queue holds its address, so this call returns
// only once the drawing thread has finished with it. The generation bump also wakes a drawing
// thread blocked in WaitForWork.
void TGIFStepQueue::RunAndWait(TGIFPainter& painter, const std::function<void()>& step) {
  TStep entry{&painter, &step, false, false, nullptr};
  std::unique_lock<std::mutex> lock(fLock);
  fSteps.push_back(&entry);
  ++fGeneration;
  fCondition.notify_all();
  // A step that is already running keeps its owner waiting even after a halt, because RunOne still
  // writes its result into `entry`.
  fCondition.wait(lock, [&] { return entry.done || (!entry.running && painter.Terminated()); });
  if (!entry.done) {
    // Halted before the drawing thread took it: it never runs.
    fSteps.erase(std::remove(fSteps.begin(), fSteps.end(), &entry), fSteps.end());
    return;
  }
  // The step's exception is rethrown on the painter's thread, where Execute's catch records it.
  if (entry.error) std::rethrow_exception(entry.error);
}

// Runs on the thread that drains the queue, in the order the steps were posted. Steps of halted
// painters are dropped, and their owners are woken to take the early return in RunAndWait. Returns
// true after one live step has run, and false once no live step remains.
bool TGIFStepQueue::RunOne() {
  std::unique_lock<std::mutex> lock(fLock);
  while (!fSteps.empty()) {
    TStep* step = fSteps.front();
    fSteps.pop_front();
    if (step->painter->Terminated()) {
      fCondition.notify_all();
      continue;
    }
    step->running = true;
    // The lock is released while the step runs, so other painters can post steps or notify
    // meanwhile; `running` keeps the step's owner blocked during that time.
    lock.unlock();
    std::exception_ptr error;
    try {
      (*step->run)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    step->running = false;
    step->done = true;
    step->error = error;
    fCondition.notify_all();
    return true;
  }
  return false;
}

void TGIFStepQueue::WaitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(fLock);
  // The generation is captured before waiting, so any later post or Notify ends the wait even when
  // no step is queued. Otherwise the wait ends after `timeout`.
  const uint64_t generation = fGeneration;
  fCondition.wait_for(lock, timeout, [&] { return !fSteps.empty() || fGeneration != generation; });
}

// Wakes a thread in WaitForWork without posting a step, so it re-checks painter state (for example
// after a halt or a finish).
void TGIFStepQueue::Notify() {
  std::lock_guard<std::mutex> lock(fLock);
  ++fGeneration;
  fCondition.notify_all();
}

// ---------------------------------------------------------------------------
// Painter

TGIFPainter::TGIFPainter(const TGIFImage& image, TCanvas& canvas, const TRect& rect, uint16_t options)
    : fImage(image), fCanvas(canvas), fRect(rect), fOptions(options), fSpeed(image.PlaybackSpeed) {
  // The wake event exists only for threaded, animated runs with more than one frame and a speed of
  // 0 or more. Only Halt sets it, so its job is to cut a frame delay short.
  const size_t frames = image.Images().Count();
  if ((options & ThreadedPaint) && (options & PlayAnimation) && frames > 1 && fSpeed >= 0)
    fWakeEvent = std::make_unique<TGIFEvent>();

  // Background colour, in order: the image's PaintBackground if set, white when the colour map is
  // empty, otherwise the header's background colour.
  if (image.PaintBackground != clNone)
    fBackground = image.PaintBackground;
  else if (image.Header().ColorMap.EntryCount() == 0)
    fBackground = 0xFFFFFF;  // the window colour: white
  else
    fBackground = image.Header().BackgroundColor();

  // Bit n is set when some frame's control extension reports disposal n; for example, frames with
  // disposals 1 and 2 give 0b110.
  unsigned disposals = 0;
  for (size_t i = 0; i < frames; ++i)
    if (const TGIFGraphicControlExtension* control = image.Images()[i].ControlExtension)
      disposals |= 1u << control->Disposal();
  // Resetting at each round clears the frame area the way disposal 2 does, so it needs the same
  // buffers.
  if (options & ResetEachRound) disposals |= 1u << 2;
  const TBitmap& target = canvas.Target();
  // The target's pixels under the picture are kept from before the first frame, so
  // RestoreFrameArea can put them back when transparency is masked.
  if ((disposals & (1u << 2)) && (options & MaskTransparent)) fBackgroundCopy = CopyOfArea(target, rect);
  // Disposals 2 and 3 need a saved composed screen and a work copy of the same size; without them
  // Execute draws each frame straight onto the canvas.
  if (disposals & ((1u << 2) | (1u << 3))) {
    fSavedScreen = CopyOfArea(target, rect);
    fWorkScreen = std::make_unique<TBitmap>();
    fWorkScreen->SetPixelFormat(TPixelFormat::pf24bit);
    fWorkScreen->SetSize(rect.Width(), rect.Height());
  }
}

TGIFPainter::~TGIFPainter() {
  // Joins the thread so that ThreadMain, which uses `this`, cannot outlive the painter.
  if (fThread.joinable()) fThread.join();
}

void TGIFPainter::Halt() {
  // The flag is set first so every loop check sees it; a painter without a thread has nothing to
  // wake.
  fTerminated = true;
  if (!Threaded()) return;
  if (fWakeEvent) fWakeEvent->Set();
  fImage.fPainters->steps.Notify();
}

// Starts ThreadMain on a new thread; the destructor and JoinFinishedPainters join it.
void TGIFPainter::Launch() { fThread = std::thread(&TGIFPainter::ThreadMain, this); }

void TGIFPainter::ThreadMain() {
  tInPainterThread = true;
  Execute();
  // Finished is set before Notify, so a drawing thread woken in StopActivePainter sees it and
  // unlists the painter itself.
  fFinished = true;
  TGIFImage::TPainters& painters = *fImage.fPainters;
  painters.steps.Notify();
  // The drawing thread may have unlisted us already (it does so when it
  // holds the list's lock while it waits for us).
  std::lock_guard<std::recursive_mutex> lock(painters.lock);
  // PainterFinished returns early when the painter has already been unlisted, so unlisting it
  // twice does no harm.
  fImage.PainterFinished(*this);
}

// ActiveFrame must lie inside the frame list; Execute checks its bounds before each call.
TGIFSubImage& TGIFPainter::Frame() const { return fImage.fImages[static_cast<size_t>(ActiveFrame())]; }

// Called by PainterFinished when the painter is unlisted, after which no frame can be drawn.
void TGIFPainter::FreeBuffers() {
  fSavedScreen.reset();
  fWorkScreen.reset();
  fBackgroundCopy.reset();
  fWakeEvent.reset();
}

// Drawing work runs on the thread that drains the step queue. A halted painter skips the step, a
// painter without a thread runs it directly, and a threaded one blocks until it has run or been
// dropped.
void TGIFPainter::RunInMainThread(const std::function<void()>& step) {
  if (Terminated()) return;
  if (!Threaded()) {
    step();
    return;
  }
  fImage.fPainters->steps.RunAndWait(*this, step);
}

void TGIFPainter::Raise(const TGIFPainterEvent& handler) {
  // The handler is captured by reference; this works because RunInMainThread returns only after
  // the step has run or been dropped.
  if (handler) RunInMainThread([&] { handler(*this); });
}

// A pending delay below 1 (the first frame of a threaded run) means no wait, only a yield.
void TGIFPainter::WaitBeforeFrame(int& pendingDelay, TClock::time_point& delayStart, int64_t& previousWait) {
  if (pendingDelay < 1) {
    std::this_thread::yield();
    return;
  }
  // A dithered bitmap is made now, so that its cost counts against the delay
  // (not once halted: the frame will not be drawn). Undithered frames need
  // none: they are drawn from their indices as fast as from a bitmap.
  if (!Terminated() && fImage.UseDither()) fImage.EnsureFrameBitmap(Frame());
  const TClock::time_point now = TClock::now();
  int64_t wait;
  if (fSpeed >= 1) {
    // Half the time spent since the last delay (beyond that delay itself) is
    // taken off this one.
    const int64_t spent = (MillisecondsBetween(delayStart, now) - previousWait) / 2;
    // The delay, less `spent`, is scaled by 100/fSpeed: at speed 200 a delay of 5 units waits (5 *
    // kDelayUnitMs - spent) / 2 ms.
    wait = MulDivRound(int64_t{pendingDelay} * kDelayUnitMs - spent, 100, fSpeed);
    previousWait = wait;
  } else {
    // At speed 0 or below, a threaded painter uses -1 (no time limit), while an inline one waits
    // the longest inline delay.
    wait = Threaded() ? -1 : int64_t{kMaximumInlineDelay} * kDelayUnitMs;
  }
  delayStart = now;
  if (Threaded()) {
    // A speed of 0 holds every frame until the painter is halted; a negative
    // speed does not wait at all.
    if ((wait > 0 || fSpeed == 0) && fWakeEvent && fWakeEvent->Wait(wait)) {
      previousWait = 0;
      delayStart = TClock::now();
    }
    return;
  }
  // An inline painter sleeps in slices of at most 100 ms, so a halt or a restart request is seen
  // within one slice; it sleeps at least 1 ms even when the wait is 0 or below.
  for (int64_t left = std::max<int64_t>(wait, 1); left > 0 && !Terminated() && !fRestartRequested;) {
    const int64_t step = std::min<int64_t>(left, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    left -= step;
  }
}

// Three nested loops: restarts from frame 0, passes over the frames, and frames within a pass. Any
// exception halts the painter and is stored; CreatePainter rethrows it for inline runs, and
// PainterFinished records it for threaded ones.
void TGIFPainter::Execute() {
  try {
    const auto frameCount = static_cast<int>(fImage.Images().Count());
    // Set here so the restart loop runs once; each start clears it.
    fRestartRequested = true;
    while (fRestartRequested && !Terminated()) {
      SetActiveFrame(0);
      Raise(fOnStartPaint);
      fFirstPaintDone = false;
      fRestartRequested = false;
      // One pass unless the frames carry a loop extension.
      int64_t loopCount = 1;  // passes left; -1: endless
      int loopPoint = 0;
      bool loopSeen = false;
      // A threaded run shows its first frame at once; an inline run starts with a one-unit delay.
      int pendingDelay = Threaded() ? 0 : 1;
      // Disposal 1 (left in place) stands for the state before the first frame, so a leading
      // restore-previous frame draws straight on the target.
      fPreviousDisposal = 1;
      TClock::time_point delayStart = TClock::now();
      int64_t previousWait = 0;
      // Endless passes need a thread: inside Draw they would never end.
      const bool forever = (fOptions & RepeatForever) && Threaded();
      while ((loopCount != 0 || forever) && !Terminated() && !fRestartRequested) {
        SetActiveFrame(loopPoint);
        if (FirstPaintDone()) Raise(fOnLoop);
        bool painted = false;
        do {
          int active = ActiveFrame();
          if (active < 0 || active >= frameCount || Terminated() || fRestartRequested || Frame().Empty()) break;
          WaitBeforeFrame(pendingDelay, delayStart, previousWait);
          if (!Terminated()) Raise(fOnPaint);
          // A callback may have moved the active frame.
          active = ActiveFrame();
          if (active < 0 || active >= frameCount || Frame().Empty()) break;
          TGIFSubImage& frame = Frame();
          fFrameDisposal = 1;
          for (size_t i = 0; i < frame.Extensions.Count(); ++i) {
            TGIFExtension& extension = frame.Extensions.Item(i);
            // Only the first loop extension of a run counts, and later passes start at its frame.
            // Example: with RepeatCount 2 inline, pass one sets the count to 2 and ends at 1, pass
            // two ends at 0, so two passes run if RepeatPlay is set.
            if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(&extension); loop && !loopSeen) {
              loopSeen = true;
              loopCount = loop->RepeatCount;
              if (Threaded() && (loop->RepeatCount == 0 || (fOptions & RepeatForever))) loopCount = -1;
              loopPoint = active;
            } else if (auto* control = dynamic_cast<TGIFGraphicControlExtension*>(&extension)) {
              fFrameDisposal = control->Disposal();
            }
          }
          // The saved screen exists only when some frame uses disposal 2 or 3 or ResetEachRound is
          // set.
          if (fSavedScreen)
            RunInMainThread([this] { PaintFrameWithDisposal(); });
          else
            RunInMainThread([this] { DrawActiveFrame(); });
          painted = true;
          fPreviousDisposal = fFrameDisposal;
          // The default delay applies when a frame has no control extension or a delay of 0;
          // otherwise the delay is at least kMinimumDelay, and inline runs also cap it at
          // kMaximumInlineDelay.
          pendingDelay = kDefaultDelay;
          if (frame.ControlExtension && frame.ControlExtension->Delay() != 0) {
            pendingDelay = std::max(frame.ControlExtension->Delay(), kMinimumDelay);
            if (!Threaded()) pendingDelay = std::min(pendingDelay, kMaximumInlineDelay);
          }
          Raise(fOnAfterPaint);
          // Advances only if no callback moved the frame; going past the last frame ends the pass
          // at the bounds check.
          if (ActiveFrame() == active) SetActiveFrame(active + 1);
        } while (fOptions & PlayAnimation);
        // -1 (endless) is left as it is.
        if (loopCount > 0) --loopCount;
        // A pass that paints nothing (its first frame is empty) would repeat
        // at once and for ever.
        if (!painted || !((fOptions & PlayAnimation) && (fOptions & RepeatPlay))) break;
      }
    }
    SetActiveFrame(-1);
    Raise(fOnEndPaint);
  } catch (...) {
    // Halting makes any queued steps of this painter get dropped, so no more drawing happens after
    // the error.
    fTerminated = true;
    fCaughtError = std::current_exception();
    SetActiveFrame(-1);
  }
}

void TGIFPainter::DrawActiveFrame() {
  fImage.DrawFrame(Frame(), fCanvas, fRect, fOptions & TileFill, fOptions & MaskTransparent);
  // Marks the first paint, which lets Draw's RunStepsUntil stop waiting.
  fFirstPaintDone = true;
}

// The saved screen holds the composed picture: the frame is drawn into a buffer, which is then
// copied to the target. Example: a restore-previous frame after a frame left in place is drawn on
// the target only, and the next frame's copy of the saved screen paints over it.
void TGIFPainter::PaintFrameWithDisposal() {
  const int disposal = KnownDisposal(fFrameDisposal);
  const int previous = KnownDisposal(fPreviousDisposal);
  const TRect whole = Rect(0, 0, fRect.Width(), fRect.Height());
  TBitmap* buffer = fSavedScreen.get();
  if (disposal == 3) {
    // Restore-previous frames are drawn where the saved screen does not see
    // them: on the target itself after a frame that stays, else on a copy.
    buffer = (previous == 0 || previous == 1) ? nullptr : fWorkScreen.get();
  }
  // Clears frame 0's area in the saved screen so each round starts from the background.
  if ((fOptions & ResetEachRound) && ActiveFrame() == 0) RestoreFrameArea();
  if (buffer == fWorkScreen.get()) *fWorkScreen = *fSavedScreen;
  if (buffer) {
    TCanvas canvas(*buffer);
    fImage.DrawFrame(Frame(), canvas, whole, fOptions & TileFill, fOptions & MaskTransparent);
    StretchCopy(fCanvas.Target(), fRect, *buffer, whole);
  } else {
    fImage.DrawFrame(Frame(), fCanvas, fRect, fOptions & TileFill, fOptions & MaskTransparent);
  }
  // Clears only the saved screen, so the target keeps showing this frame until the next frame
  // copies the buffer over it.
  if (disposal == 2) RestoreFrameArea();
  fFirstPaintDone = true;
}

// Works in saved-screen coordinates. When tiled, the frame repeats every image width and height
// from its offset; for example, with an image 10 wide, a frame at left 2 and a buffer 25 wide,
// columns fall at 2, 12 and 22.
void TGIFPainter::RestoreFrameArea() {
  if (!fSavedScreen) return;
  const TGIFSubImage& frame = Frame();
  TBitmap& saved = *fSavedScreen;
  const TRect whole = Rect(0, 0, saved.Width(), saved.Height());
  const int32_t w = fImage.Width(), h = fImage.Height();
  const bool tile = fOptions & TileFill;
  // Each place the frame occupies in the buffer.
  std::vector<TRect> areas;
  if (tile && w > 0 && h > 0) {
    for (int64_t y = frame.Top(); y < whole.bottom; y += h)
      for (int64_t x = frame.Left(); x < whole.right; x += w)
        areas.push_back(Rect(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + frame.Width()),
                             static_cast<int32_t>(y + frame.Height())));
  } else {
    areas.push_back(fImage.FrameTargetRect(frame, whole));
  }
  // Masked transparency puts back the pixels taken from under the picture instead of filling a
  // colour.
  if ((fOptions & MaskTransparent) && fBackgroundCopy) {
    for (const TRect& r : areas) StretchCopy(saved, r, *fBackgroundCopy, r);
    return;
  }
  TCanvas canvas(saved);
  const bool smallTiles = tile && frame.Width() < w && frame.Height() < h;
  const TGIFColor color = smallTiles && fImage.PaintBackground != clNone ? fImage.PaintBackground : fBackground;
  for (const TRect& r : areas) canvas.FillRect(r, gif::CanvasColor(color));
}

// ---------------------------------------------------------------------------
// The picture's side

TGIFImage::TGIFImage() : fHeader(this), fImages(this), fPainters(std::make_unique<TPainters>()) {}

TGIFImage::~TGIFImage() {
  // Painters refer to the frames, so they are stopped and joined before the frames are cleared.
  StopAllPainters();
  fImages.Clear();
}

bool TGIFImage::PainterRunning() const {
  std::lock_guard<std::recursive_mutex> lock(fPainters->lock);
  return !fPainters->live.empty();
}

std::exception_ptr TGIFImage::LastPainterError() const {
  std::lock_guard<std::recursive_mutex> lock(fPainters->lock);
  return fPainters->lastError;
}

// Runs every runnable step on the calling thread and returns how many ran.
int TGIFImage::ProcessPainterSteps() const {
  int count = 0;
  while (fPainters->steps.RunOne()) ++count;
  return count;
}

// `done` is tested before each step; when the queue is empty, this thread waits up to 2 ms or
// until new work arrives.
void TGIFImage::RunStepsUntil(const std::function<bool()>& done) const {
  while (!done()) {
    if (fPainters->steps.RunOne()) continue;
    fPainters->steps.WaitForWork(std::chrono::milliseconds(2));
  }
}

TGIFPainter* TGIFImage::CreatePainter(TGIFPainter** slot, TCanvas& canvas, uint16_t options, const TRect& rect) const {
  // Returns null for an empty image or a rectangle with no area, and also for an inline painter
  // once its run is over.
  if (Empty() || rect.Width() <= 0 || rect.Height() <= 0) return nullptr;
  // A single frame has nothing to animate, so it is painted inline once.
  if (fImages.Count() == 1) options &= static_cast<uint16_t>(~(ThreadedPaint | PlayAnimation));
  auto painter = std::make_shared<TGIFPainter>(*this, canvas, rect, options);
  painter->fOnStartPaint = OnStartPaint;
  painter->fOnPaint = OnPaint;
  painter->fOnAfterPaint = OnAfterPaint;
  painter->fOnLoop = OnLoop;
  painter->fOnEndPaint = OnEndPaint;
  // The recursive lock lets Draw, StopActivePainter and this function take it again on the same
  // thread; it is held through an inline Execute.
  std::lock_guard<std::recursive_mutex> lock(fPainters->lock);
  fPainters->live.push_back(painter);
  painter->fOwnerSlot = slot;
  *slot = painter.get();
  if (painter->Threaded()) return painter.get();
  // Without a thread the whole run happens here.
  painter->Execute();
  PainterFinished(*painter);
  *slot = nullptr;
  // An inline painter has no thread to join, so it is taken off the finished list here.
  fPainters->finished.erase(std::remove(fPainters->finished.begin(), fPainters->finished.end(), painter),
                            fPainters->finished.end());
  if (painter->fCaughtError) std::rethrow_exception(painter->fCaughtError);
  return nullptr;
}

// Runs at most once per painter. It clears the owner's slot only if it still points here, then
// moves the painter from live to finished so its thread can be joined outside the lock.
void TGIFImage::PainterFinished(TGIFPainter& painter) const {
  // With the list locked.
  if (painter.fUnlisted) return;
  painter.fUnlisted = true;
  if (painter.fOwnerSlot && *painter.fOwnerSlot == &painter) *painter.fOwnerSlot = nullptr;
  auto& live = fPainters->live;
  const auto it = std::find_if(live.begin(), live.end(), [&](const auto& p) { return p.get() == &painter; });
  if (it != live.end()) {
    fPainters->finished.push_back(*it);
    live.erase(it);
  }
  painter.FreeBuffers();
  // Only threaded errors are kept here; CreatePainter rethrows inline ones.
  if (painter.Threaded() && painter.fCaughtError) fPainters->lastError = painter.fCaughtError;
}

void TGIFImage::JoinFinishedPainters() const {
  std::vector<std::shared_ptr<TGIFPainter>> done;
  {
    std::lock_guard<std::recursive_mutex> lock(fPainters->lock);
    // The list is taken under the lock and joined outside it, because a finishing thread takes the
    // same lock in ThreadMain.
    done.swap(fPainters->finished);
  }
  for (const auto& painter : done)
    if (painter->fThread.joinable()) painter->fThread.join();
}

// Loops until the active slot is empty. A finished painter is unlisted (which clears the slot);
// otherwise this thread drains steps, dropping the halted painter's queued ones, then waits
// briefly for the painter to finish.
void TGIFImage::StopActivePainter() const {
  TPainters& painters = *fPainters;
  for (;;) {
    std::unique_lock<std::recursive_mutex> lock(painters.lock);
    TGIFPainter* active = painters.active;
    if (!active) break;
    active->Halt();
    // An inline painter notices the flag within its own Execute, so there is nothing to wait for
    // here.
    if (!active->Threaded()) break;
    if (active->Finished()) {
      PainterFinished(*active);
      continue;
    }
    lock.unlock();
    while (painters.steps.RunOne()) {
    }
    painters.steps.WaitForWork(std::chrono::milliseconds(1));
  }
  FreeCompositeBitmap();
}

// Halts every live painter, newest first, and unlists threaded ones that have finished. It drains
// steps between rounds so blocked painters can return, and repeats while live painters include a
// threaded one.
void TGIFImage::StopAllPainters() const {
  TPainters& painters = *fPainters;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(painters.lock);
      if (painters.live.empty()) break;
      bool threaded = false;
      for (size_t i = painters.live.size(); i-- > 0;) {
        painters.live[i]->Halt();
        threaded = threaded || painters.live[i]->Threaded();
      }
      // A copy, because PainterFinished erases entries from `live` during the loop.
      const auto live = painters.live;
      for (const auto& painter : live)
        if (painter->Threaded() && painter->Finished()) PainterFinished(*painter);
      if (!threaded) break;
    }
    while (painters.steps.RunOne()) {
    }
    painters.steps.WaitForWork(std::chrono::milliseconds(1));
  }
  FreeCompositeBitmap();
  JoinFinishedPainters();
}

// Returns the existing composite, or creates a blank 24-bit one of the image's size with its
// canvas, and records the palette under the cache lock.
TBitmap* TGIFImage::NewCompositeBitmap() const {
  if (fComposite) return fComposite.get();
  const TGIFPalette palette = GetPalette();
  auto composite = std::make_unique<TBitmap>();
  composite->SetPixelFormat(TPixelFormat::pf24bit);
  composite->SetSize(Width(), Height());
  fComposite = std::move(composite);
  fCompositeCanvas = std::make_unique<TCanvas>(*fComposite);
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  fCompositePalette = palette;
  return fComposite.get();
}

// When there is no composite, builds one from the first frame, using that frame's palette only if
// the frame covers the whole screen.
TBitmap* TGIFImage::EnsureCompositeBitmap() const {
  if (Empty()) return nullptr;
  if (fComposite) return fComposite.get();
  TGIFSubImage& first = fImages[0];
  const bool covers = first.BoundsRect() == Rect(0, 0, Width(), Height());
  const TGIFPalette palette = covers ? FramePalette(first) : GetPalette();
  auto composite = std::make_unique<TBitmap>();
  composite->SetPixelFormat(TPixelFormat::pf24bit);
  composite->SetSize(Width(), Height());
  TCanvas canvas(*composite);
  DrawFrame(first, canvas, Rect(0, 0, Width(), Height()), false, false);
  fComposite = std::move(composite);
  fCompositeCanvas = std::make_unique<TCanvas>(*fComposite);
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  fCompositePalette = palette;
  return fComposite.get();
}

void TGIFImage::FreeCompositeBitmap() const {
  fCompositeCanvas.reset();
  fComposite.reset();
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  fCompositePalette.reset();
}

void TGIFImage::PaintComposite(TCanvas& canvas, const TRect& rect, const TBitmap& bitmap) const {
  const TRect whole = Rect(0, 0, bitmap.Width(), bitmap.Height());
  if (!(PaintOptions & TileFill)) {
    StretchCopy(canvas.Target(), rect, bitmap, whole);
    return;
  }
  // Tiles are drawn at the bitmap's own size from the rectangle's top left, stopping at its right
  // and bottom edges or the target's; for example, a rectangle 25 wide and a bitmap 10 wide gives
  // tiles at x = 0, 10 and 20.
  if (whole.Width() <= 0 || whole.Height() <= 0) return;
  const int32_t right = std::min(rect.right, canvas.Target().Width());
  const int32_t bottom = std::min(rect.bottom, canvas.Target().Height());
  for (int64_t y = rect.top; y < bottom; y += whole.Height())
    for (int64_t x = rect.left; x < right; x += whole.Width())
      StretchCopy(canvas.Target(),
                  Rect(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + whole.Width()),
                       static_cast<int32_t>(y + whole.Height())),
                  bitmap, whole);
}

void TGIFImage::DrawDrawnFirst(TCanvas& canvas, const TRect& rect) const {
  const int32_t w = fDrawnFirst.Width(), h = fDrawnFirst.Height();
  // Example: a 100x50 raster in a 200x50 image drawn into a rectangle 400 wide fills the left
  // MulDivRound(100, 400, 200) = 200 pixels.
  if (w == Width() && h == Height()) {
    fDrawnFirst.Draw(canvas, rect);
    return;
  }
  // A later frame made the screen larger: the raster is its top left part,
  // and the rest stays as white as the raster's own background.
  canvas.FillRect(rect, 0xFFFFFF);
  fDrawnFirst.Draw(canvas, Rect(rect.left, rect.top, rect.left + MulDivRound(w, rect.Width(), Width()),
                                rect.top + MulDivRound(h, rect.Height(), Height())));
}

void TGIFImage::Draw(TCanvas& canvas, const TRect& rect) const {
  // Blocks re-entry; the guard below clears the flag on every exit, including by exception.
  if (fDrawing || Empty()) return;
  fDrawing = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{fDrawing};

  // Still route: one frame as it is.
  const bool still = fImages.Count() == 1 || !(PaintOptions & PlayAnimation);
  // A FixedFrame that is negative or out of range falls back to frame 0.
  const size_t index = FixedFrame < 0 || static_cast<size_t>(FixedFrame) >= fImages.Count() ? 0 : FixedFrame;
  // A first frame drawn while it decoded stands for its frame, and for the
  // animation's first paint (which shows that frame).
  if (FirstFrameDrawn() && (!still || index == 0)) {
    DrawDrawnFirst(canvas, rect);
    return;
  }
  if (still) {
    DrawFrame(fImages[index], canvas, rect, PaintOptions & TileFill, PaintOptions & MaskTransparent);
    return;
  }
  // The composite that a running painter plays into is copied again, unless painting goes straight
  // onto the target.
  if (fComposite && !(PaintOptions & PaintOnTarget)) {
    PaintComposite(canvas, rect, *fComposite);
    return;
  }

  // Animation route.
  {
    TPainters& painters = *fPainters;
    std::lock_guard<std::recursive_mutex> lock(painters.lock);
    // A painter already playing on this canvas and rectangle is left alone.
    if (painters.active && &painters.active->PaintCanvas() == &canvas && painters.active->PaintRect() == rect) return;
    StopActivePainter();
    const bool onTarget = PaintOptions & PaintOnTarget;
    TCanvas* paintCanvas = &canvas;
    TRect paintRect = rect;
    if (!onTarget) {
      // The painter plays into the composite, which starts as what the
      // target holds in the rectangle.
      TBitmap* composite = NewCompositeBitmap();
      paintRect = Rect(0, 0, composite->Width(), composite->Height());
      StretchCopy(*composite, paintRect, canvas.Target(), rect);
      paintCanvas = fCompositeCanvas.get();
    }
    // CreatePainter puts the painter in the active slot; inline painters run to the end inside it
    // and return null.
    TGIFPainter* painter = CreatePainter(&painters.active, *paintCanvas, PaintOptions, paintRect);
    if (painter) {
      painter->Launch();
      if (!onTarget) {
        // Until the first paint; meanwhile this thread runs the painter's steps.
        RunStepsUntil([&] {
          const TGIFPainter* active = painters.active;
          return !active || active->Terminated() || active->FirstPaintDone() || active->Finished();
        });
        // Rebuilds the composite from the first frame if it was freed meanwhile.
        PaintComposite(canvas, rect, *EnsureCompositeBitmap());
      }
    } else if (!onTarget && fComposite) {
      // A painter without a thread has played to its end: show where it got.
      PaintComposite(canvas, rect, *fComposite);
    }
  }
  // Finished threads are joined after the lock is released.
  JoinFinishedPainters();
}

}  // namespace kelprix
