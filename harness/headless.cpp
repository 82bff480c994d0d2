/*
 * Runs the load test without a window, and parses the command line that picks between the window,
 * a headless run, compare, --render-page, --help and --version. ParseCommandLine feeds
 * getopt_long's results through Apply into a TCommandLine, and ChooseFrontEnd then picks the front
 * end from it. RunHeadless loads and checks an optional baseline, checks the output paths, and
 * wires a THeadlessView and a TRunInstrument into a TLoadTest. It runs the test inside a
 * TInterruptScope, then writes the summary, the report files and the baseline comparison, folding
 * each outcome into one exit code. The signal handler and the scope share the two atomics
 * gInterruptTarget and gInterrupted.
 */
#include "harness/headless.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include <imaging/platform/process.h>
#include <imaging/platform/stopwatch.h>
#include <imaging/platform/thread.h>
#include "common/number_option.h"
#include "harness/page_output.h"

namespace ie::harness {

namespace {

// What a refused number lacked, in brackets after the message; nothing
// when the message's range says it already.
std::string NumberHint(cli::TNumberFault Fault) {
  // A fault whose reason is empty adds nothing, so the caller can always append the result.
  const std::string_view reason = cli::NumberFaultReason(Fault);
  return reason.empty() ? "" : " (" + std::string(reason) + ")";
}

// The window's view for a run without a window: the log goes to a stream.
class THeadlessView final : public TLoadTestView {
 public:
  // fCycles and fJobs only give the totals in the progress line. With Progress false, SetCountText
  // writes nothing, so ClearProgress never has a line to erase.
  THeadlessView(std::ostream& Out, std::ostream& Err, bool Progress, std::int32_t Cycles, std::int32_t Jobs)
      : fOut(Out), fErr(Err), fProgress(Progress), fCycles(Cycles), fJobs(Jobs) {}

  // Without a native window, the view's own address serves as the handle.
  TWindowHandle WindowHandle() override { return this; }
  void SetCaption(const std::string& Text) override {
    // The window shows the previous cycle's "Over" once its loop runs again,
    // which for any cycle longer than one 500 ms wait is before the next
    // cycle's lines. Without a window there is no loop: deliver here, so
    // each cycle's lines stay together however short the cycle was.
    ProcessMessages();
    // The caption text stands as the cycle number in the progress line. Restarting the stopwatch
    // makes the seconds shown count from this cycle's start.
    fCycle = Text;
    fStarted.Start();
  }
  void SetCountText(const std::string& Text) override {
    if (!fProgress) return;
    // "\r\033[K" returns to the start of the line and erases it, so each update overwrites the
    // last, for example "cycle 3/100, 40/101 jobs, 1.2 s". It goes to Err so that Out carries only
    // the log.
    fErr << "\r\033[Kcycle " << fCycle << '/' << fCycles << ", " << Text << '/' << fJobs << " jobs, "
         << std::fixed << std::setprecision(1) << static_cast<double>(fStarted.ElapsedMilliseconds()) / 1000.0
         << " s" << std::flush;
    // Tells ClearProgress that the terminal line holds progress text that must go before the next
    // log line.
    fProgressShown = true;
  }
  void AppendLine(const std::string& Line) override {
    // Erasing the progress first keeps a log line from being appended to a half-drawn progress
    // line when Out and Err share a terminal.
    ClearProgress();
    fOut << Line << '\n' << std::flush;
  }
  void PostLogLine(const std::string& Line) override {
    // The lock lets threads other than the one calling ProcessMessages post lines. Posted lines
    // are only queued here; they are written later in the order they were posted.
    const std::lock_guard<std::mutex> guard(fLock);
    fPosted.push_back(Line);
  }
  void ProcessMessages() override {
    // CheckSynchronize runs before the queue is drained, as the window's message loop would run
    // it.
    CheckSynchronize();
    for (;;) {
      std::string line;
      {
        // Only one line is taken out under the lock, and it is written after the lock is released.
        // Slow stream output therefore never blocks threads that are posting, and lines posted
        // meanwhile are picked up by the next pass.
        const std::lock_guard<std::mutex> guard(fLock);
        if (fPosted.empty()) break;
        line = std::move(fPosted.front());
        fPosted.pop_front();
      }
      AppendLine(line);
    }
  }
  // Public because RunHeadless also clears the progress line after the run and before printing an
  // exception's message.
  void ClearProgress() {
    if (!fProgressShown) return;
    fErr << "\r\033[K" << std::flush;
    fProgressShown = false;
  }

 private:
  std::ostream& fOut;
  std::ostream& fErr;
  const bool fProgress;
  const std::int32_t fCycles;
  const std::int32_t fJobs;
  std::string fCycle;
  TStopwatch fStarted;
  bool fProgressShown = false;
  std::mutex fLock;
  std::deque<std::string> fPosted;
};

// The run that the handler asks to abort. It is an atomic pointer so the handler can read it
// without a lock; it is null outside a TInterruptScope.
std::atomic<TLoadTest*> gInterruptTarget{nullptr};
// The first signal that ended the run, 0 before one. Atomic, not only
// sig_atomic_t: the handler runs on whichever thread the signal reached.
std::atomic<int> gInterrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler's flag must not take a lock");

// The signals that end a run as the window's closing would: Ctrl-C, and what
// timeout(1), kill(1) and service managers send (SIGTERM), and a hang-up.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal records its number and asks the run to abort; the cycle loop then ends the run
// itself. Any later one of the three signals takes the ending path.
extern "C" void OnInterrupt(int Signal) {
  if (gInterrupted.load() != 0) {
    // A second signal: end now, as the signal's own action would, but
    // without leaving temporary pages behind.
    RemoveTemporaryPagesNow();
    // The default action has to be restored before the raise, or the raised signal would run this
    // handler again instead of ending the process. The process then dies by the signal, so its
    // parent sees the usual signal status.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(Signal, &fallback, nullptr);
    ::raise(Signal);  // delivered once this handler returns
    return;
  }
  // The stored number later becomes the exit code 128 + n through interrupt.Signal().
  gInterrupted.store(Signal);
  // A null target only leaves the flag set.
  if (TLoadTest* test = gInterruptTarget.load()) test->RequestAbort();
}

// Routes SIGINT, SIGTERM and SIGHUP to the run for as long as it lasts: the
// first stops the running cycle and ends the run, a second ends the program
// at once. A signal ignored when the run starts stays ignored: nohup's
// SIGHUP, the SIGINT of a job a shell started in the background.
class TInterruptScope {
 public:
  explicit TInterruptScope(TLoadTest& Test) {
    // Clearing the flag keeps a signal from an earlier run in the same process from marking this
    // run as interrupted. The target is set before any handler is installed, so an installed
    // handler always finds it.
    gInterrupted.store(0);
    gInterruptTarget.store(&Test);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Blocking all three while the handler runs makes a second signal of any kind wait until the
    // first handler returns, instead of nesting inside it.
    for (const int s : kEndingSignals) sigaddset(&action.sa_mask, s);
    // With SA_RESTART, system calls cut by the signal resume rather than failing with EINTR. File
    // writes and waits in the running cycle go on until the abort takes effect.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      // The previous action of each signal is saved, ignored ones included, so the destructor can
      // restore every one exactly. Only signals not ignored get the handler.
      sigaction(kEndingSignals[i], nullptr, &fPrevious[i]);
      if (fPrevious[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
    }
  }
  TInterruptScope(const TInterruptScope&) = delete;
  TInterruptScope& operator=(const TInterruptScope&) = delete;
  ~TInterruptScope() {
    // Handlers are restored before the target is cleared, so no handler of this scope can run
    // against a test that is about to be destroyed.
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      sigaction(kEndingSignals[i], &fPrevious[i], nullptr);
    gInterruptTarget.store(nullptr);
  }
  /// The signal that ended the run; 0 when none did.
  int Signal() const { return gInterrupted.load(); }

 private:
  // One saved action per signal, in the order of kEndingSignals.
  struct sigaction fPrevious[std::size(kEndingSignals)]{};
};

// How the summary names what ended the run.
std::string InterruptName(int Signal) {
  switch (Signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    // Covers SIGINT, and also an abort requested without a signal, which RunHeadless reports as
    // SIGINT.
    default:
      return "Ctrl-C";
  }
}

bool IsPlaceholder(const TJobRoutine& Routine) {
  // An empty routine means the default routine is used, so the default is checked in its place.
  if (!Routine) return IsPlaceholder(DefaultJobRoutine());
  // target<> gives a pointer only when the std::function holds exactly a plain function pointer of
  // this type. A lambda or a wrapped routine therefore never counts as the placeholder.
  const auto* fn = Routine.target<void (*)(const TJob&)>();
  return fn != nullptr && *fn == &PlaceholderJob;
}

void WriteSummary(std::ostream& Err, const TLoadTestStats& Stats, const TRunReport& Report,
                  const TRunInstrument& Instrument, bool Verify, bool Placeholder, int Signal) {
  // A sorted copy gives the median and the slowest cycle without reordering Stats. With 4 cycles
  // of 10, 12, 15 and 30 ms, mid is 2 and the median is (12 + 15) / 2 = 13.5; with 10, 12 and 30
  // ms it is cycles[1] = 12.
  std::vector<std::int64_t> cycles = Stats.CycleMilliseconds;
  std::sort(cycles.begin(), cycles.end());
  const std::int64_t pages = GoodPages(Stats);
  std::ostringstream line;
  // std::fixed with precision 1 applies to every double written to this line; the integer counts
  // are unaffected.
  line << std::fixed << std::setprecision(1) << "summary: " << cycles.size() << " cycles, " << pages
       << " pages written, " << Stats.ErrorLines << " errors, " << PagesPerSecond(Report) << " pages/s, "
       << static_cast<double>(Report.BytesWritten) / 1e6 << " MB at " << MegabytesPerSecond(Report)
       << " MB/s";
  if (!cycles.empty()) {
    const std::size_t mid = cycles.size() / 2;
    const double median = cycles.size() % 2 != 0 ? static_cast<double>(cycles[mid])
                                                 : static_cast<double>(cycles[mid - 1] + cycles[mid]) / 2.0;
    line << ", median cycle " << median << " ms, slowest cycle " << cycles.back() << " ms";
  }
  std::vector<double> latencies;
  // Percentiles are taken over every job record in the report, whatever its cycle.
  for (const TJobRecord& j : Report.Jobs) latencies.push_back(j.Milliseconds);
  if (!latencies.empty()) {
    const TLatency l = LatencyOf(latencies);
    line << ", job p50 " << l.P50 << " ms, p99 " << l.P99 << " ms";
  }
  line << ", CPU " << Report.CpuUser << " s user + " << Report.CpuSystem << " s system";
  line << ", peak RSS " << static_cast<double>(Report.PeakResidentBytes) / (1024.0 * 1024.0) << " MiB";
  if (Verify)
    line << "; verified " << Instrument.VerifiedPages() << " pages in "
         << Instrument.VerifyMilliseconds() / 1000.0 << " s (not in the cycle times), "
         << Instrument.FailedPages() << " failed";
  if (Placeholder) line << " (placeholder job: no files written)";
  if (Report.Interrupted)
    line << "; INTERRUPTED by " << InterruptName(Signal) << ": cycle " << cycles.size() << " of "
         << Report.CyclesAsked << " was cut short and no further cycle ran";
  Err << line.str() << '\n';
  if (!cycles.empty()) {
    // The spread lines need at least one cycle, which the enclosing check ensures.
    const TRunSpread spread = SpreadOfRun(Report);
    Err << "  cycle time  " << DescribeSpread(spread.CycleMilliseconds, "ms", 1) << '\n'
        << "  pages/s     " << DescribeSpread(spread.PagesPerSecond, "", 2) << '\n';
    if (spread.JobLatencyMilliseconds.Count > 0) {
      Err << "  job latency " << DescribeSpread(spread.JobLatencyMilliseconds, "ms", 1) << '\n';
      std::array<double, kJobPhaseCount> sum{};
      // Each phase's time is summed over all job records and divided by the number of records. For
      // example, 3 jobs taking 10, 20 and 30 ms in one phase give 20.0 ms.
      for (const TJobRecord& j : Report.Jobs)
        for (std::size_t p = 0; p < sum.size(); ++p) sum[p] += j.PhaseMilliseconds[p];
      std::ostringstream phases;
      phases << std::fixed << std::setprecision(1) << "  job phases  mean ms per job:";
      for (std::size_t p = 0; p < sum.size(); ++p)
        phases << (p ? ", " : " ") << kJobPhaseNames[p] << ' '
               << sum[p] / static_cast<double>(Report.Jobs.size());
      Err << phases.str() << '\n';
    }
  }
  if (Verify) {
    // Verification's own time, CPU and memory go on a line of their own, so they are never mixed
    // into the run's figures.
    std::ostringstream v;
    v << std::fixed << std::setprecision(1) << "  verification " << Instrument.VerifyMilliseconds() / 1000.0
      << " s, CPU " << Report.VerifyCpuUser << " s user + " << Report.VerifyCpuSystem
      << " s system, peak RSS " << static_cast<double>(Report.VerifyPeakResidentBytes) / (1024.0 * 1024.0)
      << " MiB, " << (Report.VerifySeparate ? "in a process of its own" : "in this process")
      << " (none of it in the figures above)";
    Err << v.str() << '\n';
  }
  // Warnings come last, after all the figures.
  for (const std::string& warning : Report.Warnings) Err << "loadtest: warning: " << warning << '\n';
  Err << std::flush;
}

// Compares a finished run with its baseline and writes the comparison to
// Err. The run is read back from its JSON report, so it is compared exactly
// as `loadtest compare` would compare the file. Returns 1 when the run is
// slower beyond Baseline.FailIfSlower (after a line saying so), else 0.
int CompareWithBaseline(const TRunData& Old, const TCompareOptions& Baseline, const TRunReport& Report,
                        std::ostream& Err) {
  std::stringstream json;
  // The run is written as JSON text and parsed back, so it passes through the same reader and the
  // same checks as a report file.
  WriteJsonReport(Report, json);
  TRunData current;
  try {
    current = ReadRunReport(json, "this run");
  } catch (const TCompareError& e) {
    Err << "loadtest: cannot compare with the baseline: " << e.what() << '\n';
    // A report of this run that cannot be read back gives 1, not the 2 that an unreadable baseline
    // file gives.
    return 1;
  }
  // The baseline is Old and this run is New, compared with the default bootstrap options.
  const TComparison comparison = CompareRuns(Old, current);
  Err << '\n';
  WriteComparison(comparison, Old, current, Err);
  if (Baseline.FailIfSlower)
    if (const auto longer = SlowerBeyond(comparison, *Baseline.FailIfSlower)) {
      Err << "loadtest: this run is slower than the baseline " << Baseline.OldFile << ": it takes "
          << std::fixed << std::setprecision(1) << *longer
          << " % longer for the same pages, beyond --fail-if-slower " << *Baseline.FailIfSlower << '\n';
      Err << std::flush;
      return 1;
    }
  Err << std::flush;
  return 0;
}

// Writes one report file; false (after one line on Err) when it cannot.
template <typename Writer>
bool WriteReportFile(const std::string& FileName, const TRunReport& Report, Writer Write, std::ostream& Err) {
  // Binary mode writes the bytes without newline translation; trunc replaces an existing file.
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (file) {
    Write(Report, file);
    file.flush();
  }
  // The stream is still good only if opening, writing and flushing all succeeded.
  if (file) return true;
  Err << "loadtest: cannot write \"" << FileName << "\": " << std::strerror(errno) << '\n';
  return false;
}

// Whether File can be written, found without changing it: an existing file
// is opened for writing but not truncated, a new one made and removed again.
// Empty when it can; else the system's reason.
std::string CannotWriteFile(const std::string& File) {
  struct stat info {};
  const bool existed = ::stat(File.c_str(), &info) == 0;
  // A directory is refused with EISDIR's text.
  if (existed && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  // No O_TRUNC, so an existing file keeps its content. O_CREAT makes a missing file with 0666 less
  // the umask. O_CLOEXEC keeps the descriptor out of any process started later.
  const int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  // Only a file this check created is removed; one that existed before is left as it was.
  if (!existed) ::unlink(File.c_str());
  return "";
}

// Whether files can be made in Folder, when it exists (the cycle loop
// creates a missing one and reports why it cannot). Empty when they can.
std::string CannotWriteInto(const std::string& Folder) {
  // A missing folder is not a problem here.
  if (!DirectoryExists(Folder)) return "";
  std::string probe = Folder + "/.loadtest-probe-XXXXXX";
  // mkstemp replaces the XXXXXX with unique characters and creates the file exclusively, so the
  // probe never overwrites an existing file. It edits the name in place, which is why the writable
  // data() buffer is passed.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

// The run's output paths checked before the first cycle: one line each for
// those that cannot be written.
std::vector<std::string> OutputPathProblems(const TLoadTestOptions& Options, const THeadlessOptions& Run) {
  std::vector<std::string> problems;
  // A line is recorded only when the reason is non-empty.
  const auto check = [&problems](const std::string& What, const std::string& Path, const std::string& Why) {
    if (!Why.empty()) problems.push_back("cannot write " + What + " \"" + Path + "\": " + Why);
  };
  if (!Run.JsonFile.empty()) check("the JSON report", Run.JsonFile, CannotWriteFile(Run.JsonFile));
  if (!Run.ReportFile.empty()) check("the HTML report", Run.ReportFile, CannotWriteFile(Run.ReportFile));
  // The same default folder that the run uses when --out is absent.
  const std::string folder = Options.OutputFolder.empty() ? DefaultOutputFolder() : Options.OutputFolder;
  check("into the output folder", folder, CannotWriteInto(folder));
  return problems;
}

// Ids of long-only options start at 256, so they never collide with a short option's character or
// with getopt's '?', ':' and 1 returns. oHelp is 'h', so -h and --help share one id.
enum TOptionId : int {
  oHelp = 'h',
  oHeadless = 256,
  oVersion,
  oCycles,
  oJobs,
  oThreads,
  oOut,
  oSize,
  oCompression,
  oQuality,
  oVerify,
  oJson,
  oReport,
  oRenderPage,
  oBaseline,
  oFailIfSlower,
  oAllowDifferent,
  oTimelineCycle,
};

// getopt_long returns the val of the matched entry, and needs the all-zero entry at the end.
constexpr option kOptions[] = {
    {"headless", no_argument, nullptr, oHeadless},
    {"help", no_argument, nullptr, oHelp},
    {"version", no_argument, nullptr, oVersion},
    {"cycles", required_argument, nullptr, oCycles},
    {"jobs", required_argument, nullptr, oJobs},
    {"threads", required_argument, nullptr, oThreads},
    {"out", required_argument, nullptr, oOut},
    {"size", required_argument, nullptr, oSize},
    {"compression", required_argument, nullptr, oCompression},
    {"quality", required_argument, nullptr, oQuality},
    {"verify", no_argument, nullptr, oVerify},
    {"json", required_argument, nullptr, oJson},
    {"report", required_argument, nullptr, oReport},
    {"render-page", required_argument, nullptr, oRenderPage},
    {"baseline", required_argument, nullptr, oBaseline},
    {"fail-if-slower", required_argument, nullptr, oFailIfSlower},
    {"allow-different", required_argument, nullptr, oAllowDifferent},
    {"timeline-cycle", required_argument, nullptr, oTimelineCycle},
    {nullptr, 0, nullptr, 0},
};

// The first entry with this id gives its long name, so 'h' gives "--help". An id with no entry,
// such as an unknown short option 'x', gives "-x".
std::string OptionName(int Id) {
  for (const option& o : kOptions)
    if (o.name != nullptr && o.val == Id) return std::string("--") + o.name;
  return "-" + std::string(1, static_cast<char>(Id));
}

std::string Lower(std::string_view Text) {
  std::string s(Text);
  // Each char goes through unsigned char, because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWithAny(std::string_view Name, std::initializer_list<std::string_view> Endings) {
  // The comparison ignores case, so "Page.HTML" matches ".html".
  const std::string lower = Lower(Name);
  return std::any_of(Endings.begin(), Endings.end(), [&](std::string_view e) { return lower.ends_with(e); });
}

// The range of each whole-number option.
struct TIntRange {
  int Id;
  std::int32_t Min, Max;
};
// Options listed here are handled wholly by the loop in Apply and never reach its switch.
constexpr TIntRange kIntRanges[] = {{oCycles, 1, 1'000'000},
                                    {oJobs, 1, 1'000'000},
                                    {oThreads, 1, 64},
                                    {oQuality, 1, 100},
                                    {oTimelineCycle, 1, 1'000'000}};

// Applies one option with its value (empty for flags). Returns the error, or empty.
std::string Apply(TCommandLine& Line, int Id, std::string_view Value) {
  const std::string name = OptionName(Id);
  for (const TIntRange& r : kIntRanges) {
    if (r.Id != Id) continue;
    std::int32_t n = 0;
    // For example, "--threads 65" gives "--threads needs a whole number from 1 to 64, not "65"",
    // followed by any hint.
    const cli::TNumberFault fault = cli::ParseWholeNumber(Value, r.Min, r.Max, n);
    if (fault != cli::TNumberFault::nfNone)
      return name + " needs a whole number from " + std::to_string(r.Min) + " to " + std::to_string(r.Max) +
             ", not \"" + std::string(Value) + "\"" + NumberHint(fault);
    // Marks that options for the run were given, so the window front end refuses them later;
    // --timeline-cycle counts too.
    Line.TestOptionsGiven = true;
    if (Id == oCycles) Line.Test.Cycles = n;
    if (Id == oJobs) Line.Test.JobCount = n;
    if (Id == oThreads) Line.Test.ThreadCount = n;
    if (Id == oQuality) Line.Test.Workload.Quality = n;
    if (Id == oTimelineCycle) Line.Run.TimelineCycle = n;
    return "";
  }
  // Cases that break fall through to the final line that sets TestOptionsGiven. Cases that return
  // "" do not, except --verify, which sets it itself.
  switch (Id) {
    case oHeadless:
      Line.Headless = true;
      return "";
    case oHelp:
      Line.Help = true;
      return "";
    case oVersion:
      Line.Version = true;
      return "";
    case oVerify:
      Line.Run.Verify = true;
      Line.TestOptionsGiven = true;
      return "";
    case oOut:
      if (Value.empty()) return "--out needs a folder";
      Line.Test.OutputFolder = std::string(Value);
      break;
    case oSize:
      if (!ParsePageSize(Value, Line.Test.Workload.Width, Line.Test.Workload.Height))
        return "--size needs WIDTHxHEIGHT, each from 1 to 20000 (3000x2000 is the test page), not \"" +
               std::string(Value) + "\"";
      break;
    case oCompression: {
      // The name is lowercased first, so "JPEG" is accepted. The error lists every name from
      // CodingNames, joined by ", ".
      const auto coding = CodingByName(Lower(Value));
      if (!coding) {
        std::string names;
        for (const TCodingName& c : CodingNames()) names += (names.empty() ? "" : ", ") + std::string(c.Name);
        return "--compression needs one of " + names + ", not \"" + std::string(Value) + "\"";
      }
      Line.Test.Workload.Compression = coding->Compression;
      break;
    }
    case oJson:
      if (Value.empty()) return "--json needs a file name";
      Line.Run.JsonFile = std::string(Value);
      break;
    case oReport:
      if (!EndsWithAny(Value, {".html", ".htm"}))
        return "--report writes an HTML file: give a name ending in .html, not \"" + std::string(Value) +
               "\"";
      Line.Run.ReportFile = std::string(Value);
      break;
    case oRenderPage:
      if (!EndsWithAny(Value, {".png", ".ppm", ".pnm"}))
        return "--render-page writes PNG (.png) or PPM (.ppm, .pnm), not \"" + std::string(Value) + "\"";
      Line.RenderPage = std::string(Value);
      return "";
    case oBaseline:
      if (Value.empty()) return "--baseline needs the JSON report of an earlier run";
      // This case breaks, so --baseline also counts as an option for the run and the window
      // refuses it.
      Line.Compare.OldFile = std::string(Value);
      break;
    case oFailIfSlower: {
      double percent = -1;
      // A decimal from 0 to 1000 is accepted; percent only changes when parsing succeeds.
      const cli::TNumberFault fault = cli::ParseDecimalNumber(Value, 0, 1000, percent);
      if (fault != cli::TNumberFault::nfNone)
        return "--fail-if-slower needs a percentage from 0 to 1000, not \"" + std::string(Value) + "\"" +
               NumberHint(fault);
      Line.Compare.FailIfSlower = percent;
      return "";
    }
    case oAllowDifferent: {
      std::string error;
      const auto set = ParseDifferences(Value, error);
      if (!set) return error;
      Line.Compare.AllowDifferent = *set;
      return "";
    }
    default:
      // Any id without a case here yields "unknown option".
      return "unknown option";
  }
  Line.TestOptionsGiven = true;
  return "";
}

}  // namespace

TCommandLine ParseCommandLine(std::span<const std::string_view> Args) {
  TCommandLine line;
  // "compare" as the very first argument switches the mode and is removed before getopt sees the
  // rest.
  line.CompareCommand = !Args.empty() && Args.front() == "compare";
  if (line.CompareCommand) Args = Args.subspan(1);
  // getopt_long needs a mutable argv with a program name at index 0. storage owns the strings and
  // must outlive the loop, because optarg points into them.
  std::vector<std::string> storage = {"loadtest"};
  for (const std::string_view a : Args) storage.emplace_back(a);
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // '+': stop at the first argument that is no option; '-' (compare): hand
  // each one over in place (id 1) and go on; ':': report a missing value
  // apart from an unknown option. optind 0 makes glibc start afresh.
  optind = 0;
  // opterr = 0 stops getopt from printing its own messages; every error text is built below.
  opterr = 0;
  std::vector<int> seen;
  std::vector<std::string> files;
  bool qualityGiven = false;
  for (;;) {
    const int id = getopt_long(argc, argv.data(), line.CompareCommand ? "-:h" : "+:h", kOptions, nullptr);
    if (id == -1) break;
    // Id 1 only comes in compare's "-" mode, where non-option arguments are handed over in place.
    if (id == 1) {
      files.emplace_back(optarg);
      continue;
    }
    // The argument getopt just consumed, used to tell the '?' cases apart. "--verify=1" sets
    // optopt to oVerify and starts with "--", giving "--verify takes no value". "-x" gives the
    // unknown option "-x", and "--nope" leaves optopt 0 and gives the unknown option "--nope".
    const std::string given =
        optind >= 1 && optind <= argc ? storage[static_cast<std::size_t>(optind - 1)] : "";
    if (id == '?') {
      if (optopt != 0 && given.starts_with("--"))
        line.Error = OptionName(optopt) + " takes no value";
      else if (optopt != 0)
        line.Error = "unknown option \"-" + std::string(1, static_cast<char>(optopt)) + "\" (see --help)";
      else
        line.Error = "unknown option \"" + given + "\" (see --help)";
      break;
    }
    if (id == ':') {
      line.Error = OptionName(optopt) + " needs a value";
      break;
    }
    const bool takesValue = optarg != nullptr;
    // Flags may be repeated harmlessly; an option that takes a value is accepted only once.
    if (takesValue && std::find(seen.begin(), seen.end(), id) != seen.end()) {
      line.Error = OptionName(id) + " is given twice; give it once";
      break;
    }
    seen.push_back(id);
    if (id == oQuality) qualityGiven = true;
    // compare accepts only --help, --fail-if-slower and --allow-different. Any other option stops
    // parsing with an error.
    if (line.CompareCommand && id != oHelp && id != oFailIfSlower && id != oAllowDifferent) {
      line.Error =
          OptionName(id) + " does not apply to compare, which takes --fail-if-slower and --allow-different";
      break;
    }
    // Flags pass an empty value.
    line.Error = Apply(line, id, takesValue ? std::string_view(optarg) : std::string_view());
    if (!line.Error.empty()) break;
  }
  if (line.CompareCommand) {
    // After "--", getopt returns -1 and leaves the rest at optind; those arguments are taken as
    // files here. "compare a.json -- -b.json" gives the files a.json and -b.json.
    for (int i = optind; i < argc; ++i) files.emplace_back(argv[static_cast<std::size_t>(i)]);
    // A wrong file count is reported only when no other error came first and help was not asked
    // for. The files are recorded only when there are exactly two.
    if (line.Error.empty() && !line.Help && files.size() != 2)
      line.Error = "compare takes two run reports, OLD.json NEW.json, not " + std::to_string(files.size()) +
                   " (see --help)";
    if (files.size() == 2) {
      line.Compare.OldFile = files[0];
      line.Compare.NewFile = files[1];
    }
    return line;
  }
  // In '+' mode getopt stops at the first non-option and optind points at it, so "loadtest
  // --headless foo" names "foo".
  if (line.Error.empty() && optind < argc)
    line.Error = "unexpected argument \"" + storage[static_cast<std::size_t>(optind)] +
                 "\": loadtest takes options only (see --help)";
  // Outside compare, these options only make sense with --baseline.
  if (line.Error.empty() && line.Compare.OldFile.empty() &&
      (line.Compare.FailIfSlower || line.Compare.AllowDifferent != 0))
    line.Error = std::string(line.Compare.FailIfSlower ? "--fail-if-slower" : "--allow-different") +
                 " compares with a baseline: add --baseline OLD.json (or use loadtest compare)";
  // The checks run after all options are parsed, so they hold whatever order the options came in.
  if (line.Error.empty() && line.Run.TimelineCycle > line.Test.Cycles)
    line.Error = "--timeline-cycle " + std::to_string(line.Run.TimelineCycle) + " is beyond the run's " +
                 std::to_string(line.Test.Cycles) + " cycles";
  // This is refused whatever order --quality and --compression came in, because the coding is only
  // known once all options are parsed.
  if (line.Error.empty() && qualityGiven && line.Test.Workload.IsLossless())
    line.Error = "--quality applies to --compression jpeg and ojpeg only";
  // --render-page stands alone: any option for the run, or --headless, refuses it.
  if (line.Error.empty() && !line.RenderPage.empty() && (line.TestOptionsGiven || line.Headless))
    line.Error = "--render-page takes no other options";
  return line;
}

std::string UsageText() {
  std::string codings;
  // The coding list is built from CodingNames, so the usage text follows that table.
  for (const TCodingName& c : CodingNames()) codings += (codings.empty() ? "" : "|") + std::string(c.Name);
  return "Usage: loadtest [--headless [options]]\n"
         "       loadtest compare OLD.json NEW.json [--fail-if-slower PCT] [--allow-different LIST]\n"
         "       loadtest --render-page FILE.png|FILE.ppm\n"
         "\n"
         "Without --headless the load test window opens (when a display exists); its\n"
         "start button runs 100 cycles of 101 jobs on 7 worker threads.\n"
         "\n"
         "  --headless       run the cycles without a window; the log goes to standard\n"
         "                   output, progress and a summary to standard error; Ctrl-C,\n"
         "                   SIGTERM or SIGHUP stops the running cycle and ends the run\n"
         "                   (exit code 130, 143, 129; a second one ends it at once)\n"
         "  --cycles N       number of cycles (default 100)\n"
         "  --jobs N         jobs per cycle (default 101)\n"
         "  --threads N      worker threads, 1 to 64 (default 7)\n"
         "  --out DIR        output folder (default: $LOADTEST_OUT when set, else the\n"
         "                   folder Test beside the program; the window takes\n"
         "                   LOADTEST_OUT too)\n"
         "\n"
         "Workload (the defaults are the test page job: 3000x2000, jpeg, quality 80):\n"
         "  --size WxH       page size, 1 to 20000 each; the text stays where it\n"
         "                   stands on the 3000x2000 page\n"
         "  --compression C  TIFF coding: " +
         codings +
         "\n"
         "                   (the fax codings write the page reduced to 1 bit)\n"
         "  --quality N      JPEG quality 1 to 100, for jpeg and ojpeg\n"
         "\n"
         "Measuring:\n"
         "  --verify         after each cycle read every page back with libtiff and\n"
         "                   compare it with the rendered page: size, coding, tags,\n"
         "                   pixels (lossless codings exact; JPEG PSNR >= 30 dB from\n"
         "                   quality 50 up; fax at most 1 % of pixels off), and 75 % of\n"
         "                   every text line's ink kept; a failed page is an Error: line\n"
         "                   and an error of the run. Its time is reported apart from\n"
         "                   the cycle times.\n"
         "  --json FILE      write the run report as JSON (harness/run_report.schema.json)\n"
         "  --report FILE.html\n"
         "                   write the run report as one HTML page with plots\n"
         "  --timeline-cycle N\n"
         "                   the cycle the HTML report draws thread by thread\n"
         "                   (default: the slowest)\n"
         "  --baseline OLD.json\n"
         "                   compare this run with an earlier run's --json report at\n"
         "                   the end (as compare does, the comparison after the\n"
         "                   summary); OLD.json is read and its workload checked\n"
         "                   before the first cycle\n"
         "\n"
         "Comparing two runs (compare, or a run with --baseline):\n"
         "  For pages/s (good pages over the summed cycle times), the median cycle time\n"
         "  and the job latency p50, p90 and p99: NEW's figure over OLD's with a 95 %\n"
         "  bootstrap interval (2000 resamples of the cycles, for job percentiles each\n"
         "  with its jobs; fixed seed: the same files always give the same figures)\n"
         "  and a Mann-Whitney rank test; a figure is faster or slower only when\n"
         "  p < 0.05 and the interval lies wholly on one side of 1, otherwise no\n"
         "  difference was found. The last line reads\n"
         "  \"NEW ran 1.23 ± 0.05 times faster than OLD\" (by pages/s). Reports of\n"
         "  format loadtest-run-report/1 have no per-job records: job latency is then\n"
         "  compared through the cycles' own percentiles.\n"
         "  --fail-if-slower PCT\n"
         "                   exit 1 when NEW is slower (by the verdict on pages/s) and\n"
         "                   takes more than PCT % longer for the same pages\n"
         "  --allow-different LIST\n"
         "                   compare runs whose workload differs in what LIST names\n"
         "                   (size, coding, threads, jobs or all, comma-separated);\n"
         "                   otherwise such runs are refused\n"
         "\n"
         "  --render-page FILE\n"
         "                   render the test page in memory and write it as PNG\n"
         "                   (.png) or binary PPM (.ppm, .pnm), then exit\n"
         "  --version        print the version\n"
         "  --help, -h       this text\n"
         "\n"
         "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
         "Exit codes: 0 all pages written (and verified), 1 a job or page failed or the\n"
         "run could not start (an output path that cannot be written is refused before\n"
         "the first cycle), 2 bad usage, 130 interrupted by Ctrl-C, 143 by SIGTERM,\n"
         "129 by SIGHUP. compare: 0\n"
         "compared, 1 slower beyond --fail-if-slower, 2 a file that cannot be read or\n"
         "compared (not a run report, another format or another workload); a run with\n"
         "--baseline exits 2 for such a baseline and 1 when slower beyond the limit.\n";
}

// The order of the checks sets precedence: help wins over an error, an error over version, version
// over render-page, and render-page over compare. Without a display or a built window, the run
// falls back to headless without a message.
TFrontEnd ChooseFrontEnd(TCommandLine& Line, bool DisplayAvailable, bool WindowBuilt) {
  if (Line.Help) return TFrontEnd::feHelp;
  if (!Line.Error.empty()) return TFrontEnd::feError;
  if (Line.Version) return TFrontEnd::feVersion;
  if (!Line.RenderPage.empty()) return TFrontEnd::feRenderPage;
  if (Line.CompareCommand) return TFrontEnd::feCompare;
  if (Line.Headless || !DisplayAvailable || !WindowBuilt) return TFrontEnd::feHeadless;
  if (Line.TestOptionsGiven) {
    // Line is changed here, so the caller prints this error through the error front end.
    Line.Error = "the window takes no options: add --headless to run with them";
    return TFrontEnd::feError;
  }
  return TFrontEnd::feWindow;
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as no display.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunHeadless(const TLoadTestOptions& Options, const THeadlessOptions& Run, std::ostream& Out,
                std::ostream& Err, bool Progress) {
  // An empty TCompareOptions has no OldFile, so the run has no baseline.
  return RunHeadless(Options, Run, TCompareOptions{}, Out, Err, Progress);
}

int RunHeadless(const TLoadTestOptions& Options, const THeadlessOptions& Run, const TCompareOptions& Baseline,
                std::ostream& Out, std::ostream& Err, bool Progress) {
  std::optional<TRunData> baseline;
  // The baseline is read and its workload checked before any cycle runs, so a bad baseline costs
  // no run time. It exits 2, as compare does for a file it cannot read or compare.
  if (!Baseline.OldFile.empty()) {
    try {
      baseline = LoadRunReport(Baseline.OldFile);
    } catch (const TCompareError& e) {
      Err << "loadtest: " << e.what() << '\n';
      return 2;
    }
    const std::string mismatch =
        WorkloadMismatch(baseline->Workload, WorkloadKeyOf(Options), Baseline.AllowDifferent);
    if (!mismatch.empty()) {
      Err << "loadtest: the baseline " << Baseline.OldFile << " ran another workload: " << mismatch << '\n';
      return 2;
    }
  }
  const std::vector<std::string> problems = OutputPathProblems(Options, Run);
  if (!problems.empty()) {
    for (const std::string& p : problems) Err << "loadtest: " << p << '\n';
    Err << "loadtest: no cycle was run\n" << std::flush;
    // Exit 1, as for a run that could not start.
    return 1;
  }
  THeadlessView view(Out, Err, Progress, Options.Cycles, Options.JobCount);
  // The instrument writes its lines straight into the log, and can pump the view's queued lines
  // when it needs them out.
  TRunInstrument instrument(
      Options, Run, [&view](const std::string& Line) { view.AppendLine(Line); },
      [&view] { view.ProcessMessages(); });
  TLoadTestOptions options = Options;
  // The given routine, or else the one for the workload, is wrapped so the instrument measures
  // every job.
  options.JobRoutine =
      instrument.Wrap(Options.JobRoutine ? Options.JobRoutine : WorkloadJobRoutine(Options.Workload));
  options.OnCycleStart = [&instrument](std::int32_t Cycle) { instrument.CycleStarting(Cycle); };
  options.OnCycleEnd = [&instrument](std::int32_t Cycle, std::int64_t Milliseconds, const TJobMaker& Jobs) {
    // The instrument's result is handed back to the test's cycle loop.
    return instrument.CycleEnded(Cycle, Milliseconds, Jobs);
  };
  TLoadTest test(view, options);
  // Declared after test, so it is destroyed first: the handlers are restored and the target
  // cleared while the test still exists.
  const TInterruptScope interrupt(test);
  // Wall time of the run alone, passed to Finish in seconds.
  const TStopwatch watch = TStopwatch::StartNew();
  int code = 0;
  try {
    test.Run();
  } catch (const std::exception& e) {
    view.ClearProgress();
    Err << "loadtest: " << e.what() << '\n';
    // A run that throws still gets its summary and report files, with code 1.
    code = 1;
  }
  // What the window's message loop would still deliver after the start handler returned.
  view.ProcessMessages();
  view.ClearProgress();
  // Ended by a signal: 128 + its number, as the shell reports a program
  // the signal killed (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).
  const int endedBy = interrupt.Signal() != 0 ? interrupt.Signal() : test.AbortRequested() ? SIGINT : 0;
  const bool interrupted = endedBy != 0;
  // An interrupted run's code wins over a failed folder or error lines, because each later rule
  // only sets a code that is still 0.
  if (code == 0 && interrupted) code = 128 + endedBy;
  if (code == 0 && (test.Stats().FolderFailed || test.Stats().ErrorLines > 0)) code = 1;
  // Finish receives the elapsed seconds, the interrupted flag and the exit code as it stands now.
  const TRunReport report = instrument.Finish(
      test.Stats(), std::chrono::duration<double>(watch.Elapsed()).count(), interrupted, code);
  WriteSummary(Err, test.Stats(), report, instrument, Run.Verify, IsPlaceholder(Options.JobRoutine), endedBy);
  bool written = true;
  // WriteReportFile is called before the && test, so the HTML report is still written when the
  // JSON report failed.
  if (!Run.JsonFile.empty()) written = WriteReportFile(Run.JsonFile, report, WriteJsonReport, Err) && written;
  if (!Run.ReportFile.empty())
    written = WriteReportFile(Run.ReportFile, report, WriteHtmlReport, Err) && written;
  if (!written && code == 0) code = 1;
  // A report without a cycle is not compared, because reading it back would find no cycle to
  // compare. The comparison's result only sets the code when nothing else has.
  if (baseline && !report.Cycles.empty()) {
    const int compared = CompareWithBaseline(*baseline, Baseline, report, Err);
    if (compared != 0 && code == 0) code = compared;
  }
  return code;
}

int RunHeadless(const TLoadTestOptions& Options, std::ostream& Out, std::ostream& Err, bool Progress) {
  // The overload that takes only the test options runs with default headless options and no
  // baseline.
  return RunHeadless(Options, THeadlessOptions{}, Out, Err, Progress);
}
}  // namespace ie::harness
