// ieconvert: converts images into one TIFF file (a page per input page) or
// one JPEG file.
//
//   ieconvert [options] INPUT... -o OUT.tif      (or -o - --format tiff)
//   ieconvert [options] INPUT -o OUT.jpg
//   ieconvert [options] INPUT... -o OUT.tif --insert-at K
//
// Inputs are read once, from the front, and each page goes to the output as
// soon as it is read; nothing holds the whole output in memory. Exit codes:
// 0 done, 1 an input or the output failed (a new OUT is not created or
// replaced), 2 bad usage. Errors are one line on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "input_readers.h"
#include "options.h"
#include "output_file.h"
#include "page_plan.h"

namespace ie::convert {

namespace {

// What is being done, named in the message of a failed allocation.
std::string gActivity;
// A progress line is open on standard error (an error message starts a new line).
bool gProgressLine = false;

constexpr std::size_t kMaxICCProfile = std::size_t{64} << 20;

void LoadICCProfile(const std::string& FileName, TIOParams& Params) {
  gActivity = "reading the ICC profile " + FileName;
  auto source = TFileSource::Open(FileName);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::size_t n; (n = source->Read(chunk.data(), chunk.size())) > 0;) {
    if (bytes.size() + n > kMaxICCProfile)
      source->Fail("ICC profile larger than " + std::to_string(kMaxICCProfile >> 20) + " MiB");
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  TIEICC& icc = Params.InputICCProfile();
  icc.LoadFromBuffer(bytes.data(), bytes.size());
  if (!icc.IsValid()) source->Fail("not an ICC profile");
}

// The page in the plan's pixel format (and 1-bit with the chosen dither).
void ConvertPage(TIEBitmap& Page, const TPagePlan& Plan, const TOptions& o, const std::string& InputName) {
  if (Page.PixelFormat() == Plan.format) return;
  // Without a dither asked for, the page writer reduces an RGB page to 1 bit
  // itself: a two-colour picture keeps its two colours apart (the lighter
  // one white) even when both are dark, and any other is thresholded.
  if (Plan.format == ie1g && !o.dither && Page.PixelFormat() == ie24RGB) return;
  gActivity = "converting " + InputName;
  const int w = Page.Width(), h = Page.Height();
  Page.SetDefaultDitherMethod(o.dither.value_or(ieThreshold));
  Page.SetPixelFormat(Plan.format);
  if (Page.Width() != w || Page.Height() != h || Page.PixelFormat() != Plan.format)
    throw EImageInputError(InputName + ": not enough memory to convert the page");
}

class TConverter {
 public:
  explicit TConverter(const TOptions& AOptions) : o(AOptions) {}

  int Run() {
    CheckOptions(o);
    return o.format == TOutputFormat::JPEG ? RunJPEG() : RunTIFF();
  }

 private:
  struct TInput {
    std::unique_ptr<TFileSource> source;
    std::unique_ptr<TPageReader> pages;
  };

  TInput Open(const std::string& name) {
    gActivity = "reading " + (name == "-" ? std::string("standard input") : name);
    TInput in;
    in.source = TFileSource::Open(name);
    in.pages = OpenPageReader(*in.source, fLimits);
    return in;
  }

  int RunJPEG() {
    TIOParams params;
    if (!o.icc.empty()) LoadICCProfile(o.icc, params);
    TInput in = Open(o.inputs.front());
    std::unique_ptr<TIEBitmap> page = in.pages->NextPage();
    if (!page) in.source->Fail("no pages");
    CheckJPEGOptions(o, page->PixelFormat(), in.source->Name());
    if (in.pages->NextPage())
      throw EUsageError(in.source->Name() +
                        " has several pages; JPEG output holds one (write a TIFF instead)");
    TOutputFile out(o.output, TOutputMode::NewFile);
    // Grey and CMYK pictures stay grey and CMYK unless asked otherwise.
    params.UpdateBitDepth(page->PixelFormat(), 0);
    if (o.quality) params.SetJPEG_Quality(*o.quality);
    if (o.colorSpace) params.SetJPEG_ColorSpace(*o.colorSpace);
    if (o.subsampling) params.SetJPEG_CromaSubsampling(*o.subsampling);
    if (o.dct) params.SetJPEG_DCTMethod(*o.dct);
    params.SetJPEG_OptimalHuffman(o.optimize);
    if (o.smooth) params.SetJPEG_Smooth(*o.smooth);
    params.SetJPEG_Progressive(o.progressive);
    if (o.dpiX) params.SetDpiX(*o.dpiX);
    if (o.dpiY) params.SetDpiY(*o.dpiY);
    // CMYK output is made from a CMYK picture.
    if ((params.JPEG_ColorSpace() == ioJPEG_CMYK || params.JPEG_ColorSpace() == ioJPEG_YCbCrK) &&
        page->PixelFormat() != ieCMYK) {
      TPagePlan plan;
      plan.format = ieCMYK;
      ConvertPage(*page, plan, o, in.source->Name());
    }
    gActivity = "writing " + out.Name();
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    EncodeJPEG(out.Stream(), *page, params, progress);
    if (aborting.load()) throw EOutputError(out.Name() + ": JPEG encoding stopped");
    out.Finish();
    return 0;
  }

  int RunTIFF() {
    const bool insert = o.insertAt.has_value();
    // Pages read from the file they are inserted into would be read again
    // after they are linked in, without end.
    struct stat target {};
    if (insert && stat(o.output.c_str(), &target) == 0)
      for (const std::string& name : o.inputs) {
        struct stat st {};
        if (name != "-" && stat(name.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
          throw EUsageError("--insert-at: " + name + " is also the output; insert from a copy of it");
      }
    // The first input is opened before the output, so a missing input
    // leaves the output alone.
    std::vector<std::string> names = o.inputs;
    TInput first = Open(names.front());
    TOutputFile out(o.output, insert ? TOutputMode::Insert : TOutputMode::NewFile);
    out.RequireSeekable();
    int written = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      TInput in = i == 0 ? std::move(first) : Open(names[i]);
      const std::string& name = in.source->Name();
      for (int n = 1;; ++n) {
        gActivity = "reading " + name;
        std::unique_ptr<TIEBitmap> page = in.pages->NextPage();
        if (!page) {
          if (n == 1) in.source->Fail("no pages");
          break;
        }
        const std::string pageName = n > 1 ? name + " page " + std::to_string(n) : name;
        WritePage(out, *page, pageName, insert, written);
        ++written;
        // Progress for long runs, on a terminal only.
        if (fProgress) {
          std::fprintf(stderr, "\rieconvert: %d page%s written", written, written == 1 ? "" : "s");
          gProgressLine = true;
        }
      }
    }
    out.Finish();
    if (gProgressLine) std::fputc('\n', stderr);
    gProgressLine = false;
    return 0;
  }

  void WritePage(TOutputFile& out, TIEBitmap& page, const std::string& inputName, bool insert, int index) {
    const TPagePlan plan = PlanTIFFPage(o, page.PixelFormat(), inputName);
    ConvertPage(page, plan, o, inputName);
    TIOParams params;
    params.SetBitsPerSample(plan.bits);
    params.SetSamplesPerPixel(plan.samples);
    params.SetTIFF_PhotometInterpret(plan.photometric);
    params.SetTIFF_Compression(plan.compression);
    params.SetTIFF_JPEGColorSpace(plan.jpegColorSpace);
    params.SetJPEG_ColorSpace(plan.jpegColorSpace);
    if (o.quality) params.SetTIFF_JPEGQuality(*o.quality);
    if (o.strips) params.SetTIFF_StripCount(*o.strips);
    if (o.zipLevel) params.SetTIFF_ZIPCompression(*o.zipLevel);
    if (o.fillOrder) params.SetTIFF_FillOrder(*o.fillOrder);
    if (o.dpiX) params.SetDpiX(*o.dpiX);
    if (o.dpiY) params.SetDpiY(*o.dpiY);
    if (o.description) params.SetTIFF_ImageDescription(*o.description);
    if (o.pageName) params.SetTIFF_PageName(*o.pageName);
    if (o.pageNumber) params.SetTIFF_PageNumber(*o.pageNumber);
    if (o.pageCount) params.SetTIFF_PageCount(*o.pageCount);

    gActivity = "writing " + out.Name();
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TOutputStream& stream = out.Stream();
    stream.SetPosition(0);
    const bool insertion = insert || index > 0;
    if (insertion) params.SetTIFF_ImageIndex(insert ? *o.insertAt + index : index);
    // The chain is walked once, for the first page; each later page is
    // linked in right after the one before it.
    const int result = WriteTIFFPage(stream, insertion, &page, params, progress, fChain);
    if (insertion && result == 0)
      throw EOutputError(out.Name() +
                         ": not a little-endian TIFF, or its page chain is damaged; left unchanged");
    if (aborting.load()) throw EOutputError(out.Name() + ": writing the page from " + inputName + " failed");
    // The writer says what it wrote: a request it could not honour is a
    // failure, never a different file.
    if (params.BitsPerSample() != plan.bits || params.SamplesPerPixel() != plan.samples ||
        params.TIFF_Compression() != plan.compression || params.TIFF_PhotometInterpret() != plan.photometric)
      throw EOutputError(out.Name() + ": the page from " + inputName + " would be written as " +
                         DescribeLayout(params.BitsPerSample(), params.SamplesPerPixel(),
                                        params.TIFF_PhotometInterpret(), params.TIFF_Compression()) +
                         ", not " +
                         DescribeLayout(plan.bits, plan.samples, plan.photometric, plan.compression));
    if (insert) out.CommitPage();
  }

  const TOptions& o;
  TInputLimits fLimits;
  TTIFFChainLink fChain;  // where the next TIFF page is linked in
  bool fProgress = isatty(STDERR_FILENO) != 0;
};

}  // namespace

}  // namespace ie::convert

int main(int argc, char** argv) {
  using namespace ie::convert;
  const auto endProgress = [] {
    if (gProgressLine) std::fputc('\n', stderr);
  };
  try {
    const TOptions options = ParseCommandLine(argc, argv);
    return TConverter(options).Run();
  } catch (const EUsageError& e) {
    endProgress();
    std::fprintf(stderr, "ieconvert: %s\n", e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    endProgress();
    std::fprintf(stderr, "ieconvert: not enough memory while %s\n",
                 gActivity.empty() ? "starting" : gActivity.c_str());
    return 1;
  } catch (const std::exception& e) {
    endProgress();
    std::fprintf(stderr, "ieconvert: %s\n", e.what());
    return 1;
  }
}
