/*
 * Lets worker threads run a function on the main thread and wait for it, and runs TThread workers
 * whose owner can wait for them without deadlocking. Synchronize queues a request, sets SyncEvent
 * and calls the installed wake hook, then blocks until the main thread's CheckSynchronize has run
 * it; an exception from the function is rethrown in the caller. On the main thread Synchronize
 * simply calls the function. A TThread's new thread runs Execute, keeps any exception in
 * fFatalException and then sets fEnd. WaitFor on the main thread drains the queue while it waits
 * for fEnd, so a worker blocked in Synchronize can still finish.
 */
#include <imaging/platform/thread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ie {

namespace {

// Captured during static initialisation, which runs on the main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

// The request lives on the stack of the thread calling Synchronize, and the queue holds only its
// pointer, so that thread must stay until Done turns true.
struct TSyncRequest {
  std::function<void()> Method;
  std::exception_ptr Error;
  bool Done = false;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable DoneChanged;
  std::deque<TSyncRequest*> Pending;
  std::function<void()> Wake;
};

TSyncQueue& Queue() {
  static TSyncQueue queue;
  return queue;
}

}  // namespace

bool IsMainThread() noexcept { return std::this_thread::get_id() == gMainThreadId; }

TEvent& SyncEvent() noexcept {
  static TEvent event;
  return event;
}

void SetWakeMainThread(std::function<void()> Wake) {
  TSyncQueue& q = Queue();
  const std::lock_guard<std::mutex> guard(q.Lock);
  q.Wake = std::move(Wake);
}

void Synchronize(std::function<void()> Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  TSyncQueue& q = Queue();
  TSyncRequest request{std::move(Method), nullptr, false};
  std::function<void()> wake;
  {
    const std::lock_guard<std::mutex> guard(q.Lock);
    q.Pending.push_back(&request);
    wake = q.Wake;
  }
  SyncEvent().SetEvent();
  if (wake) wake();
  {
    std::unique_lock<std::mutex> lock(q.Lock);
    // Done is set under q.Lock, so this wait cannot miss CheckSynchronize's notify.
    q.DoneChanged.wait(lock, [&] { return request.Done; });
  }
  if (request.Error) std::rethrow_exception(request.Error);
}

bool CheckSynchronize() {
  if (!IsMainThread()) return false;
  TSyncQueue& q = Queue();
  std::deque<TSyncRequest*> batch;
  {
    const std::lock_guard<std::mutex> guard(q.Lock);
    // The queue is swapped out so that no lock is held while the functions run; requests added
    // meanwhile wait for the next call.
    batch.swap(q.Pending);
  }
  for (TSyncRequest* request : batch) {
    try {
      request->Method();
    } catch (...) {
      request->Error = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> guard(q.Lock);
      request->Done = true;
    }
    q.DoneChanged.notify_all();
  }
  return !batch.empty();
}

TThread::~TThread() { StopAndWait(); }

void TThread::Start() {
  if (fThread.joinable()) throw std::logic_error("TThread: thread already started");
  fEnd.ResetEvent();
  try {
    fThread = std::thread([this] { Run(); });
  } catch (...) {
    fEnd.SetEvent();
    throw;
  }
}

void TThread::Run() noexcept {
  fRunningId.store(std::this_thread::get_id());
  try {
    Execute();
  } catch (...) {
    fFatalException = std::current_exception();
  }
  fEnd.SetEvent();
}

void TThread::WaitFor() {
  if (fRunningId.load() == std::this_thread::get_id()) {
    throw std::logic_error("TThread: a thread cannot wait for itself");
  }
  if (!IsMainThread()) {
    fEnd.WaitFor(kInfinite);
    return;
  }
  // The thread may be blocked in Synchronize until this thread runs the queue.
  TEvent* const events[] = {&fEnd, &SyncEvent()};
  for (;;) {
    CheckSynchronize();
    std::size_t index = 0;
    if (WaitForMultipleEvents(events, false, kInfinite, &index) == TWaitResult::wrSignaled && index == 0) {
      break;
    }
  }
  CheckSynchronize();
}

void TThread::StopAndWait() {
  if (!fThread.joinable()) return;
  Terminate();
  WaitFor();
  fThread.join();
}

}  // namespace ie
