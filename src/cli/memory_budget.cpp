#include "cli/memory_budget.h"

#include <algorithm>
#include <utility>

#include "imaging/target_rect.h"

#if defined(__unix__)
#include <unistd.h>
#endif

namespace kelprix::cli {

uint64_t TBudgetQueue::Ask(uint64_t bytes) {
  const uint64_t ticket = fNext++;
  fAsked[ticket] = bytes;
  fWaiting.push_back(ticket);
  GrantInOrder();
  return ticket;
}

bool TBudgetQueue::Granted(uint64_t ticket) const { return fGranted.count(ticket) != 0; }

void TBudgetQueue::Shrink(uint64_t ticket, uint64_t bytes) {
  const auto it = fGranted.find(ticket);
  if (it == fGranted.end() || bytes >= it->second) return;
  fInUse -= it->second - bytes;
  it->second = bytes;
  GrantInOrder();
}

void TBudgetQueue::Release(uint64_t ticket) {
  if (const auto it = fGranted.find(ticket); it != fGranted.end()) {
    fInUse -= it->second;
    fGranted.erase(it);
  } else if (const auto waiting = std::find(fWaiting.begin(), fWaiting.end(), ticket); waiting != fWaiting.end()) {
    fWaiting.erase(waiting);
    fAsked.erase(ticket);
  }
  GrantInOrder();
}

void TBudgetQueue::GrantInOrder() {
  while (!fWaiting.empty()) {
    const uint64_t ticket = fWaiting.front();
    const uint64_t bytes = fAsked[ticket];
    // Larger than the whole budget: alone, once everything else is back.
    const bool fits = bytes > fLimit ? fGranted.empty() : fInUse + bytes <= fLimit;
    if (!fits) return;
    fWaiting.pop_front();
    fAsked.erase(ticket);
    fGranted[ticket] = bytes;
    fInUse += bytes;
  }
}

TMemoryBudget::TGrant::TGrant(TGrant&& other) noexcept
    : fBudget(std::exchange(other.fBudget, nullptr)), fTicket(other.fTicket) {}

TMemoryBudget::TGrant& TMemoryBudget::TGrant::operator=(TGrant&& other) noexcept {
  if (this != &other) {
    Release();
    fBudget = std::exchange(other.fBudget, nullptr);
    fTicket = other.fTicket;
  }
  return *this;
}

void TMemoryBudget::TGrant::Shrink(uint64_t bytes) {
  if (!fBudget) return;
  {
    std::lock_guard<std::mutex> lock(fBudget->fLock);
    fBudget->fQueue.Shrink(fTicket, bytes);
  }
  fBudget->fChanged.notify_all();
}

void TMemoryBudget::TGrant::Release() {
  TMemoryBudget* budget = std::exchange(fBudget, nullptr);
  if (!budget) return;
  {
    std::lock_guard<std::mutex> lock(budget->fLock);
    budget->fQueue.Release(fTicket);
  }
  budget->fChanged.notify_all();
}

TMemoryBudget::TGrant TMemoryBudget::Acquire(uint64_t bytes) {
  TGrant grant;
  std::unique_lock<std::mutex> lock(fLock);
  const uint64_t ticket = fQueue.Ask(bytes);
  fChanged.wait(lock, [&] { return fQueue.Granted(ticket); });
  grant.fBudget = this;
  grant.fTicket = ticket;
  return grant;
}

uint64_t DefaultMemoryBudget() {
  uint64_t physical = 0;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
  if (physical == 0) physical = uint64_t{4} << 30;  // unknown: as if 4 GB
  return physical / 2;
}

uint64_t WholeRasterNeed(uint64_t pixels) { return pixels * 9 / 2 + (uint64_t{8} << 20); }

uint64_t TMemoryBudget::InUse() {
  std::lock_guard<std::mutex> lock(fLock);
  return fQueue.InUse();
}

uint64_t TPictureNeed::Whole(uint64_t width, uint64_t height) const {
  // The general guess holds a reader's usual store; one that tells more
  // needs the raster and that.
  const uint64_t pixels = width * height;
  const uint64_t load = std::max(WholeRasterNeed(pixels), pixels * 3 + fReader + (uint64_t{8} << 20));
  // The operations, each on the raster the one before left: a turn makes a
  // 32-bit raster beside it; a resize takes a 24-bit copy of a raster that
  // is not 24-bit, and makes an intermediate raster (the new width, the old
  // height) and the new one, both 24-bit.
  uint64_t peak = 0, w = width, h = height, bytes = 3;
  for (const TOperation& op : fOperations) {
    const uint64_t held = w * h * bytes;
    if (op.kind == TOperation::TKind::okResize) {
      const TRect r = ComputeTargetRect(static_cast<int32_t>(w), static_cast<int32_t>(h), op.mode, op.value);
      // A side that rounds to nothing keeps one pixel; a side beyond any
      // raster fails the resize before its memory is taken.
      const auto side = [](int64_t n) { return std::clamp<uint64_t>(n > 0 ? n : 1, 1, kMaxRasterSide); };
      const uint64_t tw = side(int64_t{r.right} - r.left), th = side(int64_t{r.bottom} - r.top);
      peak = std::max(peak, held + (bytes == 3 ? 0 : w * h * 3) + tw * h * 3 + tw * th * 3);
      w = tw, h = th, bytes = 3;
    } else {
      peak = std::max(peak, held + w * h * 4);
      std::swap(w, h);
      bytes = 4;
    }
  }
  // Measured peaks of turns and resizes of 24 megapixels are up to 9 MB
  // above their rasters.
  return std::max(load, peak > 0 ? peak + (uint64_t{16} << 20) : 0);
}

}  // namespace kelprix::cli
