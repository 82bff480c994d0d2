/*
 * Runs TPageVerifier either in a forked child, reached over a Unix socket pair, or in this
 * process; both sit behind TPageChecker. The child first sends its set-up error, empty on success.
 * Each batch is then a file count and names from the parent, answered per file by an Ok byte,
 * PsnrDb, TextBoxes, TextBoxesFailed and What, and then by the child's usage. Both ends must write
 * and read these fields in the same order and types. Closing the parent's socket ends the child's
 * loop, and a broken exchange makes the parent reap the child.
 */
#include "harness/verify_process.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <imaging/platform/process.h>

#include "harness/run_monitor.h"

namespace ie::harness {

namespace {

// --- the pipe between the run and its verifier -----------------------------
// Length-prefixed values in the machine's own byte order: both ends are the
// same program.

bool SendAll(int Fd, const void* Data, std::size_t Size) {
  const auto* p = static_cast<const char*>(Data);
  while (Size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(Fd, p, Size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int Fd, void* Data, std::size_t Size) {
  auto* p = static_cast<char*>(Data);
  while (Size > 0) {
    const ssize_t n = ::recv(Fd, p, Size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the other end has closed. In the child, that is the parent finishing; in
    // the parent, it is the child's death.
    if (n <= 0) return false;
    p += n;
    Size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <typename T>
bool Send(int Fd, const T& Value) {
  return SendAll(Fd, &Value, sizeof Value);
}
template <typename T>
bool Receive(int Fd, T& Value) {
  return ReceiveAll(Fd, &Value, sizeof Value);
}

bool SendString(int Fd, const std::string& Text) {
  return Send(Fd, static_cast<std::uint32_t>(Text.size())) && SendAll(Fd, Text.data(), Text.size());
}

bool ReceiveString(int Fd, std::string& Text) {
  std::uint32_t size = 0;
  // Lengths above 1 << 24 (16 MiB) are refused before the resize, so a corrupt length cannot
  // allocate without bound.
  if (!Receive(Fd, size) || size > (1u << 24)) return false;
  Text.resize(size);
  return ReceiveAll(Fd, Text.data(), size);
}

bool SendUsage(int Fd, const TVerifierUsage& U) {
  return Send(Fd, U.CpuUser) && Send(Fd, U.CpuSystem) && Send(Fd, U.PeakResidentBytes);
}

bool ReceiveUsage(int Fd, TVerifierUsage& U) {
  return Receive(Fd, U.CpuUser) && Receive(Fd, U.CpuSystem) && Receive(Fd, U.PeakResidentBytes);
}

// Each result keeps Ok false and PsnrDb at -1, with Why as its text.
std::vector<TVerifyResult> AllFailed(std::size_t Count, const std::string& Why) {
  std::vector<TVerifyResult> results(Count);
  for (TVerifyResult& r : results) r.What = Why;
  return results;
}

TVerifierUsage OwnUsage() {
  const TCpuTimes cpu = ProcessCpuTimes();
  return {cpu.User, cpu.System, PeakResidentBytes()};
}

// The child's whole life: render the page, then judge what the run sends
// until it closes its end.
[[noreturn]] void VerifierMain(int Fd, const TWorkload& Workload) {
  // The run's end comes through the parent, which still verifies the last
  // cycle: a signal sent to the whole group (Ctrl-C, timeout's SIGTERM, a
  // hang-up) is the parent's to act on.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  int code = 0;
  try {
    // A rendering failure does not end the child. The error is sent, and every batch is answered
    // with it, which keeps the protocol in step.
    std::unique_ptr<TPageVerifier> verifier;
    std::string error;
    try {
      verifier = std::make_unique<TPageVerifier>(Workload);
    } catch (const std::exception& e) {
      error = std::string("the reference page could not be rendered: ") + e.what();
    }
    // The set-up reply always goes first, since the parent's constructor blocks on it.
    bool ok = SendString(Fd, error);
    std::uint32_t count = 0;
    // The loop ends when the parent closes its socket or any exchange fails.
    while (ok && Receive(Fd, count)) {
      std::vector<std::string> files(count);
      for (std::string& f : files) ok = ok && ReceiveString(Fd, f);
      if (!ok) break;
      const std::vector<TVerifyResult> results =
          verifier ? CheckPages(*verifier, files) : AllFailed(count, error);
      for (const TVerifyResult& r : results) {
        ok = ok && Send(Fd, static_cast<std::uint8_t>(r.Ok)) && Send(Fd, r.PsnrDb) && Send(Fd, r.TextBoxes) &&
             Send(Fd, r.TextBoxesFailed) && SendString(Fd, r.What);
      }
      // Usage is sent after each batch, so the parent holds recent figures even if the child dies
      // later.
      ok = ok && SendUsage(Fd, OwnUsage());
    }
  } catch (...) {
    // Exit code 3 marks an exception that escaped the loop; the parent reports it as that exit
    // code.
    code = 3;
  }
  // Nothing of the parent's (buffers, exit handlers, objects) runs here.
  ::_exit(code);
}

class TChildChecker final : public TPageChecker {
 public:
  TChildChecker(pid_t Pid, int Fd) : fPid(Pid), fFd(Fd) {
    // Blocks until the child has rendered its page. If the child dies first, Died records why.
    if (!ReceiveString(fFd, fSetUpError)) Died();
  }
  ~TChildChecker() override {
    ::close(fFd);
    // Skipped once Died has reaped the child. The socket is closed first, so the child sees end of
    // stream and exits rather than leaving waitpid waiting.
    if (fPid > 0) {
      int status = 0;
      while (::waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::vector<TVerifyResult> Check(const std::vector<std::string>& Files) override {
    // Once the child is gone, fSetUpError holds the reason it ended.
    if (fPid <= 0) return AllFailed(Files.size(), fSetUpError);
    bool ok = Send(fFd, static_cast<std::uint32_t>(Files.size()));
    for (const std::string& f : Files) ok = ok && SendString(fFd, f);
    std::vector<TVerifyResult> results(Files.size());
    for (TVerifyResult& r : results) {
      std::uint8_t good = 0;
      ok = ok && Receive(fFd, good) && Receive(fFd, r.PsnrDb) && Receive(fFd, r.TextBoxes) &&
           Receive(fFd, r.TextBoxesFailed) && ReceiveString(fFd, r.What);
      // After any failed exchange, this result and all later ones stay not Ok.
      r.Ok = ok && good != 0;
    }
    ok = ok && ReceiveUsage(fFd, fUsage);
    if (ok) return results;
    Died();
    // A failed batch is reported wholly with the death reason, and results already received are
    // discarded.
    return AllFailed(Files.size(), fSetUpError);
  }
  TVerifierUsage Usage() override { return fUsage; }
  bool Separate() const noexcept override { return true; }
  const std::string& SetUpError() const noexcept override { return fSetUpError; }

 private:
  // The child is gone: collect it, keep its last usage, and say why for every later page.
  void Died() {
    int status = 0;
    rusage usage{};
    pid_t got = 0;
    // wait4 also returns the child's resource use, which replaces the usage it last sent.
    while ((got = ::wait4(fPid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    // With fPid at -1, the destructor does not wait again and Check sends nothing more.
    fPid = -1;
    if (got > 0) {
      // For example, 2 s and 500000 µs give 2.5.
      const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
      fUsage.CpuUser = seconds(usage.ru_utime);
      fUsage.CpuSystem = seconds(usage.ru_stime);
      // ru_maxrss is taken as kilobytes, hence the factor 1024. The larger of it and the last
      // reported peak is kept.
      fUsage.PeakResidentBytes =
          std::max(fUsage.PeakResidentBytes, static_cast<std::int64_t>(usage.ru_maxrss) * 1024);
    }
    std::string why = "the verifier process ended";
    if (got > 0 && WIFSIGNALED(status))
      why += " by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else if (got > 0 && WIFEXITED(status))
      why += " with exit code " + std::to_string(WEXITSTATUS(status));
    fSetUpError = why;
  }

  pid_t fPid;
  int fFd;
  std::string fSetUpError;
  TVerifierUsage fUsage;
};

class TLocalChecker final : public TPageChecker {
 public:
  explicit TLocalChecker(const TWorkload& Workload) {
    // CPU is counted as differences of this process's totals around construction and around each
    // check; only those intervals are added to fUsage.
    const TVerifierUsage before = OwnUsage();
    try {
      fVerifier = std::make_unique<TPageVerifier>(Workload);
    } catch (const std::exception& e) {
      fSetUpError = std::string("the reference page could not be rendered: ") + e.what();
    }
    Add(before);
  }

  std::vector<TVerifyResult> Check(const std::vector<std::string>& Files) override {
    if (!fVerifier) return AllFailed(Files.size(), fSetUpError);
    const TVerifierUsage before = OwnUsage();
    std::vector<TVerifyResult> results = CheckPages(*fVerifier, Files);
    // The peak is sampled before malloc_trim, so the batch's memory is included.
    fUsage.PeakResidentBytes = std::max(fUsage.PeakResidentBytes, ResidentBytes());
    // The decoders' buffers were freed; give the pages back to the system
    // so that the run's resident memory does not keep them.
    malloc_trim(0);
    Add(before);
    return results;
  }
  TVerifierUsage Usage() override { return fUsage; }
  bool Separate() const noexcept override { return false; }
  const std::string& SetUpError() const noexcept override { return fSetUpError; }

 private:
  void Add(const TVerifierUsage& Before) {
    const TVerifierUsage now = OwnUsage();
    fUsage.CpuUser += now.CpuUser - Before.CpuUser;
    fUsage.CpuSystem += now.CpuSystem - Before.CpuSystem;
  }

  std::unique_ptr<TPageVerifier> fVerifier;
  std::string fSetUpError;
  TVerifierUsage fUsage;
};

}  // namespace

std::vector<TVerifyResult> CheckPages(const TPageVerifier& Verifier, const std::vector<std::string>& Files) {
  std::vector<TVerifyResult> results(Files.size());
  // Each thread takes the next index from the shared counter until it passes the end. Each index
  // is handed out once, so each result slot is written by one thread and needs no lock.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < Files.size(); i = next++) results[i] = Verifier.Check(Files[i]);
  };
  // hardware_concurrency may return 0, hence the floor of 1. With 3 files and 8 cores, 2 helpers
  // start and the calling thread works as the third.
  const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < cores && t < Files.size(); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return results;
}

std::int32_t ThreadsOfThisProcess() {
  // The offset 8 skips "Threads:", and strtol skips the whitespace before the number.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:"))
      return static_cast<std::int32_t>(std::strtol(line.c_str() + 8, nullptr, 10));
  return 0;
}

std::unique_ptr<TPageChecker> StartPageChecker(const TWorkload& Workload) {
  // Forks only while the process is single-threaded. Otherwise, or when the socket pair or the
  // fork fails, the checker runs locally.
  if (ThreadsOfThisProcess() == 1) {
    int fds[2];
    // SOCK_CLOEXEC keeps both sockets out of any program either process later executes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        VerifierMain(fds[1], Workload);
      }
      ::close(fds[1]);
      // On a failed fork, the parent's end is closed as well and the local checker is used.
      if (pid > 0) return std::make_unique<TChildChecker>(pid, fds[0]);
      ::close(fds[0]);
    }
  }
  return std::make_unique<TLocalChecker>(Workload);
}

}  // namespace ie::harness
