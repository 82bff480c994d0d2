// Verification apart from the run: a verifier in a process of its own judges
// as the one in this process does, and its work and its reference page stay
// out of this process's CPU time and memory.
#include "harness/verify_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/process_job.h"
#include "harness/run_monitor.h"
#include "harness/workload.h"

namespace ie::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class VerifyProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "verify-process-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fRoot = tmpl;
    // Three good pages of the test page job, one cut short, one missing.
    for (std::int32_t id = 0; id < 4; ++id) {
      TJob job;
      job.FID = id;
      job.FSavePath = fRoot.string();
      ProcessWorkloadJob(job, TWorkload{});
      fFiles.push_back(JobFileName(job));
    }
    fs::resize_file(fFiles[3], fs::file_size(fFiles[3]) / 3);
    fFiles.push_back((fRoot / "9.TIFF").string());
  }
  void TearDown() override { fs::remove_all(fRoot); }

  fs::path fRoot;
  std::vector<std::string> fFiles;
};

// Keeps a second thread alive for its scope: the process is no longer one thread.
class TSecondThread {
 public:
  TSecondThread()
      : fThread([this] {
          std::unique_lock<std::mutex> lock(fLock);
          fWake.wait(lock, [this] { return fDone; });
        }) {}
  TSecondThread(const TSecondThread&) = delete;
  TSecondThread& operator=(const TSecondThread&) = delete;
  ~TSecondThread() {
    {
      const std::lock_guard<std::mutex> guard(fLock);
      fDone = true;
    }
    fWake.notify_all();
    fThread.join();
  }

 private:
  std::mutex fLock;
  std::condition_variable fWake;
  bool fDone = false;
  std::thread fThread;
};

void ExpectSameJudgement(const std::vector<TVerifyResult>& Got, const std::vector<TVerifyResult>& Expected) {
  ASSERT_EQ(Got.size(), Expected.size());
  for (std::size_t i = 0; i < Got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Got[i].Ok, Expected[i].Ok);
    EXPECT_EQ(Got[i].What, Expected[i].What);
    EXPECT_DOUBLE_EQ(Got[i].PsnrDb, Expected[i].PsnrDb);
    EXPECT_EQ(Got[i].TextBoxesFailed, Expected[i].TextBoxesFailed);
  }
}

}  // namespace

TEST_F(VerifyProcessFixture, AVerifierOfItsOwnJudgesAsThisProcessWouldAndCostsItNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a thread of its own: the verifier stays in the process";
#endif
  // The jobs that wrote the pages left the block pool's reaper running; it
  // ends once the pool's blocks have been idle for a few seconds.
  for (int i = 0; i < 100 && ThreadsOfThisProcess() != 1; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ThreadsOfThisProcess(), 1) << "the fork needs a process of one thread";

  const std::int64_t residentBefore = ResidentBytes();
  const TCpuTimes cpuBefore = ProcessCpuTimes();
  const std::unique_ptr<TPageChecker> checker = StartPageChecker(TWorkload{});
  ASSERT_TRUE(checker->Separate());
  EXPECT_EQ(checker->SetUpError(), "");
  std::vector<TVerifyResult> got;
  for (int round = 0; round < 2; ++round) got = checker->Check(fFiles);
  const TCpuTimes cpuAfter = ProcessCpuTimes();
  const std::int64_t residentAfter = ResidentBytes();

  // The child rendered a reference page (18 MB) and decoded eight pages;
  // this process only sent names and waited.
  const TVerifierUsage usage = checker->Usage();
  const double childCpu = usage.CpuUser + usage.CpuSystem;
  const double ownCpu = (cpuAfter.User - cpuBefore.User) + (cpuAfter.System - cpuBefore.System);
  EXPECT_GT(childCpu, 0.1);
  EXPECT_LT(ownCpu, childCpu / 5) << "own " << ownCpu << " s, verifier's " << childCpu << " s";
  EXPECT_GT(usage.PeakResidentBytes, 18'000'000);
  EXPECT_LT(residentAfter - residentBefore, 8'000'000);

  const TPageVerifier local(TWorkload{});
  const std::vector<TVerifyResult> expected = CheckPages(local, fFiles);
  EXPECT_TRUE(expected[0].Ok && expected[1].Ok && expected[2].Ok) << expected[0].What;
  EXPECT_FALSE(expected[3].Ok);
  EXPECT_FALSE(expected[4].Ok);
  ExpectSameJudgement(got, expected);
}

// With another thread running, a fork is not safe: the verifier works here,
// judges alike, and counts its own CPU time.
TEST_F(VerifyProcessFixture, WithOtherThreadsRunningTheVerifierStaysInThisProcess) {
  const TSecondThread other;
  ASSERT_GT(ThreadsOfThisProcess(), 1);
  const std::unique_ptr<TPageChecker> checker = StartPageChecker(TWorkload{});
  EXPECT_FALSE(checker->Separate());
  const std::vector<TVerifyResult> got = checker->Check(fFiles);
  const TPageVerifier local(TWorkload{});
  ExpectSameJudgement(got, CheckPages(local, fFiles));
  EXPECT_GT(checker->Usage().CpuUser + checker->Usage().CpuSystem, 0.01);
}

}  // namespace ie::harness
