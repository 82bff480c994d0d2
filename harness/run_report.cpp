/*
 * Turns a TRunReport into a JSON document and a single HTML page with inline SVG plots. Both
 * writers draw on the same derived figures (PagesPerSecond, LatencyOf, SpreadOfRun, PhaseTotals,
 * the verification counts), so the two outputs agree. Text passes through JsonString or Html
 * before it is written, and numbers pass through Number, which keeps them short and finite. Most
 * plots share TPlot, which fixes a canvas, maps data to pixels and gathers SVG markup until Finish
 * closes it. ThreadTimeline draws its own taller canvas with the same margins.
 */
#include "harness/run_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "harness/verify.h"

namespace ie::harness {

namespace {

// Bytes in a mebibyte. It scales the MiB figures and is also the per-cycle growth threshold of the
// heap warning.
constexpr double kMiB = 1024.0 * 1024.0;

// Prints with Decimals places, then trims trailing zeros and a bare point: 2.500 gives "2.5" and
// 3.000 gives "3". The point check stops whole numbers printed with no decimals from losing zeros,
// so "120" stays "120".
std::string Number(double Value, int Decimals = 3) {
  // NaN and infinities have no JSON form, so they print as 0.
  if (!std::isfinite(Value)) return "0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", Decimals, Value);
  std::string s = buffer;
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value such as -0.0001 prints as "-0.000", is trimmed to "-0", and is shown as
  // "0".
  return s == "-0" ? "0" : s;
}

// Escapes quotes, backslashes and control characters for a JSON string literal and wraps the
// result in quotes. All other bytes, UTF-8 sequences included, pass through unchanged.
std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  for (const char ch : Text) {
    // Read as unsigned so that bytes of 0x80 and above are not negative and are not caught by the
    // control-character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Escapes the characters that would open a tag or an entity, plus double quotes. Every use in this
// file puts the result in element content or a title, never in an attribute.
std::string Html(const std::string& Text) {
  std::string out;
  for (const char c : Text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Bool(bool Value) { return Value ? "true" : "false"; }

std::string LatencyJson(const TLatency& L) {
  return "{\"count\": " + std::to_string(L.Count) + ", \"p50\": " + Number(L.P50) +
         ", \"p90\": " + Number(L.P90) + ", \"p99\": " + Number(L.P99) + ", \"max\": " + Number(L.Max) + "}";
}

std::string SpreadJson(const TSpread& S) {
  return "{\"count\": " + std::to_string(S.Count) + ", \"mean\": " + Number(S.Mean) +
         ", \"stddev\": " + Number(S.StdDev) + ", \"min\": " + Number(S.Min) +
         ", \"median\": " + Number(S.Median) + ", \"max\": " + Number(S.Max) +
         ", \"outliers\": " + std::to_string(S.Outliers) + "}";
}

// Colour and label per job phase, indexed like PhaseMilliseconds, so entry p of each array
// describes the same phase in every plot, key and table.
constexpr std::array<const char*, kJobPhaseCount> kPhaseColours = {"#4a7bd0", "#8e44ad", "#e67e22", "#5b9b5b",
                                                                   "#999999"};
constexpr std::array<const char*, kJobPhaseCount> kPhaseLabels = {"render", "append", "copy out",
                                                                  "encode + write", "free"};

// Each phase's milliseconds summed over the jobs of Cycle (0: all cycles).
std::array<double, kJobPhaseCount> PhaseTotals(const TRunReport& R, std::int32_t Cycle) {
  // Scans every job on each call, so PhaseSharePlot, which calls this once per cycle, costs cycles
  // times jobs.
  std::array<double, kJobPhaseCount> sum{};
  for (const TJobRecord& j : R.Jobs)
    if (Cycle == 0 || j.Cycle == Cycle)
      for (std::size_t p = 0; p < sum.size(); ++p) sum[p] += j.PhaseMilliseconds[p];
  return sum;
}

// There is one TPageCheck per verified page, so the number of checks is the number of verified
// pages.
std::int64_t VerifiedPages(const TRunReport& R) { return static_cast<std::int64_t>(R.Checks.size()); }
std::int64_t FailedPages(const TRunReport& R) {
  return std::count_if(R.Checks.begin(), R.Checks.end(), [](const TPageCheck& c) { return !c.Ok; });
}

// --- plots ---------------------------------------------------------------

constexpr int kPlotW = 760, kPlotH = 260, kLeft = 64, kRight = 16, kTop = 28, kBottom = 44;

// A round step for about Count ticks over 0 .. Max.
double TickStep(double Max, int Count) {
  // A Max of zero or less would make log10 undefined, so the step falls back to 1.
  if (Max <= 0) return 1;
  const double raw = Max / Count;
  // The power of ten at or below the raw step. The loop picks the first of 1, 2, 2.5, 5 or 10
  // times it that reaches raw. Example: Max 730 and Count 5 give raw 146, magnitude 100, and a
  // step of 200.
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * magnitude >= raw) return m * magnitude;
  return 10 * magnitude;
}

// The constructor writes the background, title, horizontal grid with y labels, axis titles and
// axes. The drawing methods then add marks in call order, each painting over earlier ones, and
// Finish returns the markup with the closing tag.
class TPlot {
 public:
  TPlot(std::string Title, std::string XLabel, std::string YLabel, double XMin, double XMax, double YMax)
      : fXMin(XMin), fXMax(XMax > XMin ? XMax : XMin + 1) {
    const double step = TickStep(YMax, 5);
    // fYMax must be set here, before any call to Y. The top is rounded up to whole steps: YMax 730
    // with step 200 gives 800, and YMax 0 gives step 1 and a top of 1.
    fYMax = std::max(step, std::ceil(YMax / step) * step);
    fSvg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotW << "\" height=\"" << kPlotH
         << "\" viewBox=\"0 0 " << kPlotW << ' ' << kPlotH
         << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
         << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
         << "<text x=\"" << kLeft << "\" y=\"16\" font-size=\"13\" font-weight=\"bold\">" << Html(Title)
         << "</text>\n";
    // Half a step of slack keeps the top grid line when repeated additions of step drift just
    // above fYMax.
    for (double y = 0; y <= fYMax + step / 2; y += step) {
      const double py = Y(y);
      fSvg << "<line x1=\"" << kLeft << "\" x2=\"" << kPlotW - kRight << "\" y1=\"" << Number(py, 1)
           << "\" y2=\"" << Number(py, 1) << "\" stroke=\"#e0e0e0\"/>\n"
           << "<text x=\"" << kLeft - 6 << "\" y=\"" << Number(py + 4, 1) << "\" text-anchor=\"end\">"
           << Number(y, 2) << "</text>\n";
    }
    fSvg << "<text transform=\"translate(14," << (kTop + (kPlotH - kTop - kBottom) / 2)
         << ") rotate(-90)\" text-anchor=\"middle\">" << Html(YLabel) << "</text>\n"
         << "<text x=\"" << (kLeft + (kPlotW - kLeft - kRight) / 2) << "\" y=\"" << kPlotH - 6
         << "\" text-anchor=\"middle\">" << Html(XLabel) << "</text>\n"
         << "<line x1=\"" << kLeft << "\" x2=\"" << kPlotW - kRight << "\" y1=\"" << Y(0) << "\" y2=\""
         << Y(0) << "\" stroke=\"#333\"/>\n<line x1=\"" << kLeft << "\" x2=\"" << kLeft << "\" y1=\"" << kTop
         << "\" y2=\"" << Y(0) << "\" stroke=\"#333\"/>\n";
  }
  // Maps fXMin..fXMax linearly onto the pixels between the margins, 64 to 744.
  double X(double V) const { return kLeft + (V - fXMin) / (fXMax - fXMin) * (kPlotW - kLeft - kRight); }
  // SVG y grows downwards, so 0 maps to the bottom of the plot area at 216 and fYMax to its top at
  // 28.
  double Y(double V) const { return kTop + (1.0 - V / fYMax) * (kPlotH - kTop - kBottom); }

  void XTick(double V, const std::string& Label) {
    fSvg << "<line x1=\"" << Number(X(V), 1) << "\" x2=\"" << Number(X(V), 1) << "\" y1=\"" << Y(0)
         << "\" y2=\"" << Y(0) + 4 << "\" stroke=\"#333\"/>\n<text x=\"" << Number(X(V), 1) << "\" y=\""
         << Y(0) + 16 << "\" text-anchor=\"middle\">" << Html(Label) << "</text>\n";
  }
  // Starts at the first multiple of the step at or above fXMin. The tiny slack keeps a tick that
  // falls exactly on fXMax.
  void XTicks() {
    const double step = TickStep(fXMax - fXMin, 8);
    for (double v = std::ceil(fXMin / step) * step; v <= fXMax + 1e-9; v += step) XTick(v, Number(v, 2));
  }
  // A bar from 0 up to V, at least one pixel wide so that narrow bins stay visible.
  void Bar(double X0, double X1, double V, const std::string& Colour, const std::string& Tip) {
    fSvg << "<rect x=\"" << Number(X(X0), 1) << "\" y=\"" << Number(Y(V), 1) << "\" width=\""
         << Number(std::max(1.0, X(X1) - X(X0)), 1) << "\" height=\"" << Number(Y(0) - Y(V), 1)
         << "\" fill=\"" << Colour << "\"><title>" << Html(Tip) << "</title></rect>\n";
  }
  // A bar from V0 up to V1.
  void Stack(double X0, double X1, double V0, double V1, const std::string& Colour, const std::string& Tip) {
    // The height is clamped at 0, so a V1 below V0 draws nothing rather than a negative height.
    fSvg << "<rect x=\"" << Number(X(X0), 1) << "\" y=\"" << Number(Y(V1), 1) << "\" width=\""
         << Number(std::max(1.0, X(X1) - X(X0)), 1) << "\" height=\""
         << Number(std::max(0.0, Y(V0) - Y(V1)), 1) << "\" fill=\"" << Colour << "\"><title>" << Html(Tip)
         << "</title></rect>\n";
  }
  // An empty series writes nothing rather than an empty polyline.
  void Line(const std::vector<std::pair<double, double>>& Points, const std::string& Colour) {
    if (Points.empty()) return;
    fSvg << "<polyline fill=\"none\" stroke=\"" << Colour << "\" stroke-width=\"1.5\" points=\"";
    for (const auto& [x, y] : Points) fSvg << Number(X(x), 1) << ',' << Number(Y(y), 1) << ' ';
    fSvg << "\"/>\n";
  }
  // A dashed vertical line at V.
  void Marker(double V, const std::string& Colour) {
    fSvg << "<line x1=\"" << Number(X(V), 1) << "\" x2=\"" << Number(X(V), 1) << "\" y1=\"" << kTop
         << "\" y2=\"" << Y(0) << "\" stroke=\"" << Colour
         << "\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/>\n";
  }
  // A line of coloured words under the title: the key to the markers.
  void Key(const std::vector<std::pair<std::string, std::string>>& Items) {
    fSvg << "<text x=\"" << kPlotW - kRight << "\" y=\"16\" text-anchor=\"end\">";
    for (std::size_t i = 0; i < Items.size(); ++i)
      fSvg << "<tspan fill=\"" << Items[i].second << "\">" << Html(Items[i].first)
           << (i + 1 < Items.size() ? " \u00B7 " : "") << "</tspan>";
    fSvg << "</text>\n";
  }
  // A shaded span of the x axis, labelled at the top.
  void Band(double X0, double X1, const std::string& Fill, const std::string& Label) {
    // At least half a pixel wide so that a very short cycle still shows. The fill is translucent
    // so the grid shows through it.
    fSvg << "<rect x=\"" << Number(X(X0), 1) << "\" y=\"" << kTop << "\" width=\""
         << Number(std::max(0.5, X(X1) - X(X0)), 1) << "\" height=\"" << Number(Y(0) - kTop, 1)
         << "\" fill=\"" << Fill << "\" fill-opacity=\"0.6\"/>\n";
    if (!Label.empty())
      fSvg << "<text x=\"" << Number(X(X0) + 3, 1) << "\" y=\"" << kTop + 10 << "\" fill=\"#666\">"
           << Html(Label) << "</text>\n";
  }
  std::string Finish() { return fSvg.str() + "</svg>\n"; }

 private:
  double fXMin, fXMax, fYMax = 1;
  std::ostringstream fSvg;
};

// Puts one bar per cycle at x equal to its cycle number, on a range of 0.5 to n + 0.5. This
// centres bars numbered 1 to n with 0.4 on each side. Cycles with job errors or failed
// verifications are drawn red.
std::string PagesPerSecondPlot(const TRunReport& R) {
  double top = 0;
  for (const TCycleRecord& c : R.Cycles) top = std::max(top, c.PagesPerSecond);
  const double n = static_cast<double>(std::max<std::size_t>(R.Cycles.size(), 1));
  TPlot plot("Pages per second, per cycle", "cycle", "pages/s", 0.5, n + 0.5, top);
  // Labels about 20 ticks at most: with 100 cycles every fifth one is labelled, and with fewer
  // than 40 every one is.
  const std::size_t every = std::max<std::size_t>(1, R.Cycles.size() / 20);
  for (std::size_t i = 0; i < R.Cycles.size(); ++i) {
    const TCycleRecord& c = R.Cycles[i];
    const double x = static_cast<double>(c.Cycle);
    const bool bad = c.JobErrors + c.VerifyFailures > 0;
    plot.Bar(x - 0.4, x + 0.4, c.PagesPerSecond, bad ? "#d9534f" : "#4a7bd0",
             "cycle " + std::to_string(c.Cycle) + ": " + Number(c.PagesPerSecond, 2) + " pages/s, " +
                 std::to_string(c.Milliseconds) + " ms");
    if (i % every == 0) plot.XTick(x, std::to_string(c.Cycle));
  }
  return plot.Finish();
}

// A histogram of every job's latency in 40 equal bins, with markers at the quantiles in All, which
// must describe the same jobs.
std::string LatencyPlot(const TRunReport& R, const TLatency& All) {
  std::vector<double> ms;
  for (const TJobRecord& j : R.Jobs) ms.push_back(j.Milliseconds);
  // Two per cent of headroom keeps the slowest job inside the last bin. The 1 ms floor keeps bins
  // nonzero when every job took no time. Example: a Max of 500 ms gives a top of 510 and bins
  // 12.75 ms wide, and the 500 ms job lands in bin 39.
  const double top = std::max(1.0, All.Max * 1.02);
  const int bins = 40;
  const double width = top / bins;
  std::vector<int> counts(bins, 0);
  // min puts any value at or beyond top into the last bin.
  for (const double v : ms)
    counts[static_cast<std::size_t>(std::min(bins - 1, static_cast<int>(v / width)))]++;
  // With no jobs every count is 0, and TPlot then raises the top to 1.
  const int most = counts.empty() ? 1 : *std::max_element(counts.begin(), counts.end());
  TPlot plot("Job latency (worker's clock), " + std::to_string(ms.size()) + " jobs", "milliseconds per job",
             "jobs", 0, top, most);
  // Each bar ends at b·w + 0.98·w, leaving a gap of 2 % of a bin before the next one.
  for (int b = 0; b < bins; ++b)
    plot.Bar(b * width, (b + 1) * width * 0.98 + b * width * 0.02, counts[static_cast<std::size_t>(b)],
             "#5b9b5b",
             Number(b * width, 0) + " to " + Number((b + 1) * width, 0) +
                 " ms: " + std::to_string(counts[static_cast<std::size_t>(b)]) + " jobs");
  plot.XTicks();
  plot.Marker(All.P50, "#333");
  plot.Marker(All.P90, "#b36b00");
  plot.Marker(All.P99, "#c0392b");
  plot.Key({{"p50 " + Number(All.P50, 0) + " ms", "#333"},
            {"p90 " + Number(All.P90, 0) + " ms", "#b36b00"},
            {"p99 " + Number(All.P99, 0) + " ms", "#c0392b"},
            {"max " + Number(All.Max, 0) + " ms", "#333"}});
  return plot.Finish();
}

// Plots resident memory in MiB when Memory is set, otherwise CPU use in cores, against the
// samples' seconds, over one band per cycle.
std::string OverTimePlot(const TRunReport& R, bool Memory) {
  double top = 0;
  std::vector<std::pair<double, double>> points;
  for (const TSample& s : R.Samples) {
    const double v = Memory ? static_cast<double>(s.ResidentBytes) / kMiB : s.CpuCores;
    points.emplace_back(s.Seconds, v);
    top = std::max(top, v);
  }
  // The CPU plot's top is at least the core count, so the reference line at full use stays in
  // range. The factor 1.1 below leaves headroom above the highest point.
  if (!Memory) top = std::max(top, static_cast<double>(R.Machine.Cores));
  // The last sample's time ends the x axis. With no samples the axis spans 1 second.
  const double end = R.Samples.empty() ? 1.0 : R.Samples.back().Seconds;
  TPlot plot(Memory ? "Resident memory over the run" : "CPU over the run (1.0 = one core busy)",
             R.Verify ? "seconds (blue: the cycles; white between them: verification)"
                      : "seconds (blue: the cycles)",
             Memory ? "MiB" : "cores", 0, end, top * 1.1);
  // The cycles as bands; what lies between two of them is verification and set-up.
  for (const TCycleRecord& c : R.Cycles)
    plot.Band(c.StartSeconds, c.EndSeconds, "#e8f0fb",
              R.Cycles.size() <= 12 ? "cycle " + std::to_string(c.Cycle) : "");
  // Ticks and lines are written after the bands so that they paint on top of them.
  plot.XTicks();
  if (!Memory && R.Machine.Cores > 0) plot.Line({{0, R.Machine.Cores}, {end, R.Machine.Cores}}, "#999");
  plot.Line(points, Memory ? "#8e44ad" : "#e67e22");
  return plot.Finish();
}

// Where the jobs' time went, cycle by cycle: each bar is 100 % of the time
// the cycle's jobs ran, in phases.
std::string PhaseSharePlot(const TRunReport& R) {
  // Turns each cycle's phase times into percentages that stack to 100. A cycle whose jobs recorded
  // no phase time gets no bar.
  const double n = static_cast<double>(std::max<std::size_t>(R.Cycles.size(), 1));
  TPlot plot("Where the jobs' time goes, per cycle (share of job time)", "cycle", "% of job time", 0.5,
             n + 0.5, 100);
  const std::size_t every = std::max<std::size_t>(1, R.Cycles.size() / 20);
  for (std::size_t i = 0; i < R.Cycles.size(); ++i) {
    const TCycleRecord& c = R.Cycles[i];
    const std::array<double, kJobPhaseCount> sum = PhaseTotals(R, c.Cycle);
    double total = 0;
    for (const double v : sum) total += v;
    const double x = static_cast<double>(c.Cycle);
    double base = 0;
    for (std::size_t p = 0; p < sum.size() && total > 0; ++p) {
      // Example: phases of 300, 100, 50, 40 and 10 ms sum to 500 and stack as 60, 20, 10, 8 and 2
      // %.
      const double share = sum[p] / total * 100.0;
      // The per-job figure in the tooltip divides by at least 1, so a cycle with no jobs does not
      // divide by zero.
      plot.Stack(x - 0.4, x + 0.4, base, base + share, kPhaseColours[p],
                 "cycle " + std::to_string(c.Cycle) + ": " + kPhaseLabels[p] + " " + Number(share, 1) +
                     " %, " + Number(sum[p] / std::max(1, c.Jobs), 1) + " ms per job");
      base += share;
    }
    if (i % every == 0) plot.XTick(x, std::to_string(c.Cycle));
  }
  std::vector<std::pair<std::string, std::string>> key;
  for (std::size_t p = 0; p < kPhaseLabels.size(); ++p) key.emplace_back(kPhaseLabels[p], kPhaseColours[p]);
  plot.Key(key);
  return plot.Finish();
}

// One cycle, thread by thread: each job a bar from its start to its
// end, coloured by phase.
std::string ThreadTimeline(const TRunReport& R, const TCycleRecord& Cycle, bool Chosen) {
  // Lanes follow the largest thread index seen, with thread numbers counted from 0.
  std::int32_t threads = 0;
  double end = static_cast<double>(Cycle.Milliseconds);
  for (const TJobRecord& j : R.Jobs)
    if (j.Cycle == Cycle.Cycle) {
      threads = std::max(threads, j.Thread + 1);
      // The axis spans the cycle's recorded time or the last job's end after the cycle start,
      // whichever is later, so no job is cut off.
      end = std::max(end, (j.EndSeconds - Cycle.StartSeconds) * 1000.0);
    }
  const int lane = 22;
  // 22 pixels per thread lane between the usual top and bottom margins, with at least one lane
  // even for an empty cycle.
  const int height = kTop + std::max(1, threads) * lane + kBottom;
  const double left = kLeft, right = kPlotW - kRight;
  const auto x = [&](double Ms) {
    // Milliseconds map to their fraction of end, clamped to the plot. The max with 1 avoids
    // dividing by zero.
    return left + std::clamp(Ms / std::max(end, 1.0), 0.0, 1.0) * (right - left);
  };
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotW << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << kPlotW << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n<text x=\"" << kLeft
      << "\" y=\"16\" font-size=\"13\" font-weight=\"bold\">Threads in cycle " << Cycle.Cycle << " ("
      << (Chosen ? "chosen" : "the slowest") << ", " << Cycle.Milliseconds << " ms)</text>\n<text x=\""
      << kPlotW - kRight << "\" y=\"16\" text-anchor=\"end\">";
  for (std::size_t p = 0; p < kPhaseLabels.size(); ++p)
    svg << "<tspan fill=\"" << kPhaseColours[p] << "\">" << kPhaseLabels[p]
        << (p + 1 < kPhaseLabels.size() ? " \u00B7 " : "") << "</tspan>";
  svg << "</text>\n";
  for (std::int32_t t = 0; t < threads; ++t)
    svg << "<text x=\"" << kLeft - 6 << "\" y=\"" << kTop + t * lane + 15 << "\" text-anchor=\"end\">thread "
        << t << "</text>\n";
  for (const TJobRecord& j : R.Jobs) {
    if (j.Cycle != Cycle.Cycle) continue;
    const double y = kTop + j.Thread * lane + 3;
    // Phases are laid end to end from the job's start in array order. The coloured parts therefore
    // show how long each phase took, not when it began.
    double at = (j.StartSeconds - Cycle.StartSeconds) * 1000.0;
    for (std::size_t p = 0; p < j.PhaseMilliseconds.size(); ++p) {
      const double ms = j.PhaseMilliseconds[p];
      // A phase with no recorded time draws no rectangle.
      if (ms <= 0) continue;
      svg << "<rect x=\"" << Number(x(at), 1) << "\" y=\"" << Number(y, 1) << "\" width=\""
          << Number(std::max(0.5, x(at + ms) - x(at)), 1) << "\" height=\"" << lane - 6 << "\" fill=\""
          << kPhaseColours[p] << "\"><title>job " << j.Job << ": " << kPhaseLabels[p] << " " << Number(ms, 1)
          << " ms</title></rect>\n";
      at += ms;
    }
    // The job's outline, red when it failed.
    const double x0 = x((j.StartSeconds - Cycle.StartSeconds) * 1000.0);
    const double x1 = x((j.EndSeconds - Cycle.StartSeconds) * 1000.0);
    // The outline spans the job's recorded start to end, so any time not covered by phases shows
    // as a gap inside it. A failed job's error text is escaped into the tooltip.
    svg << "<rect x=\"" << Number(x0, 1) << "\" y=\"" << Number(y, 1) << "\" width=\""
        << Number(std::max(0.5, x1 - x0), 1) << "\" height=\"" << lane - 6 << "\" fill=\"none\" stroke=\""
        << (j.Error ? "#c0392b" : "#ffffff") << "\" stroke-width=\"1\"><title>job " << j.Job << ", "
        << Number(j.Milliseconds, 1) << " ms" << (j.Error ? ", failed: " + Html(j.ErrorText) : "")
        << "</title></rect>\n";
  }
  const int axis = kTop + std::max(1, threads) * lane;
  svg << "<line x1=\"" << kLeft << "\" x2=\"" << kPlotW - kRight << "\" y1=\"" << axis << "\" y2=\"" << axis
      << "\" stroke=\"#333\"/>\n";
  const double step = TickStep(end, 8);
  // Ticks run from 0 to end at a round step. The slack keeps a tick that falls exactly on end.
  for (double v = 0; v <= end + 1e-9; v += step)
    svg << "<line x1=\"" << Number(x(v), 1) << "\" x2=\"" << Number(x(v), 1) << "\" y1=\"" << axis
        << "\" y2=\"" << axis + 4 << "\" stroke=\"#333\"/>\n<text x=\"" << Number(x(v), 1) << "\" y=\""
        << axis + 16 << "\" text-anchor=\"middle\">" << Number(v, 0) << "</text>\n";
  svg << "<text x=\"" << (kLeft + (kPlotW - kLeft - kRight) / 2) << "\" y=\"" << height - 6
      << "\" text-anchor=\"middle\">milliseconds since the cycle's start (white outline: one job; red: it "
         "failed)</text>\n</svg>\n";
  return svg.str();
}

}  // namespace

// Verification time is subtracted from the wall time because verification runs apart from the
// cycles. Example: 60 s with 12000 ms of verification leaves 48 s, and 2400 pages give 50 pages/s.
// A remainder of zero or less gives 0.
double PagesPerSecond(const TRunReport& R) {
  const double seconds = R.Seconds - R.VerifyMilliseconds / 1000.0;
  return seconds > 0 ? static_cast<double>(R.Pages) / seconds : 0.0;
}

// Uses the same time base as PagesPerSecond, with megabytes counted as 10^6 bytes.
double MegabytesPerSecond(const TRunReport& R) {
  const double seconds = R.Seconds - R.VerifyMilliseconds / 1000.0;
  return seconds > 0 ? static_cast<double>(R.BytesWritten) / 1e6 / seconds : 0.0;
}

// Cycle times and per-cycle rates come from the cycle records and job latencies from the job
// records, in that order in the result.
TRunSpread SpreadOfRun(const TRunReport& R) {
  std::vector<double> cycles, rates, jobs;
  for (const TCycleRecord& c : R.Cycles) {
    cycles.push_back(static_cast<double>(c.Milliseconds));
    rates.push_back(c.PagesPerSecond);
  }
  for (const TJobRecord& j : R.Jobs) jobs.push_back(j.Milliseconds);
  return {SpreadOf(cycles), SpreadOf(rates), SpreadOf(jobs)};
}

// Produces text like "12.5 ± 1.2 ms (min 10, median 12.4, max 16; 1 outlier of 10)". An empty Unit
// also drops the space before it.
std::string DescribeSpread(const TSpread& S, const std::string& Unit, int Decimals) {
  const std::string unit = Unit.empty() ? "" : " " + Unit;
  return Number(S.Mean, Decimals) + " \u00B1 " + Number(S.StdDev, Decimals) + unit + " (min " +
         Number(S.Min, Decimals) + ", median " + Number(S.Median, Decimals) + ", max " +
         Number(S.Max, Decimals) + "; " + std::to_string(S.Outliers) +
         (S.Outliers == 1 ? " outlier" : " outliers") + " of " + std::to_string(S.Count) + ")";
}

// Nearest-rank quantiles. The vector is taken by value, so sorting leaves the caller's order
// alone. An empty list gives Count 0 and zero quantiles.
TLatency LatencyOf(std::vector<double> Milliseconds) {
  TLatency l;
  l.Count = static_cast<std::int32_t>(Milliseconds.size());
  if (Milliseconds.empty()) return l;
  std::sort(Milliseconds.begin(), Milliseconds.end());
  const auto rank = [&](double p) {
    const auto n = static_cast<double>(Milliseconds.size());
    // k is the 1-based rank ceil(p·n), kept between 1 and n. Example: with 20 jobs, p50 is the
    // 10th smallest, and p99 is rank ceil(19.8) = 20, the maximum.
    const auto k = static_cast<std::size_t>(std::max(1.0, std::ceil(p * n)));
    return Milliseconds[std::min(k, Milliseconds.size()) - 1];
  };
  l.P50 = rank(0.50);
  l.P90 = rank(0.90);
  l.P99 = rank(0.99);
  l.Max = Milliseconds.back();
  return l;
}

// Warns about resources that grew across the cycles. Fewer than two cycles give no warning.
std::vector<std::string> LeakWarnings(const std::vector<TCycleRecord>& Cycles) {
  std::vector<std::string> warnings;
  if (Cycles.size() < 2) return warnings;
  const auto series = [&](auto Field) {
    std::string s;
    // Field is a pointer to an integer member, so one lambda can list any such column as "40, 41,
    // 43".
    for (const TCycleRecord& c : Cycles) s += (s.empty() ? "" : ", ") + std::to_string(c.*Field);
    return s;
  };
  // Only the last cycle is compared with the first, so growth that later falls back to its start
  // raises no warning. The message still lists every cycle's value.
  if (Cycles.back().OpenFileDescriptors > Cycles.front().OpenFileDescriptors)
    warnings.push_back("open file descriptors grew from cycle to cycle: " +
                       series(&TCycleRecord::OpenFileDescriptors));
  if (Cycles.back().TemporaryFiles > Cycles.front().TemporaryFiles)
    warnings.push_back("temporary files of the run stayed behind, more each cycle: " +
                       series(&TCycleRecord::TemporaryFiles));
  // The heap warning needs at least three cycles, with every step growing by more than 1 MiB.
  // 10.0, 11.5, 13.0 MiB warns, but 10.0, 11.5, 11.8 does not.
  if (Cycles.size() >= 3) {
    bool grew = true;
    for (std::size_t i = 1; i < Cycles.size(); ++i)
      grew = grew && Cycles[i].HeapBytes - Cycles[i - 1].HeapBytes > static_cast<std::int64_t>(kMiB);
    if (grew) {
      std::string s;
      for (const TCycleRecord& c : Cycles)
        s += (s.empty() ? "" : ", ") + Number(static_cast<double>(c.HeapBytes) / kMiB, 1);
      warnings.push_back("memory in use grew at every cycle end: " + s + " MiB");
    }
  }
  return warnings;
}

// Writes the JSON by hand in a fixed key order, tagged with its format name. Each array element
// gets its own line, preceded by a comma except for the first. An empty array closes on the same
// line.
void WriteJsonReport(const TRunReport& R, std::ostream& Out) {
  std::vector<double> all;
  for (const TJobRecord& j : R.Jobs) all.push_back(j.Milliseconds);
  const TRunSpread spread = SpreadOfRun(R);
  const TProvenance& P = R.Provenance;
  Out << "{\n  \"format\": \"loadtest-run-report/2\",\n"
      << "  \"program\": " << JsonString(R.Program) << ",\n  \"started\": " << JsonString(R.Started) << ",\n"
      << "  \"machine\": {\"cores\": " << R.Machine.Cores << ", \"memory_bytes\": " << R.Machine.MemoryBytes
      << ", \"kernel\": " << JsonString(R.Machine.Kernel) << ", \"cpu\": " << JsonString(R.Machine.Cpu)
      << ", \"host\": " << JsonString(R.Machine.Host)
      << ", \"load_average_1min\": " << Number(R.Machine.LoadAverage1, 2) << "},\n"
      << "  \"provenance\": {\"version\": " << JsonString(P.Version)
      << ", \"commit\": " << JsonString(P.Commit) << ", \"compiler\": " << JsonString(P.Compiler)
      << ", \"build_type\": " << JsonString(P.BuildType) << ", \"cpu\": " << JsonString(P.Cpu)
      << ", \"cores\": " << P.Cores << ", \"kernel\": " << JsonString(P.Kernel)
      << ", \"temp_fs\": " << JsonString(P.TempFs) << ", \"out_fs\": " << JsonString(P.OutFs) << "},\n"
      << "  \"options\": {\"cycles\": " << R.CyclesAsked << ", \"jobs\": " << R.JobsPerCycle
      << ", \"threads\": " << R.Threads << ", \"out\": " << JsonString(R.OutputFolder)
      << ", \"width\": " << R.Workload.Width << ", \"height\": " << R.Workload.Height
      << ", \"compression\": " << JsonString(CodingName(R.Workload.Compression))
      << ", \"quality\": " << R.Workload.Quality << ", \"verify\": " << Bool(R.Verify) << "},\n"
      << "  \"cycles\": [";
  for (std::size_t i = 0; i < R.Cycles.size(); ++i) {
    const TCycleRecord& c = R.Cycles[i];
    // "errors" adds job errors and verification failures together, while "job_errors" keeps the
    // job errors alone.
    Out << (i ? ",\n" : "\n") << "    {\"cycle\": " << c.Cycle << ", \"elapsed_ms\": " << c.Milliseconds
        << ", \"start_s\": " << Number(c.StartSeconds) << ", \"end_s\": " << Number(c.EndSeconds)
        << ", \"jobs\": " << c.Jobs << ", \"errors\": " << c.JobErrors + c.VerifyFailures
        << ", \"job_errors\": " << c.JobErrors << ", \"pages_per_second\": " << Number(c.PagesPerSecond)
        << ", \"cpu_user_s\": " << Number(c.CpuUser) << ", \"cpu_system_s\": " << Number(c.CpuSystem)
        << ", \"peak_memory_bytes\": " << c.PeakResidentBytes << ", \"bytes_written\": " << c.BytesWritten
        << ",\n     \"latency_ms\": " << LatencyJson(c.Latency)
        << ",\n     \"leak_watch\": {\"open_fds\": " << c.OpenFileDescriptors
        << ", \"temp_files\": " << c.TemporaryFiles << ", \"resident_bytes\": " << c.ResidentBytes
        << ", \"heap_bytes\": " << c.HeapBytes << "}";
    // Per-cycle verification figures are written only when verification ran.
    if (R.Verify)
      Out << ",\n     \"verification\": {\"pages\": " << c.VerifiedPages
          << ", \"failures\": " << c.VerifyFailures << ", \"elapsed_ms\": " << Number(c.VerifyMilliseconds, 1)
          << ", \"min_psnr_db\": " << Number(c.MinPsnrDb, 2) << "}";
    Out << "}";
  }
  Out << "\n  ],\n  \"jobs\": [";
  for (std::size_t i = 0; i < R.Jobs.size(); ++i) {
    const TJobRecord& j = R.Jobs[i];
    // Job start and end times are clamped at 0 and printed to four decimals.
    Out << (i ? ",\n" : "\n") << "    {\"cycle\": " << j.Cycle << ", \"fid\": " << j.Job
        << ", \"thread\": " << j.Thread << ", \"start_s\": " << Number(std::max(0.0, j.StartSeconds), 4)
        << ", \"end_s\": " << Number(std::max(0.0, j.EndSeconds), 4) << ", \"phases_ms\": {";
    // Phase keys come from kJobPhaseNames, in the same order as the values.
    for (std::size_t p = 0; p < j.PhaseMilliseconds.size(); ++p)
      Out << (p ? ", " : "") << '"' << kJobPhaseNames[p] << "\": " << Number(j.PhaseMilliseconds[p]);
    Out << "}, \"bytes\": " << j.Bytes << ", \"ok\": " << Bool(!j.Error)
        << ", \"error\": " << JsonString(j.ErrorText) << "}";
  }
  // The overall latency here is recomputed from every job, not merged from the cycles' own
  // figures. The tolerance reports kMinInkKept for lossless workloads and the quality-based
  // threshold otherwise.
  Out << (R.Jobs.empty() ? "" : "\n  ") << "],\n  \"latency_ms\": " << LatencyJson(LatencyOf(all)) << ",\n"
      << "  \"spread\": {\"cycle_ms\": " << SpreadJson(spread.CycleMilliseconds)
      << ",\n             \"pages_per_second\": " << SpreadJson(spread.PagesPerSecond)
      << ",\n             \"job_latency_ms\": " << SpreadJson(spread.JobLatencyMilliseconds) << "},\n"
      << "  \"totals\": {\"cycles\": " << R.Cycles.size() << ", \"jobs\": " << R.JobsFinished
      << ", \"pages\": " << R.Pages << ", \"errors\": " << R.Errors << ", \"seconds\": " << Number(R.Seconds)
      << ", \"pages_per_second\": " << Number(PagesPerSecond(R)) << ", \"cpu_user_s\": " << Number(R.CpuUser)
      << ", \"cpu_system_s\": " << Number(R.CpuSystem) << ", \"peak_memory_bytes\": " << R.PeakResidentBytes
      << ", \"bytes_written\": " << R.BytesWritten << ", \"mb_per_second\": " << Number(MegabytesPerSecond(R))
      << ", \"interrupted\": " << Bool(R.Interrupted) << ", \"exit_code\": " << R.ExitCode << "},\n"
      << "  \"verification\": {\"enabled\": " << Bool(R.Verify) << ", \"pages\": " << VerifiedPages(R)
      << ", \"failures\": " << FailedPages(R) << ", \"elapsed_ms\": " << Number(R.VerifyMilliseconds, 1)
      << ", \"cpu_user_s\": " << Number(R.VerifyCpuUser)
      << ", \"cpu_system_s\": " << Number(R.VerifyCpuSystem)
      << ", \"peak_memory_bytes\": " << R.VerifyPeakResidentBytes
      << ", \"separate_process\": " << Bool(R.VerifySeparate)
      << ",\n    \"tolerance\": {\"min_psnr_db\": " << Number(MinPsnrDb(R.Workload.Quality))
      << ", \"min_ink_kept\": "
      << Number(R.Workload.IsLossless() ? kMinInkKept : MinInkKept(R.Workload.Quality))
      << ", \"max_bilevel_mismatch\": " << Number(kMaxBilevelMismatch) << "},\n    \"results\": [";
  for (std::size_t i = 0; i < R.Checks.size(); ++i) {
    const TPageCheck& c = R.Checks[i];
    Out << (i ? ",\n" : "\n") << "      {\"cycle\": " << c.Cycle << ", \"job\": " << c.Job
        << ", \"file\": " << JsonString(c.File) << ", \"ok\": " << Bool(c.Ok)
        << ", \"psnr_db\": " << Number(c.PsnrDb, 2) << ", \"what\": " << JsonString(c.What) << "}";
  }
  // The verification object closes here; the warnings array follows on one line.
  Out << (R.Checks.empty() ? "" : "\n    ") << "]},\n  \"warnings\": [";
  for (std::size_t i = 0; i < R.Warnings.size(); ++i) Out << (i ? ", " : "") << JsonString(R.Warnings[i]);
  Out << "],\n  \"samples\": [";
  for (std::size_t i = 0; i < R.Samples.size(); ++i) {
    const TSample& s = R.Samples[i];
    // Four samples per line keep the long series compact.
    Out << (i ? "," : "") << (i % 4 == 0 ? "\n    " : " ") << "{\"t_s\": " << Number(s.Seconds)
        << ", \"resident_bytes\": " << s.ResidentBytes << ", \"cpu_cores\": " << Number(s.CpuCores) << "}";
  }
  Out << "\n  ]\n}\n";
}

// Writes one self-contained page: a header describing the run, the summary, spread and phase
// tables, the phase-share plot, one cycle's thread timeline, four plots, the cycle table and, when
// any page failed, a table of the failures.
void WriteHtmlReport(const TRunReport& R, std::ostream& Out) {
  std::vector<double> all;
  for (const TJobRecord& j : R.Jobs) all.push_back(j.Milliseconds);
  const TLatency latency = LatencyOf(all);
  const std::string coding = CodingName(R.Workload.Compression);
  // Machine memory is shown in GiB, computed as bytes divided by a MiB and then by 1024.
  Out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" << Html(R.Program)
      << " run of " << Html(R.Started) << "</title>\n<style>\n"
      << "body{font-family:sans-serif;margin:24px;color:#222;max-width:820px}\n"
      << "table{border-collapse:collapse;margin:8px 0 20px}td,th{border:1px solid #ccc;padding:3px 8px;"
         "text-align:right;font-size:13px}th{background:#f0f0f0}td.l,th.l{text-align:left}\n"
      << ".bad{color:#c0392b;font-weight:bold}svg{display:block;margin:8px 0 18px}\n</style></head><body>\n"
      << "<h1>Load test run</h1>\n<p>" << Html(R.Program) << ", started " << Html(R.Started) << " on "
      << Html(R.Machine.Host) << ": " << R.Machine.Cores << " cores (" << Html(R.Machine.Cpu) << "), "
      << Number(static_cast<double>(R.Machine.MemoryBytes) / kMiB / 1024.0, 1) << " GiB, "
      << Html(R.Machine.Kernel) << ", load average " << Number(R.Machine.LoadAverage1, 2)
      << " at the start.</p>\n<p>" << R.CyclesAsked << " cycles of " << R.JobsPerCycle << " jobs on "
      << R.Threads << " threads; pages " << R.Workload.Width << " × " << R.Workload.Height << ", "
      << Html(coding);
  // Quality is shown only for lossy coding.
  if (!R.Workload.IsLossless()) Out << " quality " << R.Workload.Quality;
  Out << (R.Verify ? ", every page verified" : ", not verified") << ".</p>\n";
  const TProvenance& P = R.Provenance;
  Out << "<p>Build: version " << Html(P.Version) << ", commit " << Html(P.Commit) << ", " << Html(P.Compiler)
      << ", " << Html(P.BuildType) << ". File systems: temporary folder " << Html(P.TempFs)
      << ", output folder " << Html(P.OutFs) << ".</p>\n";

  Out << "<h2>Summary</h2>\n<table>\n"
      << "<tr><th class=\"l\">cycles</th><td>" << R.Cycles.size() << (R.Interrupted ? " (interrupted)" : "")
      << "</td></tr>\n<tr><th class=\"l\">pages written</th><td>" << R.Pages << "</td></tr>\n"
      << "<tr><th class=\"l\">errors</th><td" << (R.Errors ? " class=\"bad\"" : "") << ">" << R.Errors
      << "</td></tr>\n<tr><th class=\"l\">pages per second</th><td>" << Number(PagesPerSecond(R), 2)
      << "</td></tr>\n"
      << "<tr><th class=\"l\">bytes written</th><td>" << Number(static_cast<double>(R.BytesWritten) / 1e6, 1)
      << " MB, " << Number(MegabytesPerSecond(R), 2) << " MB/s</td></tr>\n"
      << "<tr><th class=\"l\">wall time</th><td>" << Number(R.Seconds, 2) << " s</td></tr>\n"
      << "<tr><th class=\"l\">CPU user / system</th><td>" << Number(R.CpuUser, 2) << " s / "
      << Number(R.CpuSystem, 2) << " s</td></tr>\n<tr><th class=\"l\">peak resident memory</th><td>"
      << Number(static_cast<double>(R.PeakResidentBytes) / kMiB, 1) << " MiB</td></tr>\n"
      << "<tr><th class=\"l\">job latency p50 / p90 / p99 / max</th><td>" << Number(latency.P50, 1) << " / "
      << Number(latency.P90, 1) << " / " << Number(latency.P99, 1) << " / " << Number(latency.Max, 1)
      << " ms</td></tr>\n";
  // Verification rows appear only when verification ran. A nonzero failure count is highlighted.
  if (R.Verify)
    Out << "<tr><th class=\"l\">verified pages / failed</th><td>" << VerifiedPages(R) << " / "
        << "<span" << (FailedPages(R) ? " class=\"bad\"" : "") << ">" << FailedPages(R) << "</span> in "
        << Number(R.VerifyMilliseconds / 1000.0, 2) << " s (apart from the cycles)</td></tr>\n"
        << "<tr><th class=\"l\">verification CPU user / system, peak memory</th><td>"
        << Number(R.VerifyCpuUser, 2) << " s / " << Number(R.VerifyCpuSystem, 2) << " s, "
        << Number(static_cast<double>(R.VerifyPeakResidentBytes) / kMiB, 1) << " MiB "
        << (R.VerifySeparate ? "(a process of its own)" : "(in this process)") << "</td></tr>\n";
  Out << "<tr><th class=\"l\">exit code</th><td>" << R.ExitCode << "</td></tr>\n</table>\n";
  // Each warning of the report gets its own highlighted paragraph.
  for (const std::string& w : R.Warnings) Out << "<p class=\"bad\">warning: " << Html(w) << "</p>\n";

  const TRunSpread spread = SpreadOfRun(R);
  Out << "<h2>Spread</h2>\n<table>\n<tr><th "
         "class=\"l\"></th><th>n</th><th>mean</th><th>\u03C3</th><th>min</th>"
         "<th>median</th><th>max</th><th>outliers (beyond 1.5 IQR)</th></tr>\n";
  const auto spreadRow = [&Out](const char* Name, const TSpread& S, int Decimals) {
    Out << "<tr><th class=\"l\">" << Name << "</th><td>" << S.Count << "</td><td>" << Number(S.Mean, Decimals)
        << "</td><td>" << Number(S.StdDev, Decimals) << "</td><td>" << Number(S.Min, Decimals) << "</td><td>"
        << Number(S.Median, Decimals) << "</td><td>" << Number(S.Max, Decimals) << "</td><td"
        << (S.Outliers ? " class=\"bad\"" : "") << ">" << S.Outliers << "</td></tr>\n";
  };
  spreadRow("cycle time, ms", spread.CycleMilliseconds, 1);
  spreadRow("pages per second, per cycle", spread.PagesPerSecond, 2);
  spreadRow("job latency, ms", spread.JobLatencyMilliseconds, 1);
  Out << "</table>\n";

  const std::array<double, kJobPhaseCount> phases = PhaseTotals(R, 0);
  double phaseTotal = 0;
  for (const double v : phases) phaseTotal += v;
  Out << "<h2>Where a job's time goes</h2>\n<table>\n<tr><th class=\"l\">phase</th><th>mean ms per job</th>"
         "<th>share of job time</th></tr>\n";
  // The mean per job divides each phase's total by every job of the run. The share divides it by
  // the sum of all phases.
  for (std::size_t p = 0; p < phases.size(); ++p)
    Out << "<tr><th class=\"l\"><span style=\"color:" << kPhaseColours[p] << "\">\u25A0</span> "
        << kPhaseLabels[p] << "</th><td>"
        << Number(R.Jobs.empty() ? 0.0 : phases[p] / static_cast<double>(R.Jobs.size()), 1) << "</td><td>"
        << Number(phaseTotal > 0 ? phases[p] / phaseTotal * 100.0 : 0.0, 1) << " %</td></tr>\n";
  Out << "</table>\n";
  // The timeline shows the cycle numbered TimelineCycle if one exists, otherwise the slowest
  // cycle. With no cycles, neither is found and no timeline is drawn.
  auto shown = std::find_if(R.Cycles.begin(), R.Cycles.end(),
                            [&R](const TCycleRecord& c) { return c.Cycle == R.TimelineCycle; });
  const bool chosen = shown != R.Cycles.end();
  if (!chosen)
    shown = std::max_element(
        R.Cycles.begin(), R.Cycles.end(),
        [](const TCycleRecord& a, const TCycleRecord& b) { return a.Milliseconds < b.Milliseconds; });
  Out << PhaseSharePlot(R);
  if (shown != R.Cycles.end()) Out << ThreadTimeline(R, *shown, chosen);

  Out << "<h2>Plots</h2>\n"
      << PagesPerSecondPlot(R) << LatencyPlot(R, latency) << OverTimePlot(R, true) << OverTimePlot(R, false);

  Out << "<h2>Cycles</h2>\n<table>\n<tr><th>cycle</th><th>ms</th><th>jobs</th><th>errors</th><th>pages/s</th>"
         "<th>CPU user s</th><th>CPU sys s</th><th>peak MiB</th><th>p50 ms</th><th>p99 ms</th><th>fds</th>"
         "<th>temp files</th><th>heap MiB</th><th>MB written</th>"
      << (R.Verify ? "<th>verify ms</th><th>min PSNR dB</th>" : "") << "</tr>\n";
  for (const TCycleRecord& c : R.Cycles) {
    // As in the JSON, a cycle's errors count both failed jobs and failed verifications.
    const int errors = c.JobErrors + c.VerifyFailures;
    Out << "<tr><td>" << c.Cycle << "</td><td>" << c.Milliseconds << "</td><td>" << c.Jobs << "</td><td"
        << (errors ? " class=\"bad\"" : "") << ">" << errors << "</td><td>" << Number(c.PagesPerSecond, 2)
        << "</td><td>" << Number(c.CpuUser, 2) << "</td><td>" << Number(c.CpuSystem, 2) << "</td><td>"
        << Number(static_cast<double>(c.PeakResidentBytes) / kMiB, 1) << "</td><td>"
        << Number(c.Latency.P50, 1) << "</td><td>" << Number(c.Latency.P99, 1) << "</td><td>"
        << c.OpenFileDescriptors << "</td><td>" << c.TemporaryFiles << "</td><td>"
        << Number(static_cast<double>(c.HeapBytes) / kMiB, 1) << "</td><td>"
        << Number(static_cast<double>(c.BytesWritten) / 1e6, 1) << "</td>";
    if (R.Verify)
      Out << "<td>" << Number(c.VerifyMilliseconds, 0) << "</td><td>" << Number(c.MinPsnrDb, 2) << "</td>";
    Out << "</tr>\n";
  }
  Out << "</table>\n";
  // This table appears only when a check failed, and lists what differed on each failed page.
  if (FailedPages(R) > 0) {
    Out << "<h2>Failed pages</h2>\n<table>\n<tr><th>cycle</th><th>job</th><th class=\"l\">what "
           "differed</th></tr>\n";
    for (const TPageCheck& c : R.Checks)
      if (!c.Ok)
        Out << "<tr><td>" << c.Cycle << "</td><td>" << c.Job << "</td><td class=\"l\">" << Html(c.What)
            << "</td></tr>\n";
    Out << "</table>\n";
  }
  Out << "</body></html>\n";
}

}  // namespace ie::harness
