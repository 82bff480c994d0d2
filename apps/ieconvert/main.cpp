// ieconvert: converts a binary PNM/PAM image into a JPEG file.
//
//   ieconvert INPUT -o OUT.jpg [options]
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

#include "image/bitmap.h"
#include "image/params.h"
#include "jpeg/encoder.h"
#include "output_file.h"
#include "pnm_reader.h"
#include "streams/memory_stream.h"
#include "streams/progress.h"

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
    "  --icc FILE                           embed this ICC profile\n";

class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TOptions {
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
    } else if (!a.empty() && a[0] == '-') {
      throw EUsageError("unknown option " + a);
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      throw EUsageError("more than one input given");
    }
  }
  if (o.input.empty()) throw EUsageError("no input file given");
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

int Run(const TOptions& o) {
  if (!HasExtension(o.output, {"jpg", "jpeg", "jpe", "jfif"}))
    throw EUsageError(o.output + ": unsupported output format (expected .jpg or .jpeg)");
  std::unique_ptr<TIEBitmap> bitmap = ReadPNM(o.input);
  TIOParams params;
  // Grey and CMYK pictures stay grey and CMYK unless asked otherwise.
  params.UpdateBitDepth(bitmap->PixelFormat(), 0);
  ApplyJPEGOptions(o, params);
  const std::vector<std::uint8_t> jpeg = EncodeToJPEG(*bitmap, params);
  WriteFileAtomically(o.output, jpeg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
