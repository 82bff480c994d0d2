// The thread class and the main thread's queue of synchronised calls.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include <imaging/platform/event.h>

namespace ie {

/// True on the program's main thread (the thread that ran the program's
/// static initialisation, which is the thread that runs main).
bool IsMainThread() noexcept;

/// Runs Method on the main thread and returns when it has run there.
///
/// On the main thread Method runs at once. On any other thread the call is
/// queued and the caller blocks until the main thread runs its queue (through
/// CheckSynchronize, which the main thread calls while it processes messages
/// and while TThread::WaitFor waits on it). An exception that Method raises
/// is raised again in the caller.
void Synchronize(std::function<void()> Method);

/// Runs every call queued by Synchronize, in queue order, on the calling
/// thread, which must be the main thread (elsewhere it does nothing and
/// returns false). Returns true when it ran at least one call.
bool CheckSynchronize();

/// Installs a routine that Synchronize calls (on the queueing thread) after
/// it queued a call, so that a main thread blocked in an event loop wakes up
/// and runs CheckSynchronize. Pass nullptr to remove it. Thread-safe.
void SetWakeMainThread(std::function<void()> Wake);

/// An event set whenever Synchronize queues a call; main-thread waits include
/// it so they can run the queue.
TEvent& SyncEvent() noexcept;

/// A thread of the program: Execute runs on a thread of its own.
///
/// The thread starts when the most-derived constructor calls Start (as its
/// last statement, so Execute never sees a half-built object). Terminate only
/// sets a flag that Execute polls. The run's end sets Handle, a manual-reset
/// event. An exception that escapes Execute ends the run quietly and is kept
/// in FatalException. A thread never frees itself: its owner destroys it, and
/// destruction terminates, waits for the run to end and joins. A class that
/// derives from TThread must call StopAndWait first in its destructor, before
/// its own members go.
class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  /// Asks Execute to end; returns at once. Callable from any thread.
  void Terminate() noexcept { fTerminated.store(true); }
  bool Terminated() const noexcept { return fTerminated.load(); }

  /// Set when the run has ended (or when Start was never called). Wait on it
  /// with a timeout for a bounded wait; it is never reset.
  TEvent& Handle() noexcept { return fEnd; }
  /// True once the run has ended.
  bool Finished() const noexcept { return fEnd.IsSet(); }

  /// Waits until the run has ended. On the main thread, runs the queued
  /// synchronised calls meanwhile, so a thread blocked in Synchronize can
  /// finish. Throws std::logic_error when called on the thread itself.
  void WaitFor();

  /// The exception that escaped Execute, if any. Read it after the run ended.
  std::exception_ptr FatalException() const noexcept { return fFatalException; }

 protected:
  TThread() = default;
  /// Starts the thread. Called once, by the most-derived constructor.
  void Start();
  /// Terminate, WaitFor and join; idempotent.
  void StopAndWait();
  virtual void Execute() = 0;

 private:
  void Run() noexcept;

  std::thread fThread;
  // The run's own id, set by the run itself: fThread is still being assigned when the run begins.
  std::atomic<std::thread::id> fRunningId{};
  std::atomic<bool> fTerminated{false};
  TEvent fEnd{true, true};  // set while no run is in progress
  std::exception_ptr fFatalException;
};

}  // namespace ie
