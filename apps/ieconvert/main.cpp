// ieconvert: converts binary PNM/PAM (and grey PFM) images into a JPEG file
// or a TIFF file of one page per input.
//
//   ieconvert INPUT -o OUT.jpg [options]
//   ieconvert INPUT... -o OUT.tif [options] [--insert-at K]
//
// Exit codes: 0 done, 1 bad input or the output could not be written, 2 bad
// command line. Errors are one line on standard error; a failed run leaves
// no output file behind.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/io/multi_io.h>
#include <imaging/jpeg/encoder.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "output_file.h"
#include "pfm_reader.h"
#include "pnm_reader.h"

namespace ie::convert {

namespace {

constexpr const char* kUsage =
    "usage: ieconvert INPUT -o OUTPUT.jpg [options]\n"
    "  INPUT: binary PBM, PGM, PPM (8 or 16 bits) or PAM (GRAYSCALE, RGB, RGB_ALPHA, CMYK)\n"
    "  --quality N                          JPEG quality 1..100 (default 80)\n"
    "  --colorspace rgb|gray|ycbcr|cmyk|ycck   JPEG colour space (default ycbcr)\n"
    "  --subsampling 4:2:0|4:2:2|4:4:4      chroma sampling for ycbcr (default 4:2:0)\n"
    "  --dct islow|ifast|float              DCT method (default islow)\n"
    "  --optimize                           optimised Huffman tables\n"
    "  --smooth N                           smoothing factor 0..100\n"
    "  --progressive                        progressive JPEG\n"
    "  --dpi X[,Y]                          resolution in the JFIF header (default 300)\n"
    "  --icc FILE                           embed this ICC profile\n"
    "\n"
    "usage: ieconvert INPUT... -o OUTPUT.tif [options]   (one page per input)\n"
    "  INPUT: as above, or a grey PFM (32-bit float)\n"
    "  --compression none|packbits|lzw|deflate|zip|ccitt1d|g3|g3-2d|g4|jpeg|ojpeg\n"
    "  --quality N                          JPEG quality of jpeg/ojpeg pages\n"
    "  --jpeg-colorspace rgb|gray|ycbcr|cmyk|ycck\n"
    "  --bits N, --samples N                bits per sample, samples per pixel\n"
    "  --photometric minisblack|miniswhite|rgb|palette|cmyk|ycbcr|cielab\n"
    "  --strips N                           strip count (0: automatic)\n"
    "  --zip-level 0|1|2                    Deflate: fastest, default, best\n"
    "  --fill-order 1|2                     bit order of the fax codings\n"
    "  --dpi X[,Y]  --description TEXT  --page-name TEXT  --page N/COUNT\n"
    "  --insert-at K                        insert the inputs as page K of the existing\n"
    "                                       OUTPUT.tif (appended when K is past its end)\n";

class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TTIFFOptions {
  std::optional<TIOTIFFCompression> compression;
  std::optional<TIOJPEGColorspace> jpegColorSpace;
  std::optional<int> bits, samples;
  std::optional<TIOTIFFPhotometInterpret> photometric;
  std::optional<int> strips, zipLevel, fillOrder;
  std::optional<std::string> description, pageName;
  std::optional<int> pageNumber, pageCount;
  std::optional<int> insertAt;
  std::string firstOption;  // the first TIFF-only option given, for the JPEG check
};

struct TOptions {
  std::vector<std::string> inputs;
  std::string input;
  std::string output;
  std::optional<int> quality;
  std::optional<TIOJPEGColorspace> colorSpace;
  std::optional<TIOJPEGCromaSubsampling> subsampling;
  std::optional<TIOJPEGDctMethod> dct;
  bool optimize = false;
  std::optional<int> smooth;
  bool progressive = false;
  std::optional<int> dpiX, dpiY;
  std::string icc;
  TTIFFOptions tiff;
};

int ParseInt(const std::string& text, const std::string& option, int lo, int hi) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    throw EUsageError(option + ": expected a number from " + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", got \"" + text + "\"");
  return static_cast<int>(v);
}

template <typename T>
T ParseChoice(const std::string& text, const std::string& option,
              std::initializer_list<std::pair<const char*, T>> choices) {
  std::string names;
  for (const auto& [name, value] : choices) {
    if (text == name) return value;
    names += names.empty() ? name : std::string("|") + name;
  }
  throw EUsageError(option + ": expected " + names + ", got \"" + text + "\"");
}

// The TIFF options; false when A is none of them.
template <typename TValue>
bool ParseTIFFOption(const std::string& a, const TValue& value, TTIFFOptions& t) {
  if (a == "--compression") {
    t.compression = ParseChoice<TIOTIFFCompression>(value(), a,
                                                    {{"none", ioTIFF_UNCOMPRESSED},
                                                     {"packbits", ioTIFF_PACKBITS},
                                                     {"lzw", ioTIFF_LZW},
                                                     {"deflate", ioTIFF_DEFLATE},
                                                     {"zip", ioTIFF_ZIP},
                                                     {"ccitt1d", ioTIFF_CCITT1D},
                                                     {"g3", ioTIFF_G3FAX1D},
                                                     {"g3-2d", ioTIFF_G3FAX2D},
                                                     {"g4", ioTIFF_G4FAX},
                                                     {"jpeg", ioTIFF_JPEG},
                                                     {"ojpeg", ioTIFF_OLDJPEG}});
  } else if (a == "--jpeg-colorspace") {
    t.jpegColorSpace = ParseChoice<TIOJPEGColorspace>(value(), a,
                                                      {{"rgb", ioJPEG_RGB},
                                                       {"gray", ioJPEG_GRAYLEV},
                                                       {"ycbcr", ioJPEG_YCbCr},
                                                       {"cmyk", ioJPEG_CMYK},
                                                       {"ycck", ioJPEG_YCbCrK}});
  } else if (a == "--bits") {
    t.bits = ParseInt(value(), a, 1, 32);
  } else if (a == "--samples") {
    t.samples = ParseInt(value(), a, 1, 4);
  } else if (a == "--photometric") {
    t.photometric = ParseChoice<TIOTIFFPhotometInterpret>(value(), a,
                                                          {{"minisblack", ioTIFF_BLACKISZERO},
                                                           {"miniswhite", ioTIFF_WHITEISZERO},
                                                           {"rgb", ioTIFF_RGB},
                                                           {"palette", ioTIFF_RGBPALETTE},
                                                           {"cmyk", ioTIFF_CMYK},
                                                           {"ycbcr", ioTIFF_YCBCR},
                                                           {"cielab", ioTIFF_CIELAB}});
  } else if (a == "--strips") {
    t.strips = ParseInt(value(), a, 0, 1000000);
  } else if (a == "--zip-level") {
    t.zipLevel = ParseInt(value(), a, 0, 2);
  } else if (a == "--fill-order") {
    t.fillOrder = ParseInt(value(), a, 1, 2);
  } else if (a == "--description") {
    t.description = value();
  } else if (a == "--page-name") {
    t.pageName = value();
  } else if (a == "--page") {
    const std::string v = value();
    const auto slash = v.find('/');
    if (slash == std::string::npos) throw EUsageError(a + ": expected N/COUNT, got \"" + v + "\"");
    t.pageNumber = ParseInt(v.substr(0, slash), a, 0, 65535);
    t.pageCount = ParseInt(v.substr(slash + 1), a, 0, 65535);
  } else if (a == "--insert-at") {
    t.insertAt = ParseInt(value(), a, 0, 65535);
  } else {
    return false;
  }
  return true;
}

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw EUsageError(a + ": missing value");
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-o") {
      o.output = value();
    } else if (a == "--quality") {
      o.quality = ParseInt(value(), a, 1, 100);
    } else if (a == "--colorspace") {
      o.colorSpace = ParseChoice<TIOJPEGColorspace>(value(), a,
                                                    {{"rgb", ioJPEG_RGB},
                                                     {"gray", ioJPEG_GRAYLEV},
                                                     {"ycbcr", ioJPEG_YCbCr},
                                                     {"cmyk", ioJPEG_CMYK},
                                                     {"ycck", ioJPEG_YCbCrK}});
    } else if (a == "--subsampling") {
      o.subsampling = ParseChoice<TIOJPEGCromaSubsampling>(
          value(), a, {{"4:2:0", ioJPEG_HIGH}, {"4:2:2", ioJPEG_MEDIUM}, {"4:4:4", ioJPEG_NONE}});
    } else if (a == "--dct") {
      o.dct = ParseChoice<TIOJPEGDctMethod>(
          value(), a, {{"islow", ioJPEG_ISLOW}, {"ifast", ioJPEG_IFAST}, {"float", ioJPEG_FLOAT}});
    } else if (a == "--optimize") {
      o.optimize = true;
    } else if (a == "--smooth") {
      o.smooth = ParseInt(value(), a, 0, 100);
    } else if (a == "--progressive") {
      o.progressive = true;
    } else if (a == "--dpi") {
      const std::string v = value();
      const auto comma = v.find(',');
      o.dpiX = ParseInt(v.substr(0, comma), a, 1, 65535);
      o.dpiY = comma == std::string::npos ? *o.dpiX : ParseInt(v.substr(comma + 1), a, 1, 65535);
    } else if (a == "--icc") {
      o.icc = value();
    } else if (ParseTIFFOption(a, value, o.tiff)) {
      if (o.tiff.firstOption.empty()) o.tiff.firstOption = a;
    } else if (!a.empty() && a[0] == '-') {
      throw EUsageError("unknown option " + a);
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.inputs.empty()) throw EUsageError("no input file given");
  o.input = o.inputs.front();
  if (o.output.empty()) throw EUsageError("no output file given (-o OUTPUT.jpg)");
  return o;
}

bool HasExtension(const std::string& name, std::initializer_list<const char*> extensions) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : extensions)
    if (ext == e) return true;
  return false;
}

void ApplyJPEGOptions(const TOptions& o, TIOParams& params) {
  if (o.quality) params.SetJPEG_Quality(*o.quality);
  if (o.colorSpace) params.SetJPEG_ColorSpace(*o.colorSpace);
  if (o.subsampling) params.SetJPEG_CromaSubsampling(*o.subsampling);
  if (o.dct) params.SetJPEG_DCTMethod(*o.dct);
  params.SetJPEG_OptimalHuffman(o.optimize);
  if (o.smooth) params.SetJPEG_Smooth(*o.smooth);
  params.SetJPEG_Progressive(o.progressive);
  if (o.dpiX) params.SetDpiX(*o.dpiX);
  if (o.dpiY) params.SetDpiY(*o.dpiY);
  if (!o.icc.empty()) {
    TIEICC& icc = params.InputICCProfile();
    try {
      icc.LoadFromFile(o.icc);
    } catch (const EIEException&) {
      throw EImageInputError(o.icc + ": cannot read the ICC profile");
    }
    if (!icc.IsValid()) throw EImageInputError(o.icc + ": not an ICC profile");
  }
}

std::vector<std::uint8_t> EncodeToJPEG(TIEBitmap& bitmap, TIOParams& params) {
  TMemoryStream stream;
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  EncodeJPEG(stream, bitmap, params, progress);
  if (aborting.load()) throw EOutputError("JPEG encoding stopped");
  return stream.Data();
}

std::unique_ptr<TIEBitmap> ReadImage(const std::string& FileName) {
  return IsPFMFile(FileName) ? ReadPFM(FileName) : ReadPNM(FileName);
}

void ApplyTIFFOptions(const TOptions& o, TIOParams& params) {
  const TTIFFOptions& t = o.tiff;
  if (t.compression) params.SetTIFF_Compression(*t.compression);
  if (o.quality) params.SetTIFF_JPEGQuality(*o.quality);
  if (t.jpegColorSpace) params.SetTIFF_JPEGColorSpace(*t.jpegColorSpace);
  if (t.bits) params.SetBitsPerSample(*t.bits);
  if (t.samples) params.SetSamplesPerPixel(*t.samples);
  if (t.photometric) params.SetTIFF_PhotometInterpret(*t.photometric);
  if (t.strips) params.SetTIFF_StripCount(*t.strips);
  if (t.zipLevel) params.SetTIFF_ZIPCompression(*t.zipLevel);
  if (t.fillOrder) params.SetTIFF_FillOrder(*t.fillOrder);
  if (o.dpiX) params.SetDpiX(*o.dpiX);
  if (o.dpiY) params.SetDpiY(*o.dpiY);
  if (t.description) params.SetTIFF_ImageDescription(*t.description);
  if (t.pageName) params.SetTIFF_PageName(*t.pageName);
  if (t.pageNumber) params.SetTIFF_PageNumber(*t.pageNumber);
  if (t.pageCount) params.SetTIFF_PageCount(*t.pageCount);
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName) {
  std::FILE* f = std::fopen(FileName.c_str(), "rb");
  if (!f) throw EImageInputError(FileName + ": cannot open the TIFF to insert into");
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// A new file: every input goes into one multi-image list, which is saved as
// one TIFF, a page per image in input order.
std::vector<std::uint8_t> WriteTIFFList(const TOptions& o) {
  TIEMultiIO io;
  for (const std::string& input : o.inputs) {
    std::unique_ptr<TIEBitmap> bitmap = ReadImage(input);
    const int index = io.IEMBitmap()->AppendImage(*bitmap);
    TIOParams& params = *io.Params(index);
    // Depth, samples and photometric to suit the picture, before the options.
    params.UpdateBitDepth(bitmap->PixelFormat(), 1);
    ApplyTIFFOptions(o, params);
  }
  TMemoryStream stream;
  io.SaveToStreamTIFF(stream);
  if (io.Aborting()) throw EOutputError(o.output + ": TIFF writing stopped");
  return stream.Data();
}

// Insertion: the inputs go into the existing file one by one through the page
// writer's insertion mode, at consecutive indexes from the one asked for.
std::vector<std::uint8_t> InsertTIFFPages(const TOptions& o) {
  TMemoryStream stream;
  const std::vector<std::uint8_t> existing = ReadWholeFile(o.output);
  stream.WriteBuffer(existing.data(), static_cast<std::int64_t>(existing.size()));
  for (std::size_t i = 0; i < o.inputs.size(); ++i) {
    std::unique_ptr<TIEBitmap> bitmap = ReadImage(o.inputs[i]);
    TIOParams params;
    params.UpdateBitDepth(bitmap->PixelFormat(), 1);
    ApplyTIFFOptions(o, params);
    params.SetTIFF_ImageIndex(*o.tiff.insertAt + static_cast<int>(i));
    TIEAbortFlag aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    stream.SetPosition(0);
    const int result = WriteTIFFPage(stream, true, bitmap.get(), params, progress);
    if (result == 0)
      throw EImageInputError(o.output +
                             ": not a little-endian TIFF, or its page chain is damaged; left unchanged");
    if (aborting.load()) throw EOutputError(o.output + ": TIFF writing stopped at " + o.inputs[i]);
  }
  return stream.Data();
}

int RunTIFF(const TOptions& o) {
  if (!o.icc.empty() || o.subsampling || o.dct || o.optimize || o.smooth || o.progressive)
    throw EUsageError(
        "--icc, --subsampling, --dct, --optimize, --smooth and --progressive apply to JPEG output");
  const std::vector<std::uint8_t> bytes = o.tiff.insertAt ? InsertTIFFPages(o) : WriteTIFFList(o);
  WriteFileAtomically(o.output, bytes);
  return 0;
}

int Run(const TOptions& o) {
  if (HasExtension(o.output, {"tif", "tiff"})) return RunTIFF(o);
  if (!HasExtension(o.output, {"jpg", "jpeg", "jpe", "jfif"}))
    throw EUsageError(o.output + ": unsupported output format (expected .jpg, .jpeg, .tif or .tiff)");
  if (o.inputs.size() > 1) throw EUsageError("more than one input given (JPEG output takes one)");
  if (!o.tiff.firstOption.empty()) throw EUsageError(o.tiff.firstOption + " applies to TIFF output");
  std::unique_ptr<TIEBitmap> bitmap = ReadImage(o.input);
  TIOParams params;
  // Grey and CMYK pictures stay grey and CMYK unless asked otherwise.
  params.UpdateBitDepth(bitmap->PixelFormat(), 0);
  ApplyJPEGOptions(o, params);
  const std::vector<std::uint8_t> jpeg = EncodeToJPEG(*bitmap, params);
  WriteFileAtomically(o.output, jpeg);
  return 0;
}

}  // namespace

}  // namespace ie::convert

int main(int argc, char** argv) {
  using namespace ie::convert;
  try {
    return Run(ParseArgs(argc, argv));
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "ieconvert: %s (see --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ieconvert: %s\n", e.what());
    return 1;
  }
}
