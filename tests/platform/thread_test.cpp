/*
 * Tests TThread through TRoutineThread, which runs a lambda as Execute, starts in its constructor
 * and stops and joins in its destructor. Also tests Synchronize, which runs a call on the main
 * thread. From another thread the call is queued and a wake callback is fired. The queue is
 * drained by CheckSynchronize on the main thread, or while the main thread waits for or destroys
 * the thread. The tests expect errors from the call to be rethrown in the caller. A Stopwatch test
 * is included.
 */
#include <imaging/platform/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <imaging/platform/stopwatch.h>

namespace ie {

using namespace std::chrono_literals;

namespace {

// A thread whose Execute is a given routine.
class TRoutineThread final : public TThread {
 public:
  // Start runs last, after fRoutine is set, so the new thread never calls an empty routine.
  explicit TRoutineThread(std::function<void(TRoutineThread&)> Routine) : fRoutine(std::move(Routine)) {
    Start();
  }
  // The tests rely on this to stop polling routines and join before the locals their lambdas
  // capture go away.
  ~TRoutineThread() override { StopAndWait(); }
  using TThread::Terminated;

 protected:
  void Execute() override { fRoutine(*this); }

 private:
  std::function<void(TRoutineThread&)> fRoutine;
};

}  // namespace

TEST(Thread, HandleIsSetWhenTheRunEndsAndAnEscapingErrorIsKept) {
  TEvent go;
  TRoutineThread thread([&](TRoutineThread&) {
    go.WaitFor();
    throw std::runtime_error("escaped");
  });
  // The handle stays unsignaled while the routine blocks on go. It is signaled once the run ends,
  // even by a throw, and the escaping exception is kept.
  EXPECT_EQ(thread.Handle().WaitFor(20ms), TWaitResult::wrTimeout);
  EXPECT_FALSE(thread.Finished());
  go.SetEvent();
  EXPECT_EQ(thread.Handle().WaitFor(10s), TWaitResult::wrSignaled);
  EXPECT_TRUE(thread.Finished());
  ASSERT_TRUE(thread.FatalException());
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "escaped");
  }
}

TEST(Thread, DestructionTerminatesAPollingRunAndJoins) {
  std::atomic<int> loops{0};
  std::atomic<bool> ended{false};
  {
    // The loop ends only when Terminated is set, so ended being true after the scope shows the
    // destructor asked for termination and joined.
    TRoutineThread thread([&](TRoutineThread& self) {
      while (!self.Terminated()) {
        ++loops;
        std::this_thread::sleep_for(1ms);
      }
      ended = true;
    });
    while (loops.load() == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended.load());
}

TEST(Synchronize, RunsOnTheMainThreadWhileItWaitsForTheThread) {
  // The test body must run on the main thread, because the routine's Synchronize call is to run
  // there.
  ASSERT_TRUE(IsMainThread());
  bool ranOnMain = false;
  bool callerOnMain = true;
  TRoutineThread thread([&](TRoutineThread&) {
    callerOnMain = IsMainThread();
    Synchronize([&] { ranOnMain = IsMainThread(); });
  });
  // This wait on the main thread is where the queued call runs. Without that the routine would
  // block and the wait would never return.
  thread.WaitFor();
  EXPECT_FALSE(callerOnMain);
  EXPECT_TRUE(ranOnMain);
}

TEST(Synchronize, RaisesTheMethodsErrorInTheCaller) {
  std::string seen;
  TRoutineThread thread([&](TRoutineThread&) {
    try {
      // The exception is thrown on the main thread and caught here, on the worker.
      Synchronize([] { throw std::runtime_error("in main"); });
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
  });
  thread.WaitFor();
  EXPECT_EQ(seen, "in main");
}

TEST(Synchronize, DestroyingAThreadBlockedInACallDoesNotDeadlock) {
  std::atomic<bool> queued{false};
  int calls = 0;
  auto thread = std::make_unique<TRoutineThread>([&](TRoutineThread&) {
    queued = true;
    Synchronize([&] { ++calls; });
  });
  while (!queued.load()) std::this_thread::sleep_for(1ms);
  // The routine is blocked in Synchronize when the thread is destroyed. calls being 1 shows that
  // the destruction ran the queued call instead of dropping it or deadlocking.
  thread.reset();
  EXPECT_EQ(calls, 1);
}

TEST(Synchronize, QueuedCallsRunOnlyInCheckSynchronizeOnTheMainThread) {
  std::atomic<int> wakes{0};
  // Counts wake requests; the main thread waits for the first one, which shows the call is queued,
  // then clears the callback.
  SetWakeMainThread([&] { ++wakes; });
  std::atomic<bool> ran{false};
  TRoutineThread thread([&](TRoutineThread&) { Synchronize([&] { ran = true; }); });
  while (wakes.load() == 0) std::this_thread::sleep_for(1ms);
  SetWakeMainThread(nullptr);

  // The pause gives any background runner a chance to run the queue; ran must still be false after
  // it.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran.load()) << "nothing runs the queue behind the main thread's back";
  bool checkedElsewhere = true;
  // Called off the main thread, CheckSynchronize returns false and runs nothing.
  std::thread other([&] { checkedElsewhere = CheckSynchronize(); });
  other.join();
  EXPECT_FALSE(checkedElsewhere);
  EXPECT_FALSE(ran.load());

  // On the main thread it runs the queued call and reports true. The single wake shows that one
  // queued call fires one wake.
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(wakes.load(), 1);
}

TEST(Synchronize, CallsMadeOnTheMainThreadRunAtOnce) {
  bool ran = false;
  // On the main thread the call runs inline, so nothing is queued for CheckSynchronize to find.
  Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(Thread, WaitForOnItselfIsRefused) {
  std::string error;
  TRoutineThread thread([&](TRoutineThread& self) {
    try {
      // Waiting on itself throws logic_error instead of blocking forever.
      self.WaitFor();
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  });
  thread.WaitFor();
  EXPECT_FALSE(error.empty());
}

TEST(Stopwatch, MeasuresOnlyWhileRunning) {
  TStopwatch watch = TStopwatch::StartNew();
  std::this_thread::sleep_for(15ms);
  // After Stop the elapsed time is frozen: the 5ms sleep below leaves it unchanged, and Reset sets
  // it to zero.
  watch.Stop();
  const std::int64_t stopped = watch.ElapsedMilliseconds();
  EXPECT_GE(stopped, 15);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watch.ElapsedMilliseconds(), stopped);
  watch.Reset();
  EXPECT_EQ(watch.ElapsedMilliseconds(), 0);
}

}  // namespace ie
