#include <imaging/platform/event.h>

#include <condition_variable>
#include <mutex>

namespace ie {

namespace {

// One lock and one condition for all events: a wait over several events then
// sees their states at one instant, which is what wait-all needs, and the
// number of events and waiters in this program is small.
std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

std::condition_variable& EventChanged() {
  static std::condition_variable changed;
  return changed;
}

// Waits on the condition until Ready holds or the timeout passes; returns Ready's last value.
template <typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds Timeout, Pred Ready) {
  // Anything beyond a year is as good as forever, and would overflow the clock's arithmetic.
  if (Timeout >= std::chrono::hours(24 * 365)) {
    EventChanged().wait(lock, Ready);
    return true;
  }
  if (Timeout.count() < 0) Timeout = std::chrono::milliseconds(0);
  return EventChanged().wait_for(lock, Timeout, Ready);
}

}  // namespace

void TEvent::SetEvent() noexcept {
  {
    const std::lock_guard<std::mutex> guard(EventLock());
    fSignaled = true;
  }
  EventChanged().notify_all();
}

void TEvent::ResetEvent() noexcept {
  const std::lock_guard<std::mutex> guard(EventLock());
  fSignaled = false;
}

bool TEvent::IsSet() const noexcept {
  const std::lock_guard<std::mutex> guard(EventLock());
  return fSignaled;
}

TWaitResult TEvent::WaitFor(std::chrono::milliseconds Timeout) noexcept {
  TEvent* const self[] = {this};
  return WaitForMultipleEvents(self, true, Timeout);
}

TWaitResult WaitForMultipleEvents(std::span<TEvent* const> Events, bool WaitAll,
                                  std::chrono::milliseconds Timeout, std::size_t* SignaledIndex) noexcept {
  if (Events.empty() || Events.size() > kMaxWaitObjects) return TWaitResult::wrError;
  for (const TEvent* e : Events) {
    if (e == nullptr) return TWaitResult::wrError;
  }

  std::unique_lock<std::mutex> lock(EventLock());
  std::size_t first = 0;
  const auto ready = [&] {
    if (WaitAll) {
      for (const TEvent* e : Events) {
        if (!e->fSignaled) return false;
      }
      return true;
    }
    for (first = 0; first < Events.size(); ++first) {
      if (Events[first]->fSignaled) return true;
    }
    return false;
  };
  if (!WaitUntil(lock, Timeout, ready)) return TWaitResult::wrTimeout;

  if (WaitAll) {
    for (TEvent* e : Events) {
      if (!e->fManualReset) e->fSignaled = false;
    }
  } else {
    if (!Events[first]->fManualReset) Events[first]->fSignaled = false;
    if (SignaledIndex != nullptr) *SignaledIndex = first;
  }
  return TWaitResult::wrSignaled;
}

}  // namespace ie
