// The progress-and-abort record that runs through every save, and its
// helper routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <imaging/streams/stream.h>

namespace ie {

/// Progress event: Sender and a percentage 0 to 100. Empty means none.
using TIEProgressEvent = std::function<void(void* Sender, int per)>;

/// A save or encode stopped through its abort flag (a cancel): what was
/// written is incomplete. Thrown by the public writers, so that a caller can
/// tell a cancel from a failure.
class EIEAborted : public EIEException {
 public:
  explicit EIEAborted(const std::string& message) : EIEException(message) {}
};

/// A stream took fewer bytes than a writer offered (a full disk, a file size
/// limit, a closed pipe): what was written is incomplete. The message names
/// the operation, the byte counts and the system's reason; SystemReason() is
/// that reason alone ("No space left on device"), empty when the stream gave
/// none (see TStream::LastWriteError).
class EIEWriteError : public EIEException {
 public:
  EIEWriteError(const std::string& message, std::string systemReason)
      : EIEException(message), fSystemReason(std::move(systemReason)) {}
  const std::string& SystemReason() const noexcept { return fSystemReason; }

 private:
  std::string fSystemReason;
};

/// The shared stop flag of a save, and why it was raised. Any writer may
/// set it; another thread may set it to stop a save, and writers notice at
/// their next poll. It reads and writes like std::atomic<bool>.
///
/// A writer that stops for a failure (a short write, an empty image, no
/// storage for a work copy) raises it with Fail, which keeps the first
/// failure; a flag raised with store(true) alone is a cancel. The public
/// writers turn a raised flag into an exception when they return: the
/// failure kept here, or EIEAborted for a cancel. store(false) clears the
/// failure too.
class TIEAbortFlag {
 public:
  TIEAbortFlag(bool Value = false) noexcept : fValue(Value) {}  // NOLINT: reads like std::atomic<bool>
  TIEAbortFlag(const TIEAbortFlag&) = delete;
  TIEAbortFlag& operator=(const TIEAbortFlag&) = delete;

  bool load(std::memory_order Order = std::memory_order_seq_cst) const noexcept { return fValue.load(Order); }
  void store(bool Value, std::memory_order Order = std::memory_order_seq_cst) noexcept {
    if (!Value) ClearFailure();
    fValue.store(Value, Order);
  }
  bool exchange(bool Value) noexcept {
    if (!Value) ClearFailure();
    return fValue.exchange(Value);
  }
  TIEAbortFlag& operator=(bool Value) noexcept {
    store(Value);
    return *this;
  }
  operator bool() const noexcept { return load(); }  // NOLINT: reads like std::atomic<bool>

  /// Raises the flag for a failure; the first failure is kept.
  void Fail(std::exception_ptr Error) noexcept {
    {
      const std::lock_guard lock(fMutex);
      if (!fFailure) fFailure = std::move(Error);
    }
    fValue.store(true);
  }
  /// The failure kept, or null (the flag is down, or was raised as a cancel).
  std::exception_ptr Failure() const noexcept {
    const std::lock_guard lock(fMutex);
    return fFailure;
  }

 private:
  void ClearFailure() noexcept {
    const std::lock_guard lock(fMutex);
    fFailure = nullptr;
  }

  std::atomic<bool> fValue;
  mutable std::mutex fMutex;
  std::exception_ptr fFailure;
};

/// Raises Aborting for a write of Count bytes of which the stream took only
/// Done: an EIEWriteError naming Operation and the stream's LastWriteError.
void FailShortWrite(TIEAbortFlag& Aborting, TStream& Stream, const char* Operation, std::int64_t Done,
                    std::int64_t Count);

/// The end of a public writer: nothing when Aborting is down (or null);
/// otherwise rethrows the failure it keeps, or throws EIEAborted
/// ("<Operation>: cancelled; the output is incomplete") for a cancel.
void ThrowIfStopped(const TIEAbortFlag* Aborting, const char* Operation);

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
