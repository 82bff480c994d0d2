// The progress-and-abort record that runs through every save, and its
// helper routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <imaging/streams/stream.h>

namespace ie {

/// Progress event: Sender and a percentage 0 to 100. Empty means none.
using TIEProgressEvent = std::function<void(void* Sender, int per)>;

/// The shared stop flag of a save. Any writer may set it; another thread may
/// set it to stop a save, and writers notice at their next poll.
using TIEAbortFlag = std::atomic<bool>;

/// Passed by reference through every writer of one save.
struct TProgressRec {
  TIEProgressEvent OnProgress;       ///< event to fire, or empty
  void* Sender = nullptr;            ///< passed to the event
  std::int32_t val = 0;              ///< units done in the current pass
  std::int32_t tot = 0;              ///< total units (unused by the writers)
  double per1 = 0;                   ///< percentage per unit of val
  double per2 = 0;                   ///< second scale (unused by the writers)
  TIEAbortFlag* Aborting = nullptr;  ///< shared stop flag, may be null
};

/// OnProgress := Event, Sender := Sender, Aborting := Aborting; the other
/// fields stay.
void SetupProgress(void* Sender, TIEAbortFlag* Aborting, TProgressRec& Rec, TIEProgressEvent Event);

/// Clears *Aborting when ClearFlag (and Aborting is not null); then removes
/// the event and the sender and sets Aborting.
void ResetProgress(TIEAbortFlag* Aborting, bool ClearFlag, TProgressRec& Rec);

/// Fires OnProgress when it is set and per differs from Last (then
/// Last := per). An exception from the handler is swallowed and the result
/// is true at once. Otherwise returns false when the Aborting flag is set.
bool ReportProgress(TProgressRec& Rec, int per, int& Last);
/// As above, firing on every call.
bool ReportProgress(TProgressRec& Rec, int per);

/// Fires Event when it is set and per differs from Last (then Last := per).
/// No abort test; a handler's exception passes through.
void FireProgress(void* Sender, int per, int& Last, const TIEProgressEvent& Event);
/// As above, firing on every call.
void FireProgress(void* Sender, int per, const TIEProgressEvent& Event);

/// Copies Count bytes from Source's position to Dest in blocks of at most
/// 196,607 bytes; Count 0 copies the whole Source from its beginning. Count
/// is clamped to what Source holds after its position (not for transform
/// streams). With an event, copies of 10 MiB or more report the percentage
/// once per 10 MiB step. Returns the count copied. Throws EIEException
/// ("Stream read error" / "Stream write error") on a short transfer; the
/// Aborting flag is not touched.
std::int64_t CopyStreamData(TStream& Dest, TStream& Source, void* Sender, const TIEProgressEvent& OnProgress,
                            std::int64_t Count);

}  // namespace ie
