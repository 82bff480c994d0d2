/*
 * A thread-local pointer names the stamps of the job running on this thread; a recording scope
 * installs it and restores the one before, and each stamp writes through it.
 */
#include "harness/job_phases.h"

namespace ie::harness {

namespace {

thread_local TJobPhaseStamps* tStamps = nullptr;

}  // namespace

std::array<double, kJobPhaseCount> TJobPhaseStamps::Milliseconds() const {
  std::array<double, kJobPhaseCount> ms{};
  TClock::time_point last = Start;
  for (int i = 0; i < kJobPhaseCount; ++i) {
    const auto end = End[static_cast<std::size_t>(i)];
    // An unreached phase is skipped, so the next reached one runs from the last stamp before it:
    // Render at 3 ms, Append unreached, CopyOut at 10 ms gives CopyOut 7 ms.
    if (end == TClock::time_point{}) continue;
    ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(end - last).count();
    last = end;
  }
  return ms;
}

TJobPhaseRecording::TJobPhaseRecording(TJobPhaseStamps& Stamps) noexcept : fPrevious(tStamps) {
  Stamps = {};
  Stamps.Start = TJobPhaseStamps::TClock::now();
  tStamps = &Stamps;
}

// Restoring the saved pointer lets recordings nest.
TJobPhaseRecording::~TJobPhaseRecording() { tStamps = fPrevious; }

bool JobPhasesRecorded() noexcept { return tStamps != nullptr; }

void StampJobPhase(TJobPhase Phase) noexcept {
  if (tStamps != nullptr) tStamps->End[static_cast<std::size_t>(Phase)] = TJobPhaseStamps::TClock::now();
}

}  // namespace ie::harness
