/*
 * Tests TEvent and WaitForMultipleEvents. Auto-reset events fold repeated sets into one signal
 * that a single wait consumes, and manual-reset events stay set until ResetEvent. A wait-all
 * consumes the auto-reset signals only when every event is set at the same moment. A wait-any
 * reports and consumes only the lowest-index set event. MakeEvents owns the events and Pointers
 * builds the non-owning list that the waits take. Bad lists fail with wrError and change no event.
 */
#include <imaging/platform/event.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ie {

using namespace std::chrono_literals;

namespace {

// The raw pointers stay valid only while the vector passed in keeps owning the events, so each
// test holds both side by side.
std::vector<TEvent*> Pointers(std::vector<std::unique_ptr<TEvent>>& events) {
  std::vector<TEvent*> list;
  for (auto& e : events) list.push_back(e.get());
  return list;
}

std::vector<std::unique_ptr<TEvent>> MakeEvents(std::size_t n) {
  std::vector<std::unique_ptr<TEvent>> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(std::make_unique<TEvent>());
  return events;
}

}  // namespace

TEST(Event, AutoResetIsBinaryAndConsumedByOneWait) {
  TEvent event;
  // Two sets with no wait between them still make one signal, so the second zero-timeout wait
  // below times out.
  event.SetEvent();
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0ms), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(0ms), TWaitResult::wrTimeout);
  EXPECT_FALSE(event.IsSet());
}

TEST(Event, ManualResetStaysSetUntilReset) {
  // The event starts set, since the first wait succeeds with no SetEvent call, and no wait clears
  // it.
  TEvent event(true, true);
  EXPECT_EQ(event.WaitFor(0ms), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(0ms), TWaitResult::wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(1ms), TWaitResult::wrTimeout);
}

TEST(WaitAll, TimesOutWithoutConsumingWhileAnyEventIsUnset) {
  auto events = MakeEvents(3);
  const auto list = Pointers(events);
  events[0]->SetEvent();
  events[2]->SetEvent();

  // events[1] is unset, so the wait-all times out, and the checks below show it took no signal
  // from the two set events.
  EXPECT_EQ(WaitForMultipleEvents(list, true, 20ms), TWaitResult::wrTimeout);
  EXPECT_TRUE(events[0]->IsSet());
  EXPECT_FALSE(events[1]->IsSet());
  EXPECT_TRUE(events[2]->IsSet());

  events[1]->SetEvent();
  EXPECT_EQ(WaitForMultipleEvents(list, true, 0ms), TWaitResult::wrSignaled);
  for (auto& e : events) EXPECT_FALSE(e->IsSet()) << "all signals are consumed together";
  EXPECT_EQ(WaitForMultipleEvents(list, true, 0ms), TWaitResult::wrTimeout);
}

TEST(WaitAll, SucceedsOnlyAfterTheLastEventIsSetFromAnotherThread) {
  // The setter thread sets all but the last event, pausing every 16th one, then holds the last
  // back for 20ms. The waiter's 5ms polls must keep timing out until then.
  auto events = MakeEvents(kMaxWaitObjects);
  const auto list = Pointers(events);
  std::atomic<bool> lastSet{false};
  std::thread setter([&] {
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      events[i]->SetEvent();
      if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    // lastSet is stored before the final SetEvent, so a successful wait proves that the last event
    // had been set.
    lastSet = true;
    events.back()->SetEvent();
  });
  // The waiter retries after each timeout and stops at the first result that is not wrTimeout.
  TWaitResult result = TWaitResult::wrTimeout;
  while (result == TWaitResult::wrTimeout) result = WaitForMultipleEvents(list, true, 5ms);
  EXPECT_EQ(result, TWaitResult::wrSignaled);
  EXPECT_TRUE(lastSet.load());
  setter.join();
}

TEST(WaitAll, KeepsManualResetEventsSet) {
  TEvent autoEvent;
  TEvent manualEvent(true, false);
  TEvent* const list[] = {&autoEvent, &manualEvent};
  autoEvent.SetEvent();
  manualEvent.SetEvent();
  // The wait-all consumes the auto-reset signal but leaves the manual-reset event set.
  EXPECT_EQ(WaitForMultipleEvents(list, true, 0ms), TWaitResult::wrSignaled);
  EXPECT_FALSE(autoEvent.IsSet());
  EXPECT_TRUE(manualEvent.IsSet());
}

TEST(WaitAny, ReportsTheLowestSetEventAndConsumesOnlyIt) {
  auto events = MakeEvents(4);
  const auto list = Pointers(events);
  events[3]->SetEvent();
  events[1]->SetEvent();
  // index starts at 99 so the test can see that the wait wrote to it. The expected value is 1, the
  // lowest set index, not 3, the index set first.
  std::size_t index = 99;
  EXPECT_EQ(WaitForMultipleEvents(list, false, 0ms, &index), TWaitResult::wrSignaled);
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(events[1]->IsSet());
  EXPECT_TRUE(events[3]->IsSet());
}

TEST(WaitForMultipleEvents, RejectsBadLists) {
  // One more than kMaxWaitObjects events, so the list is over the limit.
  auto many = MakeEvents(kMaxWaitObjects + 1);
  const auto tooMany = Pointers(many);
  TEvent one;
  TEvent* const withNull[] = {&one, nullptr};
  struct Case {
    const char* name;
    std::span<TEvent* const> list;
  };
  const std::array<Case, 3> cases = {{
      {"empty", {}},
      {"65 events", tooMany},
      {"null entry", withNull},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitForMultipleEvents(c.list, true, 0ms), TWaitResult::wrError);
    EXPECT_EQ(WaitForMultipleEvents(c.list, false, 0ms), TWaitResult::wrError);
  }
  one.SetEvent();
  EXPECT_TRUE(one.IsSet()) << "a rejected wait consumes nothing";
}

}  // namespace ie
