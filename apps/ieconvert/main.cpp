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

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "input_readers.h"
#include "metadata.h"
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
// A JPEG file carries an ICC profile in at most 255 APP2 segments of 32000
// bytes (the segment's sequence number is one byte).
constexpr std::size_t kMaxJPEGICCProfile = std::size_t{255} * 32000;

void LoadICCProfile(const std::string& FileName, TIEICC& icc) {
  gActivity = "reading the ICC profile " + FileName;
  auto source = TFileSource::Open(FileName);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::size_t n; (n = source->Read(chunk.data(), chunk.size())) > 0;) {
    if (bytes.size() + n > kMaxICCProfile)
      source->Fail("ICC profile larger than " + std::to_string(kMaxICCProfile >> 20) + " MiB");
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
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

// An input as named on the command line: the file and the pages taken.
struct TInputPages {
  std::string file;
  std::vector<int> pages;  // empty: every page
};

// "FILE[N]", "FILE[N-M]", "FILE[N,M-K,...]": pages of FILE, 0-based. A name
// that exists as typed is that file, brackets and all.
TInputPages ParseInputPages(const std::string& name) {
  struct stat st {};
  if (name == "-" || name.empty() || name.back() != ']' || stat(name.c_str(), &st) == 0) return {name, {}};
  const auto open = name.rfind('[');
  if (open == std::string::npos || open == 0) return {name, {}};
  TInputPages input{name.substr(0, open), {}};
  // Neither name exists: the message names the whole name as typed.
  if (input.file != "-" && stat(input.file.c_str(), &st) != 0) return {name, {}};
  const std::string list = name.substr(open + 1, name.size() - open - 2);
  const auto bad = [&]() -> TInputPages {
    throw EUsageError(name + ": bad page list [" + list + "] (expected [N], [N-M] or [N,M,...], 0-based)");
  };
  std::size_t p = 0;
  const auto number = [&](int& v) {
    if (p >= list.size() || !std::isdigit(static_cast<unsigned char>(list[p]))) return false;
    long n = 0;
    while (p < list.size() && std::isdigit(static_cast<unsigned char>(list[p]))) {
      n = n * 10 + (list[p++] - '0');
      if (n > 65535) return false;
    }
    v = static_cast<int>(n);
    return true;
  };
  for (;;) {
    int first = 0, last = 0;
    if (!number(first)) return bad();
    last = first;
    if (p < list.size() && list[p] == '-') {
      ++p;
      if (!number(last)) return bad();
    }
    for (int i = first;; i += first <= last ? 1 : -1) {
      input.pages.push_back(i);
      if (i == last) break;
    }
    if (p == list.size()) break;
    if (list[p++] != ',') return bad();
  }
  return input;
}

// Writes a page's orientation into its EXIF and XMP blocks, so they agree
// with the pixels written.
void SetOrientation(TPageInfo& Info, int Orientation) {
  if (!Info.exif.empty()) SetExifOrientation(Info.exif, Orientation);
  if (!Info.xmp.empty()) SetXmpOrientation(Info.xmp, Orientation);
  Info.orientation = Orientation;
}

// Gives each page of the TIFF in Stream with a PageNumber entry the number
// Index/Total of its place in the chain (one pass over the chain).
void NumberPages(TStream& Stream, const std::string& Name) {
  const auto u16 = [](const std::uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); };
  const auto u32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  };
  // Where each page's PageNumber value is (0: the page has none).
  std::vector<std::int64_t> values;
  std::set<std::uint32_t> seen;
  std::uint8_t link[4];
  Stream.SetPosition(4);
  if (Stream.Read(link, 4) != 4) throw EOutputError(Name + ": cannot read the page chain back");
  for (std::uint32_t ifd = u32(link); ifd != 0;) {
    if (!seen.insert(ifd).second || values.size() >= 65535) throw EOutputError(Name + ": damaged page chain");
    std::uint8_t count[2];
    Stream.SetPosition(ifd);
    if (Stream.Read(count, 2) != 2) throw EOutputError(Name + ": damaged page chain");
    std::vector<std::uint8_t> entries(12 * static_cast<std::size_t>(u16(count)) + 4);
    if (Stream.Read(entries.data(), static_cast<std::int64_t>(entries.size())) !=
        static_cast<std::int64_t>(entries.size()))
      throw EOutputError(Name + ": damaged page chain");
    std::int64_t at = 0;
    for (std::size_t i = 0; i < u16(count); ++i) {
      const std::uint8_t* e = &entries[12 * i];
      if (u16(e) == 297 && u16(e + 2) == 3 && u32(e + 4) == 2)
        at = ifd + 2 + 12 * static_cast<std::int64_t>(i) + 8;
    }
    values.push_back(at);
    ifd = u32(&entries[entries.size() - 4]);
  }
  const auto total = static_cast<std::uint16_t>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 0) continue;
    const std::uint8_t v[4] = {static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(total & 0xFF),
                               static_cast<std::uint8_t>(total >> 8)};
    Stream.SetPosition(values[i]);
    Stream.WriteBuffer(v, 4);
  }
  Stream.Seek(0, TSeekOrigin::soEnd);
}

class TConverter {
 public:
  explicit TConverter(const TOptions& AOptions) : o(AOptions) {}

  int Run() {
    CheckOptions(o);
    for (const std::string& name : o.inputs) fInputs.push_back(ParseInputPages(name));
    if (o.pageNumber && (fInputs.size() > 1 || fInputs.front().pages.size() > 1))
      throw EUsageError("--page: several pages are written; they are numbered N/total by themselves");
    if (!o.icc.empty()) LoadICCProfile(o.icc, fProfile);
    if (o.maxScans) fLimits.MaxScans = *o.maxScans;
    return o.format == TOutputFormat::JPEG ? RunJPEG() : RunTIFF();
  }

 private:
  struct TInput {
    std::unique_ptr<TFileSource> source;
    std::unique_ptr<TPageReader> pages;
    std::vector<int> selection;
    std::size_t next = 0;  // into selection
  };

  TInput Open(const TInputPages& input) {
    gActivity = "reading " + (input.file == "-" ? std::string("standard input") : input.file);
    TInput in;
    in.source = TFileSource::Open(input.file);
    in.pages = OpenPageReader(*in.source, fLimits);
    in.selection = input.pages;
    // Pages asked for are checked before any is written.
    if (!in.selection.empty()) {
      const int count = in.pages->PageCount();
      const int most = count < 0 ? 1 : count;
      for (int page : in.selection)
        if (page >= most)
          in.source->Fail("no page " + std::to_string(page) + " (" +
                          (most == 1
                               ? std::string("one page, number 0")
                               : std::to_string(most) + " pages, numbered 0 to " + std::to_string(most - 1)) +
                          ")");
    }
    return in;
  }

  // The next page of In (of its selection), turned upright unless asked
  // otherwise; null after the last. Info gets what the input says about it.
  std::unique_ptr<TIEBitmap> Next(TInput& in, TPageInfo& info, int& number) {
    std::unique_ptr<TIEBitmap> page;
    if (in.selection.empty()) {
      page = in.pages->NextPage();
      number = static_cast<int>(in.next++);
    } else {
      if (in.next == in.selection.size()) return nullptr;
      number = in.selection[in.next++];
      page = in.pages->PageAt(number);
      if (!page) in.source->Fail("no page " + std::to_string(number));
    }
    if (!page) return nullptr;
    info = in.pages->Info();
    if (info.orientation != 1 && !o.keepOrientation) {
      gActivity = "turning " + in.source->Name() + " upright";
      auto upright = Oriented(*page, info.orientation);
      if (upright) {
        if (info.orientation >= 5) std::swap(info.dpiX, info.dpiY);
        page = std::move(upright);
      }
      SetOrientation(info, 1);
    }
    return page;
  }

  // Resolution, profile and metadata of a page into Params.
  void SetMetadata(TIOParams& params, const TPageInfo& info, bool tiff) {
    if (!o.strip) {
      if (tiff && !info.exif.empty()) ExifToParams(info.exif, params);
      if (!info.icc.empty()) params.InputICCProfile().LoadFromBuffer(info.icc.data(), info.icc.size());
      if (tiff) {
        params.SetXMP_Info(info.xmp);
        if (!info.iptc.empty()) params.IPTC_Info().LoadFromStandardBuffer(info.iptc);
      }
    }
    if (fProfile.HasProfile()) params.InputICCProfile() = fProfile;
    // The input's resolution, else the default of the parameters (300 dpi).
    const auto dpi = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 1L, 65535L)); };
    if (o.dpiX) {
      params.SetDpiX(*o.dpiX);
      params.SetDpiY(*o.dpiY);
    } else if (info.dpiX > 0 && info.dpiY > 0) {
      params.SetDpiX(dpi(info.dpiX));
      params.SetDpiY(dpi(info.dpiY));
    }
    params.SetTIFF_Orientation(info.orientation);
  }

  // The EXIF, XMP and IPTC of a page as JPEG markers.
  void AddJPEGMarkers(TIOParams& params, const TPageInfo& info, const std::string& inputName) {
    TIEMarkerList& markers = params.JPEG_MarkerList();
    const auto add = [&](std::uint8_t marker, std::vector<std::uint8_t> data, const char* what) {
      if (data.size() > TIEMarkerList::MaxMarkerLength) {
        std::fprintf(stderr,
                     "ieconvert: %s: %s block of %zu bytes left out (a JPEG segment holds at most %zu)\n",
                     inputName.c_str(), what, data.size(), TIEMarkerList::MaxMarkerLength);
        return;
      }
      markers.AddMarker(marker, data.data(), data.size());
    };
    std::vector<std::uint8_t> exif = info.exif;
    if (exif.empty() && info.orientation != 1) {
      // A kept orientation without EXIF: a minimal block that says it.
      exif = {'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
              0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(info.orientation),
              0,    0,    0, 0,  0, 0};
    }
    if (!exif.empty()) {
      static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
      exif.insert(exif.begin(), std::begin(kExif), std::end(kExif));
      add(0xE1, std::move(exif), "EXIF");
    }
    if (o.strip) return;
    if (!info.xmp.empty()) {
      static constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/";
      std::vector<std::uint8_t> xmp(kXmp, kXmp + sizeof kXmp);
      xmp.insert(xmp.end(), info.xmp.begin(), info.xmp.end());
      add(0xE1, std::move(xmp), "XMP");
    }
    if (!info.iptc.empty()) {
      static constexpr char kPhotoshop[] = "Photoshop 3.0";
      std::vector<std::uint8_t> block(kPhotoshop, kPhotoshop + sizeof kPhotoshop);
      const std::vector<std::uint8_t> resources = PhotoshopFromIptc(info.iptc);
      block.insert(block.end(), resources.begin(), resources.end());
      add(0xED, std::move(block), "IPTC");
    }
  }

  int RunJPEG() {
    TIOParams params;
    TInput in = Open(fInputs.front());
    TPageInfo info;
    int number = 0;
    std::unique_ptr<TIEBitmap> page = Next(in, info, number);
    if (!page) in.source->Fail("no pages");
    CheckJPEGOptions(o, page->PixelFormat(), in.source->Name());
    if (in.selection.empty() ? in.pages->SkipPage() : in.selection.size() > 1)
      throw EUsageError(in.source->Name() + " has several pages; JPEG output holds one (take one with " +
                        in.source->Name() + "[N], or write a TIFF)");
    // Grey and CMYK pictures stay grey and CMYK unless asked otherwise.
    params.UpdateBitDepth(page->PixelFormat(), 0);
    if (o.quality) params.SetJPEG_Quality(*o.quality);
    if (o.colorSpace) params.SetJPEG_ColorSpace(*o.colorSpace);
    if (o.subsampling) params.SetJPEG_CromaSubsampling(*o.subsampling);
    if (o.dct) params.SetJPEG_DCTMethod(*o.dct);
    params.SetJPEG_OptimalHuffman(o.optimize);
    if (o.smooth) params.SetJPEG_Smooth(*o.smooth);
    params.SetJPEG_Progressive(o.progressive);
    // Of the EXIF block only a kept orientation survives --strip.
    if (o.strip) info.exif.clear();
    SetMetadata(params, info, false);
    // A profile the JPEG file cannot hold is refused before the output is
    // touched, naming where it comes from.
    const TIEICC& icc = params.InputICCProfile();
    if (icc.IsValid() && icc.Raw().size() > kMaxJPEGICCProfile)
      throw EOutputError((o.output == "-" ? std::string("standard output") : o.output) +
                         ": the ICC profile of " + (fProfile.HasProfile() ? o.icc : in.source->Name()) +
                         " (" + std::to_string(icc.Raw().size()) +
                         " bytes) does not fit in a JPEG file (at most " +
                         std::to_string(kMaxJPEGICCProfile) + " bytes); write a TIFF" +
                         (fProfile.HasProfile() ? std::string() : ", or leave it out with --strip"));
    AddJPEGMarkers(params, info, in.source->Name());
    // CMYK output is made from a CMYK picture.
    if ((params.JPEG_ColorSpace() == ioJPEG_CMYK || params.JPEG_ColorSpace() == ioJPEG_YCbCrK) &&
        page->PixelFormat() != ieCMYK) {
      TPagePlan plan;
      plan.format = ieCMYK;
      ConvertPage(*page, plan, o, in.source->Name());
    }
    TOutputFile out(o.output, TOutputMode::NewFile, o.inPlace);
    gActivity = "writing " + out.Name();
    TProgressRec progress;
    // A call that returns wrote the whole stream; every stop throws.
    try {
      EncodeJPEG(out.Stream(), *page, params, progress);
    } catch (const EIEException& e) {
      throw EOutputError(out.Name() + ": " + e.what());
    }
    out.Finish();
    return 0;
  }

  int RunTIFF() {
    const bool insert = o.insertAt.has_value();
    // Pages read from the file they are inserted into would be read again
    // after they are linked in, without end.
    struct stat target {};
    if (insert && stat(o.output.c_str(), &target) == 0)
      for (const TInputPages& input : fInputs) {
        struct stat st {};
        if (input.file != "-" && stat(input.file.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
          throw EUsageError("--insert-at: " + input.file + " is also the output; insert from a copy of it");
      }
    // Every input is opened and checked (its header, its list of pages, the
    // pages asked for) before the output is touched. A file is closed again
    // after its check and opened anew when its turn comes, so that many
    // inputs do not hold many descriptors and buffers; standard input and
    // pipes stay open.
    std::vector<TInput> inputs;
    for (std::size_t i = 0; i < fInputs.size(); ++i) {
      TInput in = Open(fInputs[i]);
      if (i > 0 && fInputs[i].file != "-" && in.source->Seekable()) {
        in.pages.reset();
        in.source.reset();
      }
      inputs.push_back(std::move(in));
    }
    if (o.pageNumber && fInputs.front().pages.empty() && inputs.front().pages->PageCount() > 1)
      throw EUsageError("--page: " + inputs.front().source->Name() +
                        " has several pages; they are numbered N/total by themselves");
    // Pages inserted are linked into the file all at once, after the last
    // one is on disk: a failure or an interruption before that leaves the
    // file's pages as they were.
    TOutputFile out(o.output, insert ? TOutputMode::Insert : TOutputMode::NewFile, o.inPlace);
    out.RequireSeekable();
    int written = 0;
    for (std::size_t i = 0; i < fInputs.size(); ++i) {
      TInput in = std::move(inputs[i]);
      if (!in.pages) in = Open(fInputs[i]);
      const std::string& name = in.source->Name();
      const bool several = in.pages->PageCount() > 1;
      for (int n = 1;; ++n) {
        gActivity = "reading " + name;
        TPageInfo info;
        int number = 0;
        std::unique_ptr<TIEBitmap> page = Next(in, info, number);
        if (!page) {
          if (n == 1) in.source->Fail("no pages");
          break;
        }
        const std::string pageName = several ? name + " page " + std::to_string(number) : name;
        WritePage(out, *page, info, pageName, insert, written);
        ++written;
        // Progress for long runs, on a terminal only.
        if (fProgress) {
          std::fprintf(stderr, "\rieconvert: %d page%s written", written, written == 1 ? "" : "s");
          gProgressLine = true;
        }
      }
    }
    if (insert) out.LinkPages();
    if (!o.pageNumber) NumberPages(out.Stream(), out.Name());
    out.Finish();
    if (gProgressLine) std::fputc('\n', stderr);
    gProgressLine = false;
    return 0;
  }

  void WritePage(TOutputFile& out, TIEBitmap& page, const TPageInfo& info, const std::string& inputName,
                 bool insert, int index) {
    const TIOTIFFCompression kept =
        info.otherCompression ? ioTIFF_ZIP : static_cast<TIOTIFFCompression>(info.compression.value_or(0));
    const TPagePlan plan = PlanTIFFPage(o, page.PixelFormat(), inputName, kept);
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
    // zip as tiffcp -c zip:2 writes it; deflate keeps the toolkit's one strip.
    params.SetTIFF_ZIPPredictor(plan.compression == ioTIFF_ZIP);
    if (o.fillOrder) params.SetTIFF_FillOrder(*o.fillOrder);
    SetMetadata(params, info, true);
    if (o.description) {
      params.SetTIFF_ImageDescription(*o.description);
      params.SetEXIF_ImageDescription(*o.description);
    }
    if (o.pageName) params.SetTIFF_PageName(*o.pageName);
    if (o.pageNumber) {
      params.SetTIFF_PageNumber(*o.pageNumber);
      params.SetTIFF_PageCount(*o.pageCount);
    } else {
      // The place and total are written once every page is in.
      params.SetTIFF_PageNumber(0);
      params.SetTIFF_PageCount(0);
    }

    gActivity = "writing " + out.Name();
    TProgressRec progress;
    TOutputStream& stream = out.Stream();
    stream.SetPosition(0);
    const bool insertion = insert || index > 0;
    if (insertion) params.SetTIFF_ImageIndex(insert ? *o.insertAt + index : index);
    // The chain is walked once, for the first page; each later page is
    // linked in right after the one before it. A call that returns wrote the
    // whole page; every stop throws, a file the page cannot be inserted into
    // too.
    try {
      WriteTIFFPage(stream, insertion, &page, params, progress, fChain);
    } catch (const EIEException& e) {
      throw EOutputError(out.Name() + ": writing the page from " + inputName + ": " + e.what());
    }
    // The writer says what it wrote: a request it could not honour is a
    // failure, never a different file.
    if (params.BitsPerSample() != plan.bits || params.SamplesPerPixel() != plan.samples ||
        params.TIFF_Compression() != plan.compression || params.TIFF_PhotometInterpret() != plan.photometric)
      throw EOutputError(out.Name() + ": the page from " + inputName + " would be written as " +
                         DescribeLayout(params.BitsPerSample(), params.SamplesPerPixel(),
                                        params.TIFF_PhotometInterpret(), params.TIFF_Compression()) +
                         ", not " +
                         DescribeLayout(plan.bits, plan.samples, plan.photometric, plan.compression));
  }

  const TOptions& o;
  std::vector<TInputPages> fInputs;
  TIEICC fProfile;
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
