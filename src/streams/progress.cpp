/*
 * Helpers that carry a progress callback and an abort flag through long operations, and a stream
 * copy that reports progress. ReportProgress calls the callback only when the percentage differs
 * from Last, and answers whether work may go on; an exception from the callback is swallowed and
 * Last stays unchanged. FireProgress does the same but lets exceptions through. FailShortWrite and
 * ThrowIfStopped work as a pair: the first records a write failure in the abort flag, and the
 * second rethrows it, or throws EIEAborted for a plain cancel.
 */
#include <imaging/streams/progress.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace ie {

namespace {

// No percentage equals kNoLast, so the overloads that take no Last always fire.
constexpr int kNoLast = -99;
constexpr std::int64_t kCopyBlock = 0x2FFFF;
constexpr std::int64_t kProgressStep = 10485760;

// a * b / c rounded to the nearest integer, halves away from zero.
std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(
      std::llround(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c)));
}

}  // namespace

void SetupProgress(void* Sender, TIEAbortFlag* Aborting, TProgressRec& Rec, TIEProgressEvent Event) {
  Rec.OnProgress = std::move(Event);
  Rec.Sender = Sender;
  Rec.Aborting = Aborting;
}

void ResetProgress(TIEAbortFlag* Aborting, bool ClearFlag, TProgressRec& Rec) {
  if (ClearFlag && Aborting != nullptr) *Aborting = false;
  Rec.OnProgress = nullptr;
  Rec.Sender = nullptr;
  Rec.Aborting = Aborting;
}

void FailShortWrite(TIEAbortFlag& Aborting, TStream& Stream, const char* Operation, std::int64_t Done,
                    std::int64_t Count) {
  try {
    std::string reason = Stream.LastWriteError();
    std::string message = std::string(Operation) + ": the stream took " +
                          std::to_string(std::max<std::int64_t>(Done, 0)) + " of " + std::to_string(Count) +
                          " bytes; the output is incomplete";
    if (!reason.empty()) message += ": " + reason;
    Aborting.Fail(std::make_exception_ptr(EIEWriteError(message, std::move(reason))));
  } catch (...) {
    Aborting.Fail(std::current_exception());  // no memory for the message
  }
}

void ThrowIfStopped(const TIEAbortFlag* Aborting, const char* Operation) {
  if (Aborting == nullptr || !Aborting->load()) return;
  if (const std::exception_ptr failure = Aborting->Failure()) std::rethrow_exception(failure);
  throw EIEAborted(std::string(Operation) + ": cancelled; the output is incomplete");
}

bool ReportProgress(TProgressRec& Rec, int per, int& Last) {
  if (Rec.OnProgress && per != Last) {
    try {
      Rec.OnProgress(Rec.Sender, per);
    } catch (...) {
      return true;
    }
    Last = per;
  }
  return Rec.Aborting == nullptr || !Rec.Aborting->load();
}

bool ReportProgress(TProgressRec& Rec, int per) {
  int last = kNoLast;
  return ReportProgress(Rec, per, last);
}

void FireProgress(void* Sender, int per, int& Last, const TIEProgressEvent& Event) {
  if (Event && per != Last) {
    Event(Sender, per);
    Last = per;
  }
}

void FireProgress(void* Sender, int per, const TIEProgressEvent& Event) {
  int last = kNoLast;
  FireProgress(Sender, per, last, Event);
}

std::int64_t CopyStreamData(TStream& Dest, TStream& Source, void* Sender, const TIEProgressEvent& OnProgress,
                            std::int64_t Count) {
  // A Count of 0 means the whole source, copied from its start.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  if (!Source.IsTransformStream())
    Count = std::clamp<std::int64_t>(Count, 0, std::max<std::int64_t>(0, Source.Size() - Source.Position()));
  if (Count <= 0) return 0;
  const std::int64_t result = Count;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(Count, kCopyBlock)));
  // Progress is reported only for copies of at least 10485760 bytes. For example, with Count = 3 *
  // 10485760, steps is 3; after the first block Count / kProgressStep is 2, so per = round(1 * 100
  // / 3) = 33.
  const std::int64_t steps = OnProgress ? Count / kProgressStep : 0;
  int last = -1;
  while (Count > 0) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(buffer.size()), Count);
    Source.ReadBuffer(buffer.data(), n);
    Dest.WriteBuffer(buffer.data(), n);
    Count -= n;
    if (steps >= 1) {
      const int per = static_cast<int>(MulDiv(steps - Count / kProgressStep, 100, steps));
      FireProgress(Sender, per, last, OnProgress);
    }
  }
  return result;
}

}  // namespace ie
