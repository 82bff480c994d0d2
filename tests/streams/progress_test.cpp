/*
 * Tests the progress and abort helpers. TIEAbortFlag tells a cancel from a recorded failure, and
 * ThrowIfStopped raises the matching exception. ReportProgress and FireProgress call a handler,
 * and when given a last percentage they skip repeats of it. SetupProgress and ResetProgress wire
 * and clear a TProgressRec. CopyStreamData copies between streams with clamping, progress steps
 * and short-write errors.
 */
#include <imaging/streams/progress.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <imaging/streams/memory_stream.h>

namespace ie {

namespace {

// The flag keeps the first failure a writer raised it with; a flag raised
// without one is a cancel. ThrowIfStopped, the end of every public writer,
// turns each into its exception, and lowering the flag forgets the failure.
TEST(ProgressTest, TheAbortFlagTellsAFailureFromACancel) {
  // A null flag and a lowered flag both let the writer finish.
  EXPECT_NO_THROW(ThrowIfStopped(nullptr, "Save"));
  TIEAbortFlag flag;
  EXPECT_NO_THROW(ThrowIfStopped(&flag, "Save"));

  // A flag raised with no failure recorded is a cancel.
  flag = true;
  EXPECT_EQ(flag.Failure(), nullptr);
  try {
    ThrowIfStopped(&flag, "Save");
    ADD_FAILURE() << "a raised flag passed";
  } catch (const EIEAborted& e) {
    EXPECT_STREQ(e.what(), "Save: cancelled; the output is incomplete");
  }

  flag = false;
  TMemoryStream stream;
  // FailShortWrite records the 3-of-10 short write and raises the flag. The later Fail does not
  // replace it, because the first failure is kept.
  FailShortWrite(flag, stream, "Save", 3, 10);
  flag.Fail(std::make_exception_ptr(EIEException("a later failure")));
  EXPECT_TRUE(flag.load());
  try {
    ThrowIfStopped(&flag, "Save");
    ADD_FAILURE() << "a failed write passed";
  } catch (const EIEWriteError& e) {
    EXPECT_STREQ(e.what(), "Save: the stream took 3 of 10 bytes; the output is incomplete");
    EXPECT_EQ(e.SystemReason(), "");
  }

  // store(false) forgets the failure, so raising the flag again is a plain cancel.
  flag.store(false);
  EXPECT_EQ(flag.Failure(), nullptr);
  flag.store(true);
  EXPECT_THROW(ThrowIfStopped(&flag, "Save"), EIEAborted);
}

TEST(ProgressTest, ReportProgressAnswersFromTheAbortFlag) {
  TProgressRec rec;
  // A record with no handler and no flag lets the work go on.
  EXPECT_TRUE(ReportProgress(rec, 10));

  TIEAbortFlag aborting{true};
  std::vector<int> seen;
  int sender = 0;
  SetupProgress(&sender, &aborting, rec, [&](void* s, int per) {
    EXPECT_EQ(s, &sender);
    seen.push_back(per);
  });
  // The handler gets the sender and 5, and the raised flag still makes the report return false.
  EXPECT_FALSE(ReportProgress(rec, 5)) << "the event fires but the flag still stops the work";
  EXPECT_EQ(seen, std::vector<int>{5});

  // Passing true lowers the flag and clears the handler and sender but keeps the flag pointer.
  // Passing false leaves the flag as it was.
  ResetProgress(&aborting, true, rec);
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(rec.OnProgress);
  EXPECT_EQ(rec.Sender, nullptr);
  EXPECT_EQ(rec.Aborting, &aborting);
  aborting = true;
  ResetProgress(&aborting, false, rec);
  EXPECT_TRUE(aborting);
}

TEST(ProgressTest, SamePercentageFiresOnceUnlessNoLastIsKept) {
  TProgressRec rec;
  int fired = 0;
  SetupProgress(nullptr, nullptr, rec, [&](void*, int) { ++fired; });
  int last = -1;
  // Given last, a repeated 7 is skipped. The overloads without last fire every time, making 3
  // calls in all.
  EXPECT_TRUE(ReportProgress(rec, 7, last));
  EXPECT_TRUE(ReportProgress(rec, 7, last));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(last, 7);
  ReportProgress(rec, 7);
  ReportProgress(rec, 7);
  EXPECT_EQ(fired, 3);

  fired = 0;
  last = -1;
  // FireProgress follows the same rule: the two calls with last fire once and the call without
  // last fires again, for 2.
  FireProgress(nullptr, 3, last, rec.OnProgress);
  FireProgress(nullptr, 3, last, rec.OnProgress);
  FireProgress(nullptr, 3, rec.OnProgress);
  EXPECT_EQ(fired, 2);
}

TEST(ProgressTest, ThrowingHandlerIsSwallowedAndWorkGoesOn) {
  TIEAbortFlag aborting{true};
  TProgressRec rec;
  SetupProgress(nullptr, &aborting, rec, [](void*, int) { throw std::runtime_error("handler"); });
  int last = -1;
  // The handler's throw is swallowed, so work continues and returns true despite the raised flag,
  // and last stays -1.
  EXPECT_TRUE(ReportProgress(rec, 1, last));
  EXPECT_EQ(last, -1);
  // FireProgress without last lets the handler's exception through.
  EXPECT_THROW(FireProgress(nullptr, 1, rec.OnProgress), std::runtime_error);
}

void Fill(TMemoryStream& s, std::int64_t n) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
  // Each byte is i times 13, cut to 8 bits, so any copy offset shows up as a mismatch.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  s.WriteBuffer(data.data(), n);
}

TEST(ProgressTest, CopyStreamDataCountsAndClamps) {
  struct Case {
    const char* name;
    std::int64_t size, position, count, copied;
  } const cases[] = {
      // name                    size    position count   copied
      {"count 0 from the end", 300000, 300000, 0, 300000},
      {"count 0 from the middle", 1000, 500, 0, 1000},
      {"more than remains", 1000, 600, 1000, 400},
      {"exact", 1000, 0, 1000, 1000},
      {"nothing remains", 1000, 1000, 5, 0},
      {"negative", 1000, 0, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream src;
    Fill(src, c.size);
    src.SetPosition(c.position);
    TMemoryStream dst;
    // The expected bytes start at 0 when count is 0, because the whole source is copied.
    const std::int64_t start = c.count == 0 ? 0 : c.position;
    EXPECT_EQ(CopyStreamData(dst, src, nullptr, nullptr, c.count), c.copied);
    ASSERT_EQ(dst.Size(), c.copied);
    EXPECT_TRUE(std::equal(dst.Data().begin(), dst.Data().end(), src.Data().begin() + start));
  }
}

TEST(ProgressTest, CopyStreamDataReportsOncePerTenMebibyteStep) {
  constexpr std::int64_t kMiB = 1 << 20;
  TMemoryStream src;
  Fill(src, 25 * kMiB);
  TMemoryStream dst;
  std::vector<int> seen;
  int sender = 0;
  const auto event = [&](void* s, int per) {
    EXPECT_EQ(s, &sender);
    seen.push_back(per);
  };
  EXPECT_EQ(CopyStreamData(dst, src, &sender, event, 0), 25 * kMiB);
  // For a 25 MiB source the test expects reports of exactly 0, 50 and 100. A source one byte under
  // 10 MiB gets no report at all.
  EXPECT_EQ(seen, (std::vector<int>{0, 50, 100}));
  EXPECT_EQ(dst.Data(), src.Data());

  seen.clear();
  TMemoryStream small, out;
  Fill(small, 10 * kMiB - 1);
  CopyStreamData(out, small, &sender, event, 0);
  EXPECT_TRUE(seen.empty());
}

// Takes at most Limit bytes in all.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(std::int64_t Limit) : fLimit(Limit) {}
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    // Same cap as TRecordingStream, without the log.
    const std::int64_t n = std::min(Count, fLimit - Size());
    return n <= 0 ? 0 : TMemoryStream::Write(Buffer, n);
  }

 private:
  std::int64_t fLimit;
};

TEST(ProgressTest, CopyStreamDataRaisesOnAShortWrite) {
  TMemoryStream src;
  Fill(src, 1000);
  TShortStream dst(500);
  try {
    // 1000 bytes into a 500-byte cap raises EIEException with a bare message and no system reason.
    CopyStreamData(dst, src, nullptr, nullptr, 0);
    FAIL();
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

}  // namespace

}  // namespace ie
