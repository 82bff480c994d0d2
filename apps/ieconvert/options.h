// ieconvert's command line: parsing (getopt_long) and the options it holds.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>

namespace ie::convert {

/// Bad usage: exit status 2, one line naming the option and the reason.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TOutputFormat { TIFF, JPEG };

struct TOptions {
  std::vector<std::string> inputs;
  std::string output;
  TOutputFormat format = TOutputFormat::TIFF;
  // JPEG output
  std::optional<int> quality;
  std::optional<TIOJPEGColorspace> colorSpace;
  std::optional<TIOJPEGCromaSubsampling> subsampling;
  std::optional<TIOJPEGDctMethod> dct;
  bool optimize = false;
  std::optional<int> smooth;
  bool progressive = false;
  std::optional<int> dpiX, dpiY;
  std::string icc;
  // TIFF output
  std::optional<TIOTIFFCompression> compression;
  std::optional<TIOJPEGColorspace> jpegColorSpace;
  std::optional<int> bits, samples;
  std::optional<TIOTIFFPhotometInterpret> photometric;
  std::optional<int> strips, zipLevel, fillOrder;
  std::optional<std::string> description, pageName;
  std::optional<int> pageNumber, pageCount;
  std::optional<int> insertAt;
  std::optional<TIEDitherMethod> dither;
  // Both outputs
  /// Write the stored pixels and their orientation tag instead of turning
  /// the picture upright.
  bool keepOrientation = false;
  /// Drop the input's ICC profile, EXIF, XMP and IPTC blocks.
  bool strip = false;
  /// Rewrite an existing output in place (for a file with several hard
  /// links) instead of replacing it by a new file.
  bool inPlace = false;
  /// Most scans read from a JPEG input (--max-scans).
  std::optional<int> maxScans;
  /// The options given, in order, as typed (for messages).
  std::vector<std::string> given;
};

/// What the command line asks for. Throws EUsageError; prints the help or
/// the version and exits 0 for -h/--help and --version.
TOptions ParseCommandLine(int argc, char** argv);

/// True when Name was given on the command line.
bool Given(const TOptions& Options, const std::string& Name);

}  // namespace ie::convert
