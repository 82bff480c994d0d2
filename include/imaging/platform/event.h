// Events and waits: auto- and manual-reset events, and one wait over a list
// of events that succeeds when any, or only when all, are signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

namespace ie {

/// How a wait ended.
enum class TWaitResult {
  wrSignaled,   ///< the wait condition was met
  wrTimeout,    ///< the timeout passed first
  wrAbandoned,  ///< kept for callers that tell outcomes apart; no event here is ever abandoned
  wrError,      ///< bad arguments (no events, more than kMaxWaitObjects, a null entry)
};

/// The most events one wait accepts.
inline constexpr std::size_t kMaxWaitObjects = 64;

/// A wait without a time limit.
inline constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

/// A binary signal that threads set and wait for.
///
/// An auto-reset event is reset by the wait that it satisfies; a manual-reset
/// event stays set until ResetEvent. All members are safe to call from any
/// thread. The event must outlive every wait that uses it.
class TEvent {
 public:
  explicit TEvent(bool ManualReset = false, bool InitialState = false) noexcept
      : fManualReset(ManualReset), fSignaled(InitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  ~TEvent() = default;

  void SetEvent() noexcept;
  void ResetEvent() noexcept;
  /// Waits until the event is set (consuming the signal of an auto-reset
  /// event) or Timeout passes.
  TWaitResult WaitFor(std::chrono::milliseconds Timeout = kInfinite) noexcept;
  /// True while set; does not consume the signal.
  bool IsSet() const noexcept;

 private:
  friend TWaitResult WaitForMultipleEvents(std::span<TEvent* const>, bool, std::chrono::milliseconds,
                                           std::size_t*) noexcept;
  const bool fManualReset;
  bool fSignaled;  // guarded by the process-wide event lock
};

/// Waits on up to kMaxWaitObjects events at once.
///
/// With WaitAll the wait succeeds only at a moment when every event is set,
/// and then consumes the signals of all auto-reset events together; until then
/// no signal is consumed, so a timed-out wait leaves every event as it was.
/// Without WaitAll the first set event (lowest index) satisfies the wait, only
/// its signal is consumed, and its index goes to *SignaledIndex when given.
/// The same event may not appear twice. Returns wrError for an empty list,
/// more than kMaxWaitObjects events or a null entry.
TWaitResult WaitForMultipleEvents(std::span<TEvent* const> Events, bool WaitAll,
                                  std::chrono::milliseconds Timeout,
                                  std::size_t* SignaledIndex = nullptr) noexcept;

}  // namespace ie
