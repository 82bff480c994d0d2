/*
 * Reads load-test run reports (JSON) into TRunData and compares two runs figure by figure.
 * ReadRunReport parses the text, checks the format version, then reads the description and the
 * cycles, and reads the jobs only from format 2 on. The cycle numbers map to cycle positions, and
 * ReadJobs uses that map to file each job under its cycle. CompareRuns puts pages/s first, which
 * Headline and SlowerBeyond rely on, then cycle time and three job percentiles, plus notes.
 * WriteComparison prints the table, the notes and a headline. RunCompare ties these together into
 * an exit code of 0, 1 or 2.
 */
#include "harness/compare.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness/workload.h"

namespace ie::harness {

namespace {

using TJson = nlohmann::json;

// A format string is this prefix followed by a version in digits; versions 1 to kNewestFormat are
// read.
constexpr std::string_view kFormatPrefix = "loadtest-run-report/";
constexpr std::int32_t kNewestFormat = 2;

// Fixed decimals via printf, e.g. Fixed(1.23456, 2) gives "1.23"; snprintf cuts any text longer
// than the buffer.
std::string Fixed(double Value, int Decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", Decimals, Value);
  return buffer;
}

// Reads the fields of one report, naming the file and the field's path in
// every complaint.
class TReportReader {
 public:
  // The label, usually the file name, leads every complaint this reader raises.
  explicit TReportReader(std::string Label) : fLabel(std::move(Label)) {}

  // Throws TCompareError as "label: what"; being noreturn, callers need no value or return after a
  // Fail.
  [[noreturn]] void Fail(const std::string& What) const { throw TCompareError(fLabel + ": " + What); }

  // Path is the dotted path of Object, such as "cycles[3].latency_ms", so a complaint names
  // exactly which field is missing or mistyped.
  const TJson& Field(const TJson& Object, const std::string& Path, const char* Name) const {
    if (!Object.is_object()) Fail(Path + " is not an object");
    const auto it = Object.find(Name);
    if (it == Object.end()) Fail(Join(Path, Name) + " is missing");
    return *it;
  }
  // Times and rates, from 0 to 1e15 (31,000 years in milliseconds): sums
  // and products of them stay finite. JSON has no infinity, but 1e999 reads as one.
  double Number(const TJson& Object, const std::string& Path, const char* Name) const {
    const TJson& v = Field(Object, Path, Name);
    if (!v.is_number()) Fail(Join(Path, Name) + " is not a number");
    const double d = v.get<double>();
    // Written negated so that NaN, which fails every comparison, is refused too; an infinity read
    // from 1e999 fails the upper bound.
    if (!(d >= 0 && d <= 1e15)) Fail(Join(Path, Name) + " is not a number from 0 to 1e15");
    return d;
  }
  // Takes unsigned or signed JSON integers within ±INT32_MAX, so INT32_MIN is refused as well; a
  // float such as 3.0 is not an integer to nlohmann and fails. Example: 4294967296 is unsigned and
  // above kMax, so it fails; -5 passes.
  std::int32_t Integer(const TJson& Object, const std::string& Path, const char* Name) const {
    const TJson& v = Field(Object, Path, Name);
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= kMax
                                             : v.is_number_integer() && v.get<std::int64_t>() >= -kMax &&
                                                   v.get<std::int64_t>() <= kMax;
    if (!fits) Fail(Join(Path, Name) + " is not a whole number (of at most 9 digits)");
    // Every value that reaches here fits in int32, so the int64 read and the cast are exact.
    return static_cast<std::int32_t>(v.get<std::int64_t>());
  }
  bool Boolean(const TJson& Object, const std::string& Path, const char* Name) const {
    const TJson& v = Field(Object, Path, Name);
    if (!v.is_boolean()) Fail(Join(Path, Name) + " is not true or false");
    return v.get<bool>();
  }
  std::string String(const TJson& Object, const std::string& Path, const char* Name) const {
    const TJson& v = Field(Object, Path, Name);
    if (!v.is_string()) Fail(Join(Path, Name) + " is not a string");
    return v.get<std::string>();
  }
  const TJson& Array(const TJson& Object, const std::string& Path, const char* Name) const {
    const TJson& v = Field(Object, Path, Name);
    if (!v.is_array()) Fail(Join(Path, Name) + " is not an array");
    return v;
  }
  // A descriptive string that may be absent in older reports; empty then.
  static std::string OptionalString(const TJson& Object, const char* Name) {
    // Never fails: a non-object, a missing field or a non-string all give the empty string.
    if (!Object.is_object()) return "";
    const auto it = Object.find(Name);
    return it != Object.end() && it->is_string() ? it->get<std::string>() : "";
  }

 private:
  // Join("", "format") gives "format"; Join("options", "width") gives "options.width".
  static std::string Join(const std::string& Path, const char* Name) {
    return Path.empty() ? std::string(Name) : Path + "." + Name;
  }
  std::string fLabel;
};

// Returns the report's format version or fails. A document without "format" is refused with a hint
// on how to write a report.
std::int32_t ReadFormat(const TReportReader& R, const TJson& Doc) {
  if (!Doc.is_object() || !Doc.contains("format"))
    R.Fail("not a loadtest run report (no \"format\"; write one with loadtest --headless --json FILE)");
  const std::string format = R.String(Doc, "", "format");
  std::int32_t version = 0;
  if (format.starts_with(kFormatPrefix)) {
    const std::string number = format.substr(kFormatPrefix.size());
    // Digits only and at most five of them, so stoi cannot overflow. "loadtest-run-report/02"
    // reads as 2; "loadtest-run-report/" and "loadtest-run-report/1.5" leave version 0 and fail
    // below.
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number.size() < 6)
      version = std::stoi(number);
  }
  if (version < 1) R.Fail("format \"" + format + "\" is not a loadtest run report");
  if (version > kNewestFormat)
    R.Fail("format \"" + format + "\" is newer than this loadtest reads (loadtest-run-report/1 and /" +
           std::to_string(kNewestFormat) + ")");
  return version;
}

// "program" and "options" with their six fields are required. "machine" and "provenance" are
// optional, and so is each of their fields, which come out empty when absent. A load average that
// is not a number leaves Run's own value in place.
void ReadDescription(const TReportReader& R, const TJson& Doc, TRunData& Run) {
  Run.Program = R.String(Doc, "", "program");
  // A "machine" that is not an object is ignored rather than refused.
  if (const auto m = Doc.find("machine"); m != Doc.end() && m->is_object()) {
    Run.Host = TReportReader::OptionalString(*m, "host");
    Run.Cpu = TReportReader::OptionalString(*m, "cpu");
    if (const auto l = m->find("load_average_1min"); l != m->end() && l->is_number())
      Run.LoadAverage = l->get<double>();
  }
  if (const auto p = Doc.find("provenance"); p != Doc.end()) {
    Run.Commit = TReportReader::OptionalString(*p, "commit");
    Run.BuildType = TReportReader::OptionalString(*p, "build_type");
    Run.Compiler = TReportReader::OptionalString(*p, "compiler");
    Run.TempFs = TReportReader::OptionalString(*p, "temp_fs");
    Run.OutFs = TReportReader::OptionalString(*p, "out_fs");
  }
  const TJson& o = R.Field(Doc, "", "options");
  Run.Workload.Width = R.Integer(o, "options", "width");
  Run.Workload.Height = R.Integer(o, "options", "height");
  Run.Workload.Compression = R.String(o, "options", "compression");
  Run.Workload.Quality = R.Integer(o, "options", "quality");
  Run.Workload.Threads = R.Integer(o, "options", "threads");
  Run.Workload.JobsPerCycle = R.Integer(o, "options", "jobs");
}

// The cycles, less the last one of a run cut short. Returns the numbers of
// the cycles kept, each with its place in Run's cycle figures.
std::map<std::int32_t, std::size_t> ReadCycles(const TReportReader& R, const TJson& Doc, TRunData& Run) {
  // Only a "totals" object that holds the key is consulted; the key must then be a boolean.
  const TJson& cycles = R.Array(Doc, "", "cycles");
  bool interrupted = false;
  if (const auto t = Doc.find("totals"); t != Doc.end() && t->is_object() && t->contains("interrupted"))
    interrupted = R.Boolean(*t, "totals", "interrupted");
  std::size_t count = cycles.size();
  // The count > 0 guard keeps an empty array from wrapping the count around.
  if (interrupted && count > 0) {
    --count;
    Run.Notes.push_back("the run was interrupted: its last cycle, cut short, is left out");
  }
  std::map<std::int32_t, std::size_t> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const TJson& c = cycles[i];
    const std::string path = "cycles[" + std::to_string(i) + "]";
    // Cycle numbers must be unique. The map sends each number to i, which is also that cycle's
    // index in every Cycle* vector, because each kept cycle pushes exactly one entry to each of
    // them.
    if (!kept.emplace(R.Integer(c, path, "cycle"), i).second)
      R.Fail(path + ".cycle repeats an earlier cycle");
    const double ms = R.Number(c, path, "elapsed_ms");
    const std::int32_t errors = R.Integer(c, path, "errors");
    // Good pages are the jobs less the errors, floored at 0 below: 10 jobs with 12 errors count 0
    // pages.
    const double pages = static_cast<double>(R.Integer(c, path, "jobs")) - errors;
    Run.CycleMilliseconds.push_back(ms);
    Run.CyclePages.push_back(std::max(0.0, pages));
    Run.CyclePagesPerSecond.push_back(R.Number(c, path, "pages_per_second"));
    Run.Errors += errors;
    const TJson& latency = R.Field(c, path, "latency_ms");
    // Percentiles are taken only from cycles that timed any job, so CycleP50, CycleP90 and
    // CycleP99 may be shorter than the cycle list.
    if (R.Integer(latency, path + ".latency_ms", "count") > 0) {
      Run.CycleP50.push_back(R.Number(latency, path + ".latency_ms", "p50"));
      Run.CycleP90.push_back(R.Number(latency, path + ".latency_ms", "p90"));
      Run.CycleP99.push_back(R.Number(latency, path + ".latency_ms", "p99"));
    }
  }
  // Checked after the loop, so the complaint can tell an empty array from one that held only an
  // interrupted cycle.
  if (Run.CycleMilliseconds.empty())
    R.Fail(cycles.empty() ? "the run has no cycle to compare" : "the run has no complete cycle to compare");
  return kept;
}

// Only the cycles in Cycles count. A job of any other cycle, the interrupted one included, is
// skipped before its other fields are checked.
void ReadJobs(const TReportReader& R, const TJson& Doc, const std::map<std::int32_t, std::size_t>& Cycles,
              TRunData& Run) {
  const TJson& jobs = R.Array(Doc, "", "jobs");
  Run.HasJobs = true;
  // One latency list per kept cycle, at the position the map gives.
  Run.CycleJobMilliseconds.assign(Run.CycleMilliseconds.size(), {});
  std::size_t failed = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TJson& j = jobs[i];
    const std::string path = "jobs[" + std::to_string(i) + "]";
    const auto cycle = Cycles.find(R.Integer(j, path, "cycle"));
    if (cycle == Cycles.end()) continue;
    // Failed jobs are counted for the note but not timed.
    if (!R.Boolean(j, path, "ok")) {
      ++failed;
      continue;
    }
    const double start = R.Number(j, path, "start_s"), end = R.Number(j, path, "end_s");
    // Durations go in as milliseconds, e.g. start_s 1.5 and end_s 1.75 give 250 ms.
    if (!(end >= start)) R.Fail(path + " ends (end_s) before it starts (start_s)");
    Run.JobMilliseconds.push_back((end - start) * 1000.0);
    Run.CycleJobMilliseconds[cycle->second].push_back((end - start) * 1000.0);
  }
  if (failed > 0)
    Run.Notes.push_back(std::to_string(failed) + " failed job" + (failed == 1 ? " is" : "s are") +
                        " left out of the job latencies");
}

// Gives text such as "640x480 jpeg q90, 100 jobs a cycle, 4 threads"; quality appears only for the
// codings UsesQuality names.
std::string WorkloadText(const TRunWorkloadKey& W) {
  std::string s = std::to_string(W.Width) + "x" + std::to_string(W.Height) + " " + W.Compression;
  if (W.Compression == "jpeg" || W.Compression == "ojpeg") s += " q" + std::to_string(W.Quality);
  return s + ", " + std::to_string(W.JobsPerCycle) + " jobs a cycle, " + std::to_string(W.Threads) +
         (W.Threads == 1 ? " thread" : " threads");
}

bool UsesQuality(const std::string& Compression) { return Compression == "jpeg" || Compression == "ojpeg"; }

// The smallest two-sided p-value the exact rank test can give for samples of M and N values.
double SmallestPValue(std::size_t M, std::size_t N) {
  double arrangements = 1;  // C(M + N, M)
  for (std::size_t i = 1; i <= M; ++i)
    arrangements = arrangements * static_cast<double>(N + i) / static_cast<double>(i);
  return std::min(1.0, 2.0 / arrangements);
}

// A difference needs both a rank test below alpha and an interval wholly on one side of 1. Ratios
// are NEW/OLD. With HigherIsFaster, as for pages/s, an interval above 1 means faster; for figures
// where it is false, such as times, above 1 means slower.
TVerdict VerdictOf(const TMetricComparison& M) {
  if (!M.Ratio.Valid) return TVerdict::vUnavailable;
  if (M.Test.PValue >= kRankTestAlpha) return TVerdict::vNoDifference;
  const bool above = M.Ratio.Low > 1.0, below = M.Ratio.High < 1.0;
  if (!above && !below) return TVerdict::vNoDifference;
  return above == M.HigherIsFaster ? TVerdict::vFaster : TVerdict::vSlower;
}

// A figure over samples of plain values (cycle times or job latencies) by one statistic.
TMetricComparison CompareValues(std::string Name, std::string Unit, std::string Over,
                                const std::vector<double>& Old, const std::vector<double>& New,
                                const TValueStatistic& Statistic, const TBootstrapOptions& Options) {
  // With an empty side it returns early, carrying only the counts and Why.
  TMetricComparison m;
  m.Name = std::move(Name);
  m.Unit = std::move(Unit);
  m.Over = std::move(Over);
  m.OldCount = Old.size();
  m.NewCount = New.size();
  if (Old.empty() || New.empty()) {
    m.Why = std::string(Old.empty() ? "OLD" : "NEW") + " has no " + m.Over + " to measure";
    return m;
  }
  // The statistic takes a mutable span and may reorder it, so it works on a copy and Old and New
  // stay intact for the bootstrap.
  std::vector<double> copy = Old;
  m.Old = Statistic(copy);
  copy = New;
  m.New = Statistic(copy);
  m.Ratio = BootstrapRatio(Old, New, Statistic, Options);
  m.Test = MannWhitneyU(Old, New);
  if (!m.Ratio.Valid) m.Why = "OLD's figure is 0";
  m.Verdict = VerdictOf(m);
  return m;
}

// Pages/s over the cycles: their good pages over their summed time, which
// weighs every second alike however the pages fell into cycles.
TMetricComparison ComparePagesPerSecond(const TRunData& Old, const TRunData& New,
                                        const TBootstrapOptions& Options) {
  // The rate of a set of cycles is summed pages over summed time. Cycles of 50 pages in 2000 ms
  // and 10 pages in 500 ms give 60 × 1000 / 2500 = 24 pages/s, where the mean of their rates, 25
  // and 20, would give 22.5. No time at all gives 0.
  TMetricComparison m;
  m.Name = "pages/s";
  m.Over = "cycles";
  m.HigherIsFaster = true;
  m.OldCount = Old.CycleMilliseconds.size();
  m.NewCount = New.CycleMilliseconds.size();
  const auto rate = [](const TRunData& Run) {
    return [&Run](std::span<const std::size_t> Members) {
      double pages = 0, ms = 0;
      for (const std::size_t i : Members) {
        pages += Run.CyclePages[i];
        ms += Run.CycleMilliseconds[i];
      }
      return ms > 0 ? pages * 1000.0 / ms : 0.0;
    };
  };
  // One index vector serves both runs: it is filled 0 to OldCount−1, then resized to NewCount and
  // refilled in full.
  std::vector<std::size_t> all(m.OldCount);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  m.Old = rate(Old)(all);
  all.resize(m.NewCount);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  m.New = rate(New)(all);
  // This overload resamples cycle indexes and applies the rate to each chosen set, so a cycle's
  // pages and time always stay together.
  m.Ratio = BootstrapRatio(m.OldCount, rate(Old), m.NewCount, rate(New), Options);
  // The rank test uses the per-cycle rates the report recorded, not rates recomputed here.
  m.Test = MannWhitneyU(Old.CyclePagesPerSecond, New.CyclePagesPerSecond);
  if (!m.Ratio.Valid) m.Why = "OLD wrote no page in measurable time";
  m.Verdict = VerdictOf(m);
  return m;
}

// A job latency percentile, its interval from resampling whole cycles with their jobs.
TMetricComparison CompareJobPercentile(std::string Name, double Q, const TRunData& Old, const TRunData& New,
                                       const TBootstrapOptions& Options) {
  // CompareValues gives the point figures, a single-job interval and a rank test on single jobs.
  // The interval is then replaced by one from resampling whole cycles, while the rank test stays
  // as it was.
  const TValueStatistic quantile = [Q](std::span<double> V) { return NearestRankQuantile(V, Q); };
  TMetricComparison m = CompareValues(std::move(Name), "ms", "jobs", Old.JobMilliseconds, New.JobMilliseconds,
                                      quantile, Options);
  // A side without jobs keeps the explanation CompareValues gave.
  if (m.Verdict == TVerdict::vUnavailable) return m;
  const auto byCycles = [&quantile](const TRunData& Run) {
    // The buffer persists across calls, hence mutable, and is cleared each time. The quantile is
    // taken over the concatenated jobs of the chosen cycles.
    return [&quantile, &Run, buffer = std::vector<double>()](std::span<const std::size_t> Cycles) mutable {
      buffer.clear();
      for (const std::size_t c : Cycles)
        buffer.insert(buffer.end(), Run.CycleJobMilliseconds[c].begin(), Run.CycleJobMilliseconds[c].end());
      return quantile(buffer);
    };
  };
  m.Ratio = BootstrapRatio(Old.CycleJobMilliseconds.size(), byCycles(Old), New.CycleJobMilliseconds.size(),
                           byCycles(New), Options);
  if (!m.Ratio.Valid) m.Why = "OLD's figure is 0";
  m.Verdict = VerdictOf(m);
  return m;
}

// For example "prog, commit X (Release), on host, load 0.50; 10 cycles, 200 jobs". Load is shown
// only when it is 0 or more, and jobs only for reports that had them.
std::string Describe(const TRunData& Run) {
  std::string s = Run.Program;
  if (!Run.Commit.empty()) s += ", commit " + Run.Commit;
  if (!Run.BuildType.empty()) s += " (" + Run.BuildType + ")";
  if (!Run.Host.empty()) s += ", on " + Run.Host;
  if (Run.LoadAverage >= 0) s += ", load " + Fixed(Run.LoadAverage, 2);
  s += "; " + std::to_string(Run.CycleMilliseconds.size()) + " cycles";
  if (Run.HasJobs) s += ", " + std::to_string(Run.JobMilliseconds.size()) + " jobs";
  return s;
}

// vUnavailable, and any value outside the four cases, reads "not compared".
std::string VerdictText(TVerdict V) {
  switch (V) {
    case TVerdict::vFaster:
      return "faster";
    case TVerdict::vSlower:
      return "slower";
    case TVerdict::vNoDifference:
      return "no difference found";
    case TVerdict::vUnavailable:
      break;
  }
  return "not compared";
}

// Tiny p-values print as "< 0.0001", and Headline then leaves out its "= ".
std::string PValueText(const TRankTest& T) {
  if (T.PValue < 0.0001) return "< 0.0001";
  return Fixed(T.PValue, 4);
}

// Figures without a unit get two decimals, those with a unit one: ValueText(12.345, "ms") gives
// "12.3 ms".
std::string ValueText(double Value, const std::string& Unit) {
  return Fixed(Value, Unit.empty() ? 2 : 1) + (Unit.empty() ? "" : " " + Unit);
}

}  // namespace

// Builds the same key a report yields, with the coding given by name so it matches the report's
// string.
TRunWorkloadKey WorkloadKeyOf(const TLoadTestOptions& Options) {
  TRunWorkloadKey k;
  k.Width = Options.Workload.Width;
  k.Height = Options.Workload.Height;
  k.Compression = CodingName(Options.Workload.Compression);
  k.Quality = Options.Workload.Quality;
  k.Threads = Options.ThreadCount;
  k.JobsPerCycle = Options.JobCount;
  return k;
}

// Splits on commas, and each word must match exactly. "size,jobs" gives dfSize | dfJobs; "all"
// sets all four flags; a repeated word changes nothing. An empty word, as in "" or "size,", fails
// with Error set.
std::optional<unsigned> ParseDifferences(std::string_view List, std::string& Error) {
  constexpr std::pair<std::string_view, unsigned> kWords[] = {
      {"size", dfSize},
      {"coding", dfCoding},
      {"threads", dfThreads},
      {"jobs", dfJobs},
      {"all", dfSize | dfCoding | dfThreads | dfJobs}};
  unsigned set = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = List.find(',', start);
    const std::string_view word =
        List.substr(start, comma == std::string_view::npos ? List.npos : comma - start);
    const auto it =
        std::find_if(std::begin(kWords), std::end(kWords), [&](const auto& w) { return w.first == word; });
    if (it == std::end(kWords)) {
      Error = "--allow-different takes size, coding, threads, jobs or all, comma-separated, not \"" +
              std::string(word) + "\"";
      return std::nullopt;
    }
    set |= it->second;
    if (comma == std::string_view::npos) return set;
    start = comma + 1;
  }
}

// Callers see only TCompareError. Parse errors and nlohmann's type and range errors are both
// rethrown that way, labelled.
TRunData ReadRunReport(std::istream& In, const std::string& Label) {
  const TReportReader reader(Label);
  TJson doc;
  try {
    doc = TJson::parse(In);
  } catch (const TJson::exception& e) {
    // nlohmann's messages start "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
    std::string what = e.what();
    // Strips nlohmann's bracketed id so the message starts at "parse error…".
    if (const std::size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    reader.Fail("not JSON (" + what + ")");
  }
  TRunData run;
  run.Label = Label;
  // Outside the second try: ReadFormat reads only through String, which checks the type before any
  // get.
  run.Format = ReadFormat(reader, doc);
  try {
    ReadDescription(reader, doc, run);
    const std::map<std::int32_t, std::size_t> cycles = ReadCycles(reader, doc, run);
    // Format-1 reports have no per-job records, so HasJobs stays as TRunData starts it.
    if (run.Format >= 2) ReadJobs(reader, doc, cycles, run);
  } catch (const TJson::exception& e) {
    reader.Fail(std::string("a value is out of range (") + e.what() + ")");
  }
  return run;
}

TRunData LoadRunReport(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  // errno is read right after the failed open; the file name doubles as the label.
  if (!in) throw TCompareError("cannot read \"" + FileName + "\": " + std::strerror(errno));
  return ReadRunReport(in, FileName);
}

// Every difference that Allowed does not cover is collected, and each flag word is listed once.
// For example: "size 640x480 against 800x600, threads 1 against 4; add --allow-different
// size,threads to compare them anyway". An empty string means the workloads match.
std::string WorkloadMismatch(const TRunWorkloadKey& Old, const TRunWorkloadKey& New, unsigned Allowed) {
  std::vector<std::string> differences, words;
  const auto differ = [&](unsigned Kind, const char* Word, const std::string& What) {
    if ((Allowed & Kind) != 0) return;
    differences.push_back(What);
    if (std::find(words.begin(), words.end(), Word) == words.end()) words.emplace_back(Word);
  };
  if (Old.Width != New.Width || Old.Height != New.Height)
    differ(dfSize, "size",
           "size " + std::to_string(Old.Width) + "x" + std::to_string(Old.Height) + " against " +
               std::to_string(New.Width) + "x" + std::to_string(New.Height));
  // Quality is compared only when both runs use the same coding and that coding uses quality.
  if (Old.Compression != New.Compression)
    differ(dfCoding, "coding", "coding " + Old.Compression + " against " + New.Compression);
  else if (UsesQuality(Old.Compression) && Old.Quality != New.Quality)
    differ(dfCoding, "coding",
           "quality " + std::to_string(Old.Quality) + " against " + std::to_string(New.Quality));
  if (Old.Threads != New.Threads)
    differ(dfThreads, "threads",
           "threads " + std::to_string(Old.Threads) + " against " + std::to_string(New.Threads));
  if (Old.JobsPerCycle != New.JobsPerCycle)
    differ(
        dfJobs, "jobs",
        "jobs a cycle " + std::to_string(Old.JobsPerCycle) + " against " + std::to_string(New.JobsPerCycle));
  if (differences.empty()) return "";
  std::string s;
  for (const std::string& d : differences) s += (s.empty() ? "" : ", ") + d;
  std::string w;
  for (const std::string& d : words) w += (w.empty() ? "" : ",") + d;
  return s + "; add --allow-different " + w + " to compare them anyway";
}

// The order of Metrics matters: pages/s must come first, since Headline and SlowerBeyond read the
// front entry.
TComparison CompareRuns(const TRunData& Old, const TRunData& New, const TBootstrapOptions& Options) {
  TComparison c;
  c.OldLabel = Old.Label;
  c.NewLabel = New.Label;
  c.Metrics.push_back(ComparePagesPerSecond(Old, New, Options));
  c.Metrics.push_back(CompareValues("cycle time (median)", "ms", "cycles", Old.CycleMilliseconds,
                                    New.CycleMilliseconds, Median, Options));
  constexpr std::pair<const char*, double> kPercentiles[] = {{"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}};
  if (Old.HasJobs && New.HasJobs) {
    // Whole cycles are resampled only when both runs have enough of them; otherwise single jobs
    // are resampled and a note says so.
    const bool byCycles =
        std::min(Old.CycleMilliseconds.size(), New.CycleMilliseconds.size()) >= kCycleResamplingMinCycles;
    for (const auto& [name, q] : kPercentiles) {
      const TValueStatistic quantile = [q = q](std::span<double> V) { return NearestRankQuantile(V, q); };
      c.Metrics.push_back(byCycles
                              ? CompareJobPercentile(std::string("job ") + name, q, Old, New, Options)
                              : CompareValues(std::string("job ") + name, "ms", "jobs", Old.JobMilliseconds,
                                              New.JobMilliseconds, quantile, Options));
    }
    if (!byCycles)
      c.Notes.push_back("fewer than " + std::to_string(kCycleResamplingMinCycles) +
                        " cycles: the job latency intervals resample single jobs, as if the machine's speed "
                        "had not drifted within the run");
  } else {
    // When either side lacks job records, each percentile is compared as the median over cycles of
    // each cycle's own figure.
    const std::vector<double>* oldSeries[] = {&Old.CycleP50, &Old.CycleP90, &Old.CycleP99};
    const std::vector<double>* newSeries[] = {&New.CycleP50, &New.CycleP90, &New.CycleP99};
    for (std::size_t i = 0; i < 3; ++i)
      c.Metrics.push_back(CompareValues(std::string("job ") + kPercentiles[i].first + " (cycles' median)",
                                        "ms", "cycles", *oldSeries[i], *newSeries[i], Median, Options));
    // If OLD has job records, it is NEW that lacks them, and the other way round.
    c.Notes.push_back(std::string(Old.HasJobs   ? "NEW has"
                                  : New.HasJobs ? "OLD has"
                                                : "OLD and NEW have") +
                      " no per-job records (format /1): job latency is compared through each cycle's "
                      "own percentile, the median over the cycles");
  }
  // Each run's reading notes are carried over with OLD or NEW in front.
  for (const auto& [run, name] : {std::pair{&Old, "OLD"}, std::pair{&New, "NEW"}})
    for (const std::string& note : run->Notes) c.Notes.push_back(std::string(name) + ": " + note);
  const std::size_t m = Old.CycleMilliseconds.size(), n = New.CycleMilliseconds.size();
  // Warns when so few cycles are present that even the most extreme ranking cannot reach alpha.
  if (SmallestPValue(m, n) >= kRankTestAlpha)
    c.Notes.push_back("with " + std::to_string(m) + " and " + std::to_string(n) +
                      " cycles the rank test cannot tell the cycle figures apart at p < 0.05 "
                      "(4 cycles each is the least that can)");
  // Machines count as different only when both hosts are known; the CPU string is compared as
  // well.
  if (!Old.Host.empty() && !New.Host.empty() && (Old.Host != New.Host || Old.Cpu != New.Cpu))
    c.Notes.push_back("the runs are from different machines (" + Old.Host + " against " + New.Host + ")");
  // Builds and file systems as the reports give them; a side that does not say is no difference.
  const std::pair<const char*, std::string TRunData::*> kProvenance[] = {
      {"build type", &TRunData::BuildType},
      {"compiler", &TRunData::Compiler},
      {"temporary folder's file system", &TRunData::TempFs},
      {"output folder's file system", &TRunData::OutFs}};
  // Runs over the four fields through member pointers, with one message format for all of them.
  for (const auto& [what, field] : kProvenance)
    if (!(Old.*field).empty() && !(New.*field).empty() && Old.*field != New.*field)
      c.Notes.push_back(std::string("the runs differ in the ") + what + ": " + Old.*field + " against " +
                        New.*field);
  if (Old.Errors > 0 || New.Errors > 0)
    c.Notes.push_back("errors: " + std::to_string(Old.Errors) + " in OLD, " + std::to_string(New.Errors) +
                      " in NEW; pages/s counts good pages only");
  return c;
}

// Turns the ratio so the factor is at least 1. An estimate of 0.8 with an interval from 0.75 to
// 0.85 reads as OLD 1.25 times faster, from 1/0.85 ≈ 1.176 to 1/0.75 ≈ 1.333. The ± is half the
// interval's width, and three decimals are used when that is under 0.01.
std::string Headline(const TComparison& Comparison) {
  const TMetricComparison& m = Comparison.Metrics.front();
  if (!m.Ratio.Valid) return "pages/s cannot be compared: " + m.Why;
  const bool newFaster = m.Ratio.Estimate >= 1.0;
  const double factor = newFaster ? m.Ratio.Estimate : 1.0 / m.Ratio.Estimate;
  const double low = newFaster ? m.Ratio.Low : 1.0 / m.Ratio.High;
  const double high = newFaster ? m.Ratio.High : 1.0 / m.Ratio.Low;
  const double spread = (high - low) / 2.0;
  const int decimals = spread < 0.01 ? 3 : 2;
  std::string verdict;
  switch (m.Verdict) {
    case TVerdict::vFaster:
      verdict = Comparison.NewLabel + " is faster";
      break;
    case TVerdict::vSlower:
      verdict = Comparison.NewLabel + " is slower";
      break;
    default:
      verdict = "no difference found";
  }
  return (newFaster ? Comparison.NewLabel : Comparison.OldLabel) + " ran " + Fixed(factor, decimals) + " ± " +
         Fixed(spread, decimals) + " times faster than " +
         (newFaster ? Comparison.OldLabel : Comparison.NewLabel) + " (pages/s, 95 % interval " +
         Fixed(low, decimals) + " to " + Fixed(high, decimals) + "; rank test p " +
         (m.Test.PValue < 0.0001 ? "" : "= ") + PValueText(m.Test) + ": " + verdict + ")";
}

void WriteComparison(const TComparison& Comparison, const TRunData& Old, const TRunData& New,
                     std::ostream& Out) {
  Out << "OLD  " << Old.Label << ": " << Describe(Old) << '\n'
      << "NEW  " << New.Label << ": " << Describe(New) << '\n';
  // The workload is printed once only when nothing at all differs (Allowed 0), even if the
  // comparison was allowed to go ahead.
  if (WorkloadMismatch(Old.Workload, New.Workload, 0).empty())
    Out << "workload: " << WorkloadText(Old.Workload) << '\n';
  else
    Out << "workload: OLD " << WorkloadText(Old.Workload) << "; NEW " << WorkloadText(New.Workload) << '\n';
  Out << '\n';
  using TRow = std::array<std::string, 7>;
  // The first row is the header; each figure adds one row. A figure without a valid ratio shows
  // dashes and its reason.
  std::vector<TRow> rows = {{"figure", "OLD", "NEW", "NEW/OLD", "95 % interval", "p", "verdict (NEW)"}};
  for (const TMetricComparison& m : Comparison.Metrics) {
    const std::string name =
        m.Name + ", " + std::to_string(m.OldCount) + "/" + std::to_string(m.NewCount) + " " + m.Over;
    if (m.Ratio.Valid)
      rows.push_back({name, ValueText(m.Old, m.Unit), ValueText(m.New, m.Unit), Fixed(m.Ratio.Estimate, 3),
                      Fixed(m.Ratio.Low, 3) + " to " + Fixed(m.Ratio.High, 3), PValueText(m.Test),
                      VerdictText(m.Verdict)});
    else
      rows.push_back({name, ValueText(m.Old, m.Unit), ValueText(m.New, m.Unit), "-", "-", "-",
                      "not compared: " + m.Why});
  }
  // Names and the interval read from the left, numbers line up on the right; the verdict ends the line.
  constexpr bool kLeft[] = {true, false, false, false, true, false, true};
  // Each column is as wide as its widest cell, header included.
  std::array<std::size_t, 7> width{};
  for (const TRow& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  for (const TRow& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      // The last column gets no padding, so lines carry no trailing spaces.
      const std::string pad(i + 1 < r.size() ? width[i] - r[i].size() : 0, ' ');
      line += (i == 0 ? "" : "  ") + (kLeft[i] ? r[i] + pad : pad + r[i]);
    }
    Out << line << '\n';
  }
  if (!Comparison.Notes.empty()) Out << '\n';
  for (const std::string& note : Comparison.Notes) Out << "note: " << note << '\n';
  Out << '\n' << Headline(Comparison) << '\n';
}

// Reads the pages/s figure. An estimate of 0.8 means the same pages take (1.25 − 1) × 100 = 25 %
// longer. The percentage is returned only when the verdict is slower and the figure strictly
// exceeds Percent.
std::optional<double> SlowerBeyond(const TComparison& Comparison, double Percent) {
  const TMetricComparison& m = Comparison.Metrics.front();
  if (m.Verdict != TVerdict::vSlower || m.Ratio.Estimate <= 0) return std::nullopt;
  const double longer = (1.0 / m.Ratio.Estimate - 1.0) * 100.0;
  if (longer > Percent) return longer;
  return std::nullopt;
}

// Returns 2 for an unreadable report or a workload mismatch, 1 when NEW is slower beyond
// --fail-if-slower, and 0 otherwise.
int RunCompare(const TCompareOptions& Options, std::ostream& Out, std::ostream& Err) {
  TRunData oldRun, newRun;
  try {
    oldRun = LoadRunReport(Options.OldFile);
    newRun = LoadRunReport(Options.NewFile);
  } catch (const TCompareError& e) {
    Err << "loadtest: " << e.what() << '\n';
    return 2;
  }
  if (const std::string mismatch = WorkloadMismatch(oldRun.Workload, newRun.Workload, Options.AllowDifferent);
      !mismatch.empty()) {
    Err << "loadtest: " << Options.OldFile << " and " << Options.NewFile
        << " ran different workloads: " << mismatch << '\n';
    return 2;
  }
  // Uses CompareRuns' default bootstrap options.
  const TComparison comparison = CompareRuns(oldRun, newRun);
  WriteComparison(comparison, oldRun, newRun, Out);
  // Flushed so the table is out before any complaint written to Err.
  Out << std::flush;
  if (Options.FailIfSlower) {
    if (const auto longer = SlowerBeyond(comparison, *Options.FailIfSlower)) {
      Err << "loadtest: " << Options.NewFile << " is slower than " << Options.OldFile << ": it takes "
          << Fixed(*longer, 1) << " % longer for the same pages, beyond --fail-if-slower "
          << Fixed(*Options.FailIfSlower, 1) << '\n';
      return 1;
    }
  }
  return 0;
}

}  // namespace ie::harness
