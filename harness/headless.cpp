#include "harness/headless.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>

#include <imaging/platform/process.h>
#include <imaging/platform/stopwatch.h>
#include <imaging/platform/thread.h>

namespace ie::harness {

namespace {

struct TIntOption {
  std::string_view Name;
  std::int32_t TLoadTestOptions::*Field;
  std::int32_t Min;
  std::int32_t Max;
};

constexpr TIntOption kIntOptions[] = {
    {"--cycles", &TLoadTestOptions::Cycles, 1, 1'000'000},
    {"--jobs", &TLoadTestOptions::JobCount, 1, 1'000'000},
    {"--threads", &TLoadTestOptions::ThreadCount, 1, 64},
};

bool ParseInt(std::string_view Text, std::int32_t& Value) {
  const char* end = Text.data() + Text.size();
  const auto [ptr, ec] = std::from_chars(Text.data(), end, Value);
  return ec == std::errc() && ptr == end;
}

// The window's view for a run without a window: the log goes to a stream.
class THeadlessView final : public TLoadTestView {
 public:
  THeadlessView(std::ostream& Out, std::ostream& Err, bool Progress, std::int32_t Cycles, std::int32_t Jobs)
      : fOut(Out), fErr(Err), fProgress(Progress), fCycles(Cycles), fJobs(Jobs) {}

  TWindowHandle WindowHandle() override { return this; }
  void SetCaption(const std::string& Text) override {
    // The window shows the previous cycle's "Over" once its loop runs again,
    // which for any cycle longer than one 500 ms wait is before the next
    // cycle's lines. Without a window there is no loop: deliver here, so
    // each cycle's lines stay together however short the cycle was.
    ProcessMessages();
    fCycle = Text;
    fStarted.Start();
  }
  void SetCountText(const std::string& Text) override {
    if (!fProgress) return;
    fErr << "\r\033[Kcycle " << fCycle << '/' << fCycles << ", " << Text << '/' << fJobs << " jobs, "
         << std::fixed << std::setprecision(1) << static_cast<double>(fStarted.ElapsedMilliseconds()) / 1000.0
         << " s" << std::flush;
    fProgressShown = true;
  }
  void AppendLine(const std::string& Line) override {
    ClearProgress();
    fOut << Line << '\n' << std::flush;
  }
  void PostLogLine(const std::string& Line) override {
    const std::lock_guard<std::mutex> guard(fLock);
    fPosted.push_back(Line);
  }
  void ProcessMessages() override {
    CheckSynchronize();
    for (;;) {
      std::string line;
      {
        const std::lock_guard<std::mutex> guard(fLock);
        if (fPosted.empty()) break;
        line = std::move(fPosted.front());
        fPosted.pop_front();
      }
      AppendLine(line);
    }
  }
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

std::atomic<TLoadTest*> gInterruptTarget{nullptr};
volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
  if (TLoadTest* test = gInterruptTarget.load()) test->RequestAbort();
}

// Routes SIGINT to the run for as long as it lasts. The handler resets itself,
// so a second Ctrl-C ends the program at once.
class TInterruptScope {
 public:
  explicit TInterruptScope(TLoadTest& Test) {
    gInterrupted = 0;
    gInterruptTarget.store(&Test);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &fPrevious);
  }
  TInterruptScope(const TInterruptScope&) = delete;
  TInterruptScope& operator=(const TInterruptScope&) = delete;
  ~TInterruptScope() {
    sigaction(SIGINT, &fPrevious, nullptr);
    gInterruptTarget.store(nullptr);
  }
  bool Interrupted() const { return gInterrupted != 0; }

 private:
  struct sigaction fPrevious {};
};

bool IsPlaceholder(const TJobRoutine& Routine) {
  if (!Routine) return IsPlaceholder(DefaultJobRoutine());
  const auto* fn = Routine.target<void (*)(const TJob&)>();
  return fn != nullptr && *fn == &PlaceholderJob;
}

void WriteSummary(std::ostream& Err, const TLoadTestStats& Stats, double Seconds, bool Placeholder) {
  std::vector<std::int64_t> cycles = Stats.CycleMilliseconds;
  std::sort(cycles.begin(), cycles.end());
  const std::int64_t pages = Stats.JobsFinished - Stats.ErrorLines;
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "summary: " << cycles.size() << " cycles, " << pages
       << " pages written, " << Stats.ErrorLines << " errors, "
       << (Seconds > 0 ? static_cast<double>(pages) / Seconds : 0.0) << " pages/s";
  if (!cycles.empty()) {
    const std::size_t mid = cycles.size() / 2;
    const double median = cycles.size() % 2 != 0 ? static_cast<double>(cycles[mid])
                                                 : static_cast<double>(cycles[mid - 1] + cycles[mid]) / 2.0;
    line << ", median cycle " << median << " ms, slowest cycle " << cycles.back() << " ms";
  }
  line << ", peak RSS " << static_cast<double>(PeakResidentBytes()) / (1024.0 * 1024.0) << " MiB";
  if (Placeholder) line << " (placeholder job: no files written)";
  Err << line.str() << '\n' << std::flush;
}

}  // namespace

TCommandLine ParseCommandLine(std::span<const std::string_view> Args) {
  TCommandLine line;
  for (std::size_t i = 0; i < Args.size() && line.Error.empty(); ++i) {
    std::string_view arg = Args[i];
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= Args.size()) {
        line.Error = std::string(arg) + " needs a value";
        return false;
      }
      value = Args[++i];
      return true;
    };

    if ((arg == "--headless" || arg == "--help" || arg == "-h") && hasValue) {
      line.Error = std::string(arg) + " takes no value";
    } else if (arg == "--headless") {
      line.Headless = true;
    } else if (arg == "--help" || arg == "-h") {
      line.Help = true;
    } else if (arg == "--out") {
      if (!takeValue()) break;
      if (value.empty()) {
        line.Error = "--out needs a folder";
        break;
      }
      line.Test.OutputFolder = std::string(value);
      line.TestOptionsGiven = true;
    } else {
      const TIntOption* option = nullptr;
      for (const TIntOption& o : kIntOptions) {
        if (o.Name == arg) option = &o;
      }
      if (option == nullptr) {
        line.Error = "unknown option \"" + std::string(Args[i]) + "\" (see --help)";
        break;
      }
      if (!takeValue()) break;
      std::int32_t n = 0;
      if (!ParseInt(value, n) || n < option->Min || n > option->Max) {
        line.Error = std::string(arg) + " needs a whole number from " + std::to_string(option->Min) + " to " +
                     std::to_string(option->Max) + ", not \"" + std::string(value) + "\"";
        break;
      }
      line.Test.*(option->Field) = n;
      line.TestOptionsGiven = true;
    }
  }
  return line;
}

std::string UsageText() {
  return "Usage: loadtest [--headless [options]]\n"
         "\n"
         "Without --headless the load test window opens (when a display exists); its\n"
         "start button runs 100 cycles of 101 jobs on 7 worker threads.\n"
         "\n"
         "  --headless     run the cycles without a window; the log goes to standard\n"
         "                 output, progress and a summary to standard error; Ctrl-C\n"
         "                 stops the running cycle and ends the run (exit code 130)\n"
         "  --cycles N     number of cycles (default 100)\n"
         "  --jobs N       jobs per cycle (default 101)\n"
         "  --threads N    worker threads, 1 to 64 (default 7)\n"
         "  --out DIR      output folder (default: the folder Test beside the program)\n"
         "  --help, -h     this text\n"
         "\n"
         "  --render-page FILE.ppm\n"
         "                 render the test page in memory, write it as a PPM and exit\n";
}

TFrontEnd ChooseFrontEnd(TCommandLine& Line, bool DisplayAvailable, bool WindowBuilt) {
  if (Line.Help) return TFrontEnd::feHelp;
  if (!Line.Error.empty()) return TFrontEnd::feError;
  if (Line.Headless || !DisplayAvailable || !WindowBuilt) return TFrontEnd::feHeadless;
  if (Line.TestOptionsGiven) {
    Line.Error = "--cycles, --jobs, --threads and --out work only with --headless";
    return TFrontEnd::feError;
  }
  return TFrontEnd::feWindow;
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunHeadless(const TLoadTestOptions& Options, std::ostream& Out, std::ostream& Err, bool Progress) {
  THeadlessView view(Out, Err, Progress, Options.Cycles, Options.JobCount);
  TLoadTest test(view, Options);
  const TInterruptScope interrupt(test);
  const TStopwatch watch = TStopwatch::StartNew();
  int code = 0;
  try {
    test.Run();
  } catch (const std::exception& e) {
    view.ClearProgress();
    Err << "loadtest: " << e.what() << '\n';
    code = 1;
  }
  // What the window's message loop would still deliver after the start handler returned.
  view.ProcessMessages();
  view.ClearProgress();
  WriteSummary(Err, test.Stats(), std::chrono::duration<double>(watch.Elapsed()).count(),
               IsPlaceholder(Options.JobRoutine));
  if (code == 0 && (interrupt.Interrupted() || test.AbortRequested())) code = 130;
  if (code == 0 && test.Stats().FolderFailed) code = 1;
  return code;
}

}  // namespace ie::harness
