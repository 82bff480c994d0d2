// Where a job's time goes: steady-clock stamps at the end of each phase of
// the test page job, taken on the job's own thread.
#pragma once

#include <array>
#include <chrono>

namespace ie::harness {

/// The phases of the test page job, in the order it runs them.
enum class TJobPhase : int {
  Render,       ///< from the job's start: the list, the page bitmap and its text
  Append,       ///< the page copied into the list's store, the parameters set
  CopyOut,      ///< the save: file created, the page copied back out of the store
  EncodeWrite,  ///< the page encoded and written, the file closed
  Free,         ///< the page and the list freed (the store's temporary file closed)
};
inline constexpr int kJobPhaseCount = 5;
/// The names the JSON report gives the phases, in TJobPhase order.
inline constexpr std::array<const char*, kJobPhaseCount> kJobPhaseNames = {"render", "append", "copy_out",
                                                                           "encode_write", "free"};

/// The stamps of one job. A phase the job did not reach (it failed before)
/// keeps an empty stamp.
struct TJobPhaseStamps {
  using TClock = std::chrono::steady_clock;
  TClock::time_point Start;
  std::array<TClock::time_point, kJobPhaseCount> End{};

  /// Each phase's milliseconds: from the latest stamp reached before it (or
  /// Start) to its own; 0 for a phase not reached.
  std::array<double, kJobPhaseCount> Milliseconds() const;
};

/// Makes Stamps the calling thread's record for as long as it lives: the job
/// run meanwhile on this thread stamps into it. Sets Stamps.Start.
class TJobPhaseRecording {
 public:
  explicit TJobPhaseRecording(TJobPhaseStamps& Stamps) noexcept;
  TJobPhaseRecording(const TJobPhaseRecording&) = delete;
  TJobPhaseRecording& operator=(const TJobPhaseRecording&) = delete;
  ~TJobPhaseRecording();

 private:
  TJobPhaseStamps* fPrevious;
};

/// True while the calling thread records a job's phases.
bool JobPhasesRecorded() noexcept;

/// Stamps the end of Phase now, when the calling thread records; else does
/// nothing. Costs one clock read.
void StampJobPhase(TJobPhase Phase) noexcept;

}  // namespace ie::harness
