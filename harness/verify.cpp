/*
 * Renders the workload's test page once into an RGB reference, with the layout box of each text
 * item, and then judges TIFF files against it. Check opens a file with its own libtiff handlers,
 * which keep the first error text. It compares the tags with those the workload implies, decodes
 * the image to a top-left RGBA raster, and only then compares pixels and text ink. Every step
 * appends to one TFindings, so the result lists each difference in the order found. A failed open,
 * a size mismatch or a decode error returns before the pixel checks.
 */
#include "harness/verify.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include "harness/test_page.h"

namespace ie::harness {

namespace {

// The measured boxes match the drawn text only while this name, and the sizes 50 and 25 set below,
// are those the page is drawn with.
constexpr const char* kFontName = "Times New Roman";

// libtiff's messages for one open file, kept with it rather than printed.
struct TTiffMessages {
  std::string Text;
};

// Error handler: formats the message into 512 bytes, cutting longer ones, and keeps only the
// first, prefixed with the module or "libtiff". Returning 1 stops libtiff from also passing it to
// its global handler.
int CollectMessage(TIFF*, void* User, const char* Module, const char* Format, va_list Args) {
  auto* messages = static_cast<TTiffMessages*>(User);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, Format, Args);
  if (messages->Text.empty()) messages->Text = std::string(Module ? Module : "libtiff") + ": " + buffer;
  return 1;
}

// Warnings are dropped; returning 1 likewise keeps libtiff from passing them on.
int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct TOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Each call installs its own handlers on its own TTiffMessages, so checks running on several
// threads never mix error texts. Returns null when libtiff cannot open the file, with any reason
// in Messages.
std::unique_ptr<TIFF, TTiffCloser> OpenTiff(const std::string& FileName, TTiffMessages& Messages) {
  const std::unique_ptr<TIFFOpenOptions, TOptionsFree> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), CollectMessage, &Messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);
  return std::unique_ptr<TIFF, TTiffCloser>(TIFFOpenExt(FileName.c_str(), "r", options.get()));
}

// Ink on a colour page is red; on a fax page black.
bool RedInk(std::uint8_t R, std::uint8_t G, std::uint8_t B) {
  // For example, (200, 120, 90) is ink because 200 - 120 = 80, while (200, 150, 90) is not, at
  // only 50 above.
  return R >= 128 && static_cast<int>(R) - std::max(G, B) >= 64;
}
bool BlackInk(std::uint8_t R, std::uint8_t G, std::uint8_t B) {
  // The weights sum to 1000, so this is luma below 128. Pure red gives 76245 and counts as black;
  // white gives 255000.
  return (R * 299 + G * 587 + B * 114) < 128000;
}

struct TExpectedTags {
  std::uint16_t Photometric;
  std::uint16_t Samples;
  std::uint16_t Bits;
};

// Only photometric, samples and bits depend on the coding here. The compression tag itself is
// checked against Workload.CompressionTag.
TExpectedTags ExpectedTags(const TWorkload& W) {
  if (W.IsBilevel()) return {0, 1, 1};  // fax pages are written WhiteIsZero
  if (!W.IsLossless()) return {PHOTOMETRIC_YCBCR, 3, 8};
  return {PHOTOMETRIC_RGB, 3, 8};
}

// Gathers one file's differences as "; "-separated text; empty means none were found.
class TFindings {
 public:
  template <typename T>
  void Differs(const char* What, T Got, T Expected) {
    // Floats such as the resolution are compared exactly, so 299.99 against 300 is reported.
    if (Got == Expected) return;
    std::ostringstream s;
    s << What << ' ' << Got << " where " << Expected << " was expected";
    Add(s.str());
  }
  void Add(const std::string& Text) {
    if (!fText.empty()) fText += "; ";
    fText += Text;
  }
  const std::string& Text() const { return fText; }

 private:
  std::string fText;
};

}  // namespace

// The bound keeps its fractions. Quality 18 gives kMinPsnrDb - 32 / 8, which is 26 dB with a bound
// of 30.
double MinPsnrDb(std::int32_t Quality) {
  return Quality >= 50 ? kMinPsnrDb : kMinPsnrDb - (50 - Quality) / 8.0;
}

// This is a step, not a slope: below quality 50, half of each box's ink must stay.
double MinInkKept(std::int32_t Quality) { return Quality >= 50 ? kMinInkKept : 0.5; }

// Keeps the page as packed RGB, top row first, matching the raster that Check decodes with
// ORIENTATION_TOPLEFT, so both index as y * width + x.
TPageVerifier::TPageVerifier(const TWorkload& Workload) : fWorkload(Workload) {
  const int w = Workload.Width, h = Workload.Height;
  TIEBitmap page(w, h, clWhite, 255);
  // An empty bitmap means allocation failed. Throwing here turns it into a set-up error instead of
  // judging against a blank page.
  if (page.IsEmpty()) throw std::runtime_error("no memory for the reference page of the verification");
  DrawTestPageText(page);
  fRgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* bgr = page.ScanLine(y);
    std::uint8_t* rgb = &fRgb[static_cast<std::size_t>(y) * w * 3];
    for (int x = 0; x < w; ++x) {
      // Bitmap rows hold B, G, R. They are swapped so that each sample lines up with TIFFGetR,
      // TIFFGetG and TIFFGetB of the decoded raster.
      rgb[3 * x] = bgr[3 * x + 2];
      rgb[3 * x + 1] = bgr[3 * x + 1];
      rgb[3 * x + 2] = bgr[3 * x];
    }
  }
  // The boxes the page's text was laid out in, measured as the job draws it.
  TIECanvas& canvas = *page.IECanvas();
  // Clips each box to the page: X = -5 and a width of 120 on a 100-wide page give Left 0 and Right
  // 100. A box that clipping leaves empty is dropped.
  const auto add = [&](const std::string& Text, int X, int Y) {
    const TSize size = canvas.MeasureText(std::string_view(Text), 0);
    TBox box{Text, std::max(X, 0), std::max(Y, 0), std::min(X + size.cx, w), std::min(Y + size.cy, h)};
    if (box.Left < box.Right && box.Top < box.Bottom) fBoxes.push_back(box);
  };
  canvas.Font().SetName(kFontName);
  canvas.Font().SetSize(50);
  const std::string title = "Hello Imaging";
  // The title's X comes from the same TestPageTitleX, fed the width measured at size 50.
  add(title, TestPageTitleX(canvas.TextWidth(std::string_view(title))), 100);
  // The body lines are measured at 25, so the size must change here, before the loop.
  canvas.Font().SetSize(25);
  for (int k = 1; k <= TestPageLineCount; ++k) {
    const TTestPageLine line = TestPageLine(k);
    add(line.Text, line.X, line.Y);
  }
}

namespace {

// The page's tags against the workload's. False when the size differs, so
// the pixels cannot be compared.
bool CheckTags(TIFF* Tif, const TWorkload& Workload, TFindings& Findings, std::uint32_t& Width,
               std::uint32_t& Height) {
  // Absent tags keep these values. A file with no photometric tag reads as 0, and one with no
  // resolution reads as 0 and is reported. The Defaulted calls take libtiff's defaults instead.
  std::uint16_t compression = 0, photometric = 0, samples = 1, bits = 1, planar = PLANARCONFIG_CONTIG;
  float xres = 0, yres = 0;
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &Width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &Height);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(Tif, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetField(Tif, TIFFTAG_YRESOLUTION, &yres);
  const TExpectedTags expected = ExpectedTags(Workload);
  Findings.Differs("width", Width, static_cast<std::uint32_t>(Workload.Width));
  Findings.Differs("height", Height, static_cast<std::uint32_t>(Workload.Height));
  Findings.Differs("compression", compression, Workload.CompressionTag());
  Findings.Differs("photometric", photometric, expected.Photometric);
  Findings.Differs("samples per pixel", samples, expected.Samples);
  Findings.Differs("bits per sample", bits, expected.Bits);
  Findings.Differs("planar configuration", planar, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
  Findings.Differs("x resolution", xres, 300.0f);
  Findings.Differs("y resolution", yres, 300.0f);
  // Only the first directory is decoded, so extra pages are reported here rather than ignored.
  Findings.Differs("pages", static_cast<int>(TIFFNumberOfDirectories(Tif)), 1);
  // Every tag difference is recorded, but only a size mismatch stops the check, because the raster
  // and the reference would then index differently.
  return Width == static_cast<std::uint32_t>(Workload.Width) &&
         Height == static_cast<std::uint32_t>(Workload.Height);
}

// The decoded pixels against the rendered page: PSNR for the lossy codings,
// the share of black-and-white mismatches for the fax codings, exact
// equality for the others.
void ComparePixels(const std::vector<std::uint32_t>& Raster, const std::vector<std::uint8_t>& Rgb,
                   std::uint32_t width, const TWorkload& Workload, TVerifyResult& result,
                   TFindings& findings) {
  const std::size_t pixels = Raster.size();
  const bool bilevel = Workload.IsBilevel();
  double squared = 0;
  std::size_t differing = 0;
  std::size_t firstDiffering = pixels;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t p = Raster[i];
    const std::uint8_t got[3] = {static_cast<std::uint8_t>(TIFFGetR(p)),
                                 static_cast<std::uint8_t>(TIFFGetG(p)),
                                 static_cast<std::uint8_t>(TIFFGetB(p))};
    const std::uint8_t* want = &Rgb[3 * i];
    bool same = true;
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(got[c]) - want[c];
      squared += d * d;
      same = same && d == 0;
    }
    // For fax codings, exact RGB equality is replaced by agreement on black versus white, so grey
    // edges in the reference count as matching when they fall on the same side. The squared error
    // still uses full RGB.
    if (bilevel) same = BlackInk(got[0], got[1], got[2]) == BlackInk(want[0], want[1], want[2]);
    if (!same) {
      ++differing;
      if (firstDiffering == pixels) firstDiffering = i;
    }
  }
  // The mean is taken over all 3 * pixels samples. An mse of 65.025 gives 10 * log10(65025 /
  // 65.025) = 30 dB; zero error gets the 999 sentinel instead of infinity.
  const double mse = squared / (3.0 * static_cast<double>(pixels));
  result.PsnrDb = mse == 0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  std::ostringstream diff;
  diff.setf(std::ios::fixed);
  diff.precision(2);
  // One criterion applies per coding: PSNR for lossy codings, the mismatch share for fax codings,
  // and any differing pixel for the rest.
  if (!Workload.IsLossless()) {
    if (result.PsnrDb < MinPsnrDb(Workload.Quality)) {
      diff << "PSNR " << result.PsnrDb << " dB against the rendered page, below "
           << MinPsnrDb(Workload.Quality) << " dB";
      findings.Add(diff.str());
    }
  } else if (bilevel) {
    const double share = static_cast<double>(differing) / static_cast<double>(pixels);
    if (share > kMaxBilevelMismatch) {
      diff << differing << " pixels (" << 100.0 * share
           << " %) differ from the page in black and white, more than " << 100.0 * kMaxBilevelMismatch
           << " %";
      findings.Add(diff.str());
    }
  } else if (differing != 0) {
    // The index maps back by the width: index 5000 on a 2480-wide page is x 40, y 2.
    diff << differing << " pixels differ from the rendered page, the first at x " << firstDiffering % width
         << ", y " << firstDiffering / width << " (PSNR " << result.PsnrDb << " dB)";
    findings.Add(diff.str());
  }
}

// The text: every box keeps its ink.
void CheckTextInk(const std::vector<std::uint32_t>& Raster, const std::vector<std::uint8_t>& Rgb,
                  std::uint32_t width, const std::vector<TPageVerifier::TBox>& Boxes,
                  const TWorkload& Workload, TVerifyResult& result, TFindings& findings) {
  const bool bilevel = Workload.IsBilevel();
  // Both sides use the same test. A reference pixel counts only if it is ink, and it is kept if
  // the decoded pixel at the same place is ink too.
  const auto ink = bilevel ? BlackInk : RedInk;
  const double minKept = Workload.IsLossless() ? kMinInkKept : MinInkKept(Workload.Quality);
  std::string lost;
  for (const TPageVerifier::TBox& box : Boxes) {
    std::size_t onPage = 0, kept = 0;
    for (int y = box.Top; y < box.Bottom; ++y) {
      for (int x = box.Left; x < box.Right; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
        const std::uint8_t* want = &Rgb[3 * i];
        if (!ink(want[0], want[1], want[2])) continue;
        ++onPage;
        const std::uint32_t p = Raster[i];
        if (ink(static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                static_cast<std::uint8_t>(TIFFGetB(p))))
          ++kept;
      }
    }
    // Boxes with no ink in the reference are neither counted nor judged.
    if (onPage == 0) continue;
    ++result.TextBoxes;
    // With 200 ink pixels and a bound of 0.75, keeping 149 fails and keeping 150 passes. The
    // percentage reported is rounded down by integer division.
    if (static_cast<double>(kept) < minKept * static_cast<double>(onPage)) {
      ++result.TextBoxesFailed;
      if (lost.empty()) {
        std::ostringstream s;
        s << "text \"" << box.Text << "\" at " << box.Left << "," << box.Top << " keeps "
          << (100 * kept / onPage) << " % of its " << (bilevel ? "black" : "red") << " pixels";
        lost = s.str();
      }
    }
  }
  // Only the first failing box is described; any others are summarised by their count.
  if (result.TextBoxesFailed == 1) findings.Add(lost);
  if (result.TextBoxesFailed > 1)
    findings.Add(lost + " (and " + std::to_string(result.TextBoxesFailed - 1) + " more text boxes)");
}

}  // namespace

TVerifyResult TPageVerifier::Check(const std::string& FileName) const {
  TVerifyResult result;
  TTiffMessages messages;
  const auto tif = OpenTiff(FileName, messages);
  if (!tif) {
    result.What =
        "cannot be read: " + (messages.Text.empty() ? std::string("not a TIFF file") : messages.Text);
    return result;
  }
  TFindings findings;
  std::uint32_t width = 0, height = 0;
  // Tag findings are kept even when the size matches, and are joined with the pixel findings
  // later.
  if (!CheckTags(tif.get(), fWorkload, findings, width, height)) {
    result.What = findings.Text();
    return result;
  }

  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint32_t> raster(pixels);
  // With stopOnError 0 the read can continue past errors, so any collected message also fails the
  // file, even when the call returns 1.
  if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1 ||
      !messages.Text.empty()) {
    findings.Add("pixels cannot be decoded: " +
                 (messages.Text.empty() ? std::string("unknown error") : messages.Text));
    result.What = findings.Text();
    return result;
  }
  ComparePixels(raster, fRgb, width, fWorkload, result, findings);
  CheckTextInk(raster, fRgb, width, fBoxes, fWorkload, result, findings);
  result.What = findings.Text();
  // Ok follows from the findings text alone. PsnrDb and the box counts stay filled even for a
  // failing file.
  result.Ok = result.What.empty();
  return result;
}

}  // namespace ie::harness
