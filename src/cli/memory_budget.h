// The memory a batch's workers share: each picture asks for what its squeeze
// will need once its reader knows the picture's size, and waits until that
// fits beside what the others hold.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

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

}  // namespace kelprix::cli
