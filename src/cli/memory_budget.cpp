#include "cli/memory_budget.h"

#include <algorithm>
#include <utility>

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

}  // namespace kelprix::cli
