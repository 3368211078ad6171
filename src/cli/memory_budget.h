// The memory a batch's workers share: each picture asks for what its squeeze
// will need once its reader knows the picture's size, and waits until that
// fits beside what the others hold.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cli/options.h"
#include "platform/limits.h"

namespace kelprix::cli {

// The bookkeeping of a budget, without threads: requests are granted in the
// order they were made, each as soon as it fits beside everything granted.
// A request larger than the whole budget is granted when nothing else is
// held, and holds the budget alone until it is released.
class TBudgetQueue {
 public:
  explicit TBudgetQueue(uint64_t limit) : fLimit(limit) {}
  // A new request of `bytes` bytes; its ticket. It may be granted at once.
  uint64_t Ask(uint64_t bytes);
  bool Granted(uint64_t ticket) const;
  // A granted request that needs only `bytes` bytes from now on (never more
  // than it holds).
  void Shrink(uint64_t ticket, uint64_t bytes);
  // Ends a request, granted or waiting.
  void Release(uint64_t ticket);
  uint64_t InUse() const { return fInUse; }
  uint64_t Limit() const { return fLimit; }

 private:
  void GrantInOrder();

  const uint64_t fLimit;
  uint64_t fInUse = 0;
  uint64_t fNext = 1;
  std::deque<uint64_t> fWaiting;
  std::unordered_map<uint64_t, uint64_t> fGranted, fAsked;
};

// A budget shared by threads: Acquire waits until its request is granted.
class TMemoryBudget {
 public:
  explicit TMemoryBudget(uint64_t limit) : fQueue(limit) {}

  // Memory held until it goes out of scope (or until Release).
  class TGrant {
   public:
    TGrant() = default;
    TGrant(TGrant&& other) noexcept;
    TGrant& operator=(TGrant&& other) noexcept;
    ~TGrant() { Release(); }
    void Shrink(uint64_t bytes);
    void Release();
    bool Held() const { return fBudget != nullptr; }

   private:
    friend class TMemoryBudget;
    TMemoryBudget* fBudget = nullptr;
    uint64_t fTicket = 0;
  };

  TGrant Acquire(uint64_t bytes);
  uint64_t Limit() const { return fQueue.Limit(); }
  // The bytes granted now.
  uint64_t InUse();

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  TBudgetQueue fQueue;
};

// The budget when none is given: half of the physical memory.
uint64_t DefaultMemoryBudget();

// What a squeeze of a picture of `pixels` pixels is taken to need while it
// holds its whole raster: the 24-bit working raster and the reader's own
// store beside it (measured peaks are 1.1 to 1.5 times the raster), and a
// few megabytes of buffers.
uint64_t WholeRasterNeed(uint64_t pixels);

// What one worker's squeeze of one picture is taken to need, from what the
// work tells as it goes (see TMemoryWatch): the larger of the load with the
// whole raster (WholeRasterNeed, or the 24-bit raster, what the reader said
// it holds beside the rows and the buffers, when that is more) and each of
// the worker's turns and resizes after it (the raster it works on, the one
// it makes, and a resize's intermediate raster). Once the rows stream, the
// band and its buffers and what the reader holds.
class TPictureNeed {
 public:
  explicit TPictureNeed(std::vector<TOperation> operations = {}) : fOperations(std::move(operations)) {}
  void ReaderHolds(uint64_t bytes) { fReader += bytes; }
  // The need of a picture whose first raster is width x height.
  uint64_t Whole(uint64_t width, uint64_t height) const;
  // The need once its rows stream and the work needs `bytes` for them.
  uint64_t Streamed(uint64_t bytes) const { return bytes + fReader; }

 private:
  std::vector<TOperation> fOperations;
  uint64_t fReader = 0;
};

// A worker's share of the budget: taken at its picture's first raster (the
// whole need), and shrunk to the streamed need when its rows stream; the
// rest goes back when the worker is done with the picture. What a reader
// holds counts in the whole need when it is told before the first raster
// (a grant never grows), and in the streamed need always.
class TBudgetWatch : public TMemoryWatch {
 public:
  TBudgetWatch(TMemoryBudget& budget, std::vector<TOperation> operations = {})
      : fBudget(budget), fNeed(std::move(operations)) {}
  void RasterChecked(uint64_t width, uint64_t height) override {
    if (!fGrant.Held()) fGrant = fBudget.Acquire(fNeed.Whole(width, height));
  }
  void ReaderHolds(uint64_t bytes) override { fNeed.ReaderHolds(bytes); }
  void NeedsOnly(uint64_t bytes) override { fGrant.Shrink(fNeed.Streamed(bytes)); }

 private:
  TMemoryBudget& fBudget;
  TPictureNeed fNeed;
  TMemoryBudget::TGrant fGrant;
};

}  // namespace kelprix::cli
