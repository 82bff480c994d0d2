/*
 * Turns ieconvert's command line into a TOptions and reports any bad usage as an EUsageError with
 * a message. getopt_long walks the arguments against kLongOptions, and each value is checked as it
 * is read through Choice, Coding, Space or Number. NameOf gives the spelling used both in messages
 * and in the given list that Given searches. Valued options may appear once and flags any number
 * of times, while -h and --version print and end the process at once. Once the options are read,
 * the remaining arguments become inputs and the output format is settled from --format and the
 * output's extension.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <imaging/tiff/compression.h>
#include <imaging/version.h>
#include "common/number_option.h"

namespace ie::convert {

namespace {

// Printed by -h, followed by kRules.
constexpr const char* kUsage =
    "usage: ieconvert [options] INPUT... -o OUTPUT\n"
    "  Converts images into one TIFF file (a page per input page) or one JPEG file.\n"
    "  INPUT: PBM/PGM/PPM (binary or plain text, 8 or 16 bits), PAM, grey PFM, PNG, JPEG or TIFF,\n"
    "  told apart by content; '-' is standard input. FILE[N], FILE[N-M], FILE[N,M,...] take pages\n"
    "  of a multi-page input (0-based; the whole name is tried first). OUTPUT: *.tif/*.tiff or\n"
    "  *.jpg/*.jpeg/*.jpe/*.jfif; '-' is standard output (needs --format).\n"
    "  Exit status: 0 done, 1 failed (no output left, an existing OUTPUT as it was; but see\n"
    "  --in-place), 2 bad usage.\n"
    "\n"
    "  Each page keeps its input's resolution (300 dpi where the input has none; --dpi overrides),\n"
    "  ICC profile, EXIF, XMP and IPTC. It is turned upright by its EXIF/XMP/TIFF orientation and\n"
    "  written with orientation 1. A multi-page TIFF output numbers its pages (PageNumber N/total).\n"
    "  TIFF grey pages of 12, 24 or 32 bits are scaled to 16 bits, 16-bit CMYK pages to 8 bits.\n"
    "\n"
    "  -o, --output FILE          the file to write; it appears whole when done, an existing one is\n"
    "                             replaced whole (keeping its mode); one with several hard links is\n"
    "                             refused unless --in-place\n"
    "  --in-place                 rewrite an existing OUTPUT in place (the file all its hard links\n"
    "                             share): space is reserved first and Ctrl-C, SIGTERM and SIGHUP\n"
    "                             wait until it is whole, but kill -9 or a crash part way damages it\n"
    "  --format tiff|jpeg         output format (default: from OUTPUT's extension)\n"
    "  -h, --help                 this text, with the table of what each option needs\n"
    "  --version                  the program's version\n"
    "  --keep-orientation         keep the stored pixels and write their orientation tag instead\n"
    "  --strip                    drop the input's ICC profile, EXIF, XMP and IPTC\n"
    "  --icc FILE                 embed this ICC profile (at most 64 MiB) in place of the input's\n"
    "  --dpi X[,Y]                resolution (default: the input's, else 300)\n"
    "  --max-scans N              refuse a JPEG input of more than N scans (default 1000)\n"
    "\n"
    "JPEG output (one input page):\n"
    "  --quality N                quality 1..100 (default 80)\n"
    "  --colorspace rgb|gray|ycbcr|cmyk|ycck  colour space (default: ycbcr, gray for grey pages)\n"
    "  --subsampling 4:2:0|4:2:2|4:4:4  chroma sampling of ycbcr (default 4:2:0)\n"
    "  --dct islow|ifast|float    DCT method (default islow)\n"
    "  --optimize                 optimised Huffman tables\n"
    "  --smooth N                 smoothing 0..100\n"
    "  --progressive              progressive JPEG\n"
    "\n"
    "TIFF output:\n"
    "  --compression none|packbits|lzw|deflate|zip|ccitt1d|g3|g3-2d|g4|jpeg|ojpeg\n"
    "                             default: a TIFF page keeps its coding (JPEG pages, old- or new-\n"
    "                             style, are coded again as new-style JPEG at quality 80, a\n"
    "                             generation loss: give lzw or zip to avoid it); codings the writer\n"
    "                             lacks, or that the page as asked cannot take, become zip; pages\n"
    "                             from other inputs are uncompressed. zip: strips of ~512 KiB with\n"
    "                             the horizontal predictor on 8- and 16-bit grey, RGB and CMYK pages\n"
    "  --quality N                JPEG quality of jpeg/ojpeg pages\n"
    "  --jpeg-colorspace rgb|gray|ycbcr|cmyk   colour space of jpeg/ojpeg pages\n"
    "  --bits N, --samples N      bits per sample, samples per pixel of the page\n"
    "  --photometric minisblack|miniswhite|rgb|palette|cmyk|ycbcr\n"
    "  --dither ordered|threshold|diffusion   reduction to 1 bit (default threshold)\n"
    "  --strips N                 strip count (0: automatic)\n"
    "  --zip-level 0|1|2          zip/deflate: fastest, default, best\n"
    "  --fill-order 1|2           bit order of the fax codings\n"
    "  --description TEXT  --page-name TEXT\n"
    "  --page N/COUNT             PageNumber of a single page written (refused for several)\n"
    "  --insert-at K              insert the pages at page K (0-based) of the existing OUTPUT,\n"
    "                             in place (appended when K is past its end); all pages or none:\n"
    "                             a failure or an interruption leaves its pages as they were\n";

// Printed after kUsage when -h is given.
constexpr const char* kRules =
    "\n"
    "What a TIFF page is made of (each option is honoured or refused with exit status 2):\n"
    "  page asked for            from any input page             written as\n"
    "  (no depth option)         as read                         1-bit, 8/16-bit grey, 32-bit float\n"
    "                                                            grey, 8/16-bit RGB, 8-bit CMYK\n"
    "  --bits 1 [--samples 1]    grey or colour: converted with  1-bit min-is-black (min-is-white\n"
    "                            --dither                        with the fax codings)\n"
    "  --bits 2|4 [--samples 1]  converted to grey               2/4-bit grey\n"
    "  --bits 8|16 --samples 1   converted to grey               8/16-bit grey\n"
    "  --bits 8|16 [--samples 3] converted to RGB (colour input) 8/16-bit RGB\n"
    "  --samples 4 / --photometric cmyk   converted to CMYK      8-bit CMYK\n"
    "  --photometric palette [--bits 1|2|4|8]  colour input      palette of up to 2^bits colours\n"
    "  --bits 32                 grey PFM input only             32-bit float grey\n"
    "  refused: --bits 3,5,6,7,9..15,17..31 and over 32; 16 with palette or CMYK; 1, 2 or 4 with\n"
    "  several samples; --samples 2; --photometric cielab; palette on a grey page.\n"
    "  --compression ccitt1d|g3|g3-2d|g4   needs a 1-bit page (--bits 1 --samples 1, or a PBM)\n"
    "  --compression jpeg|ojpeg  8-bit grey, RGB or CMYK pages; 1-bit and 16-bit pages are converted\n"
    "                            to 8 bits unless --bits says otherwise; no palette, no --strips\n"
    "  palette pages             none, packbits, lzw or zip only\n"
    "  --photometric miniswhite  1-bit pages with a fax coding only; ycbcr with jpeg only\n"
    "  --quality, --jpeg-colorspace   jpeg/ojpeg only;  --zip-level   zip/deflate only;\n"
    "  --fill-order              fax codings only;  --dither   1-bit pages only\n"
    "  JPEG-only options with TIFF output, and TIFF-only options with JPEG output, are refused.\n";

template <typename T>
T Choice(const std::string& option, const char* text,
         std::initializer_list<std::pair<const char*, T>> choices) {
  // Text is matched exactly and case-sensitively against the names in order, and the first match's
  // value is returned. With no match the message lists every name joined by '|', e.g. --dct fast
  // gives: --dct: expected islow|ifast|float, got "fast".
  std::string names;
  for (const auto& [name, value] : choices) {
    if (std::string(text) == name) return value;
    names += names.empty() ? name : std::string("|") + name;
  }
  throw EUsageError(option + ": expected " + names + ", got \"" + text + "\"");
}

// A coding of the TIFF writer by its name in the codings table.
TIOTIFFCompression Coding(const std::string& option, const char* text) {
  // Looked up through FindTIFFCoding; on failure every name in kTIFFCodings is listed in table
  // order.
  if (const TTIFFCoding* c = FindTIFFCoding(std::string_view(text))) return c->Compression;
  std::string names;
  for (const TTIFFCoding& c : kTIFFCodings) names += (names.empty() ? "" : "|") + std::string(c.Name);
  throw EUsageError(option + ": expected " + names + ", got \"" + text + "\"");
}

int Number(const std::string& option, const std::string& text, int lo, int hi) {
  int v = 0;
  // Parses the whole text as a number within lo..hi. On any fault the message gives the range and
  // the text, plus the parser's reason when it has one, e.g. --quality 0 reports that a number
  // from 1 to 100 was expected.
  const cli::TNumberFault fault = cli::ParseWholeNumber(text, lo, hi, v);
  if (fault != cli::TNumberFault::nfNone) {
    const std::string_view reason = cli::NumberFaultReason(fault);
    throw EUsageError(option + ": expected a number from " + std::to_string(lo) + " to " +
                      std::to_string(hi) + ", got \"" + text + "\"" +
                      (reason.empty() ? "" : " (" + std::string(reason) + ")"));
  }
  return v;
}

// Shared by --colorspace and --jpeg-colorspace. The error text in Space lists the same names by
// hand, so the table and that text must change together.
const std::pair<const char*, TIOJPEGColorspace> kSpaces[] = {{"rgb", ioJPEG_RGB},
                                                             {"gray", ioJPEG_GRAYLEV},
                                                             {"ycbcr", ioJPEG_YCbCr},
                                                             {"cmyk", ioJPEG_CMYK},
                                                             {"ycck", ioJPEG_YCbCrK}};

TIOJPEGColorspace Space(const std::string& option, const char* text) {
  for (const auto& [name, value] : kSpaces)
    if (std::string(text) == name) return value;
  throw EUsageError(option + ": expected rgb|gray|ycbcr|cmyk|ycck, got \"" + text + "\"");
}

// Ids of options with no short letter start at 256, so they never equal a character getopt_long
// returns, such as 'o', 'h', '?' or ':'.
enum TOptionId : int {
  kFormat = 256,
  kVersion,
  kQuality,
  kColorSpace,
  kSubsampling,
  kDct,
  kOptimize,
  kSmooth,
  kProgressive,
  kDpi,
  kIcc,
  kCompression,
  kJpegColorSpace,
  kBits,
  kSamples,
  kPhotometric,
  kStrips,
  kZipLevel,
  kFillOrder,
  kDescription,
  kPageName,
  kPage,
  kInsertAt,
  kDither,
  kKeepOrientation,
  kStrip,
  kInPlace,
  kMaxScans,
};

// A null flag pointer makes getopt_long return val itself. The all-null entry ends the table, and
// NameOf skips it by its null name.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"format", required_argument, nullptr, kFormat},
    {"quality", required_argument, nullptr, kQuality},
    {"colorspace", required_argument, nullptr, kColorSpace},
    {"subsampling", required_argument, nullptr, kSubsampling},
    {"dct", required_argument, nullptr, kDct},
    {"optimize", no_argument, nullptr, kOptimize},
    {"smooth", required_argument, nullptr, kSmooth},
    {"progressive", no_argument, nullptr, kProgressive},
    {"dpi", required_argument, nullptr, kDpi},
    {"icc", required_argument, nullptr, kIcc},
    {"compression", required_argument, nullptr, kCompression},
    {"jpeg-colorspace", required_argument, nullptr, kJpegColorSpace},
    {"bits", required_argument, nullptr, kBits},
    {"samples", required_argument, nullptr, kSamples},
    {"photometric", required_argument, nullptr, kPhotometric},
    {"strips", required_argument, nullptr, kStrips},
    {"zip-level", required_argument, nullptr, kZipLevel},
    {"fill-order", required_argument, nullptr, kFillOrder},
    {"description", required_argument, nullptr, kDescription},
    {"page-name", required_argument, nullptr, kPageName},
    {"page", required_argument, nullptr, kPage},
    {"insert-at", required_argument, nullptr, kInsertAt},
    {"dither", required_argument, nullptr, kDither},
    {"keep-orientation", no_argument, nullptr, kKeepOrientation},
    {"strip", no_argument, nullptr, kStrip},
    {"in-place", no_argument, nullptr, kInPlace},
    {"max-scans", required_argument, nullptr, kMaxScans},
    {nullptr, 0, nullptr, 0},
};

// Maps an id back to the spelling used in messages and stored in given. 'o' becomes "-o" rather
// than "--output", the others "--" plus their long name, and an unknown id gives "?".
std::string NameOf(int id) {
  if (id == 'o') return "-o";
  for (const option& o : kLongOptions)
    if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
  return "?";
}

// The extension is what follows the last dot, counted only when that dot comes after the last
// slash, and it is compared in lower case. "out.TIF" matches tif, "dir.v2/out" has none, and
// "out." has an empty one that matches nothing.
bool HasExtension(const std::string& name, std::initializer_list<const char*> extensions) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; });
}

}  // namespace

// Names are compared as NameOf spells them, e.g. "--bits" or "-o"; a flag given twice is listed
// twice.
bool Given(const TOptions& Options, const std::string& Name) {
  return std::find(Options.given.begin(), Options.given.end(), Name) != Options.given.end();
}

TOptions ParseCommandLine(int argc, char** argv) {
  TOptions o;
  std::optional<TOutputFormat> format;
  std::set<int> seen;
  // opterr 0 stops getopt_long from printing its own messages, and optind 1 restarts the scan, so
  // every call parses from the start.
  opterr = 0;
  optind = 1;
  for (;;) {
    // The leading ':' makes a missing value come back as ':' rather than '?', so the two cases get
    // different messages.
    const int id = getopt_long(argc, argv, ":o:h", kLongOptions, nullptr);
    if (id == -1) break;
    if (id == '?') {
      // The option as typed, without any "=value".
      std::string typed = argv[std::max(1, std::min(optind - 1, argc - 1))];
      typed = typed.substr(0, typed.find('='));
      // A short letter typed with one dash is reported by its letter, e.g. "unknown option -x".
      // Long options and ids of 256 or more are reported as typed, e.g. --colour=rgb as "unknown
      // option --colour".
      if (optopt != 0 && optopt < 256 && typed.size() > 1 && typed[1] != '-')
        throw EUsageError(std::string("unknown option -") + static_cast<char>(optopt));
      throw EUsageError("unknown option " + typed);
    }
    // optopt holds the option's id here, so the message reads e.g. "--quality: missing value".
    if (id == ':') throw EUsageError(NameOf(optopt) + ": missing value");
    // Usage and the rules table go to standard output and the process ends with status 0, skipping
    // every check below.
    if (id == 'h') {
      std::fputs(kUsage, stdout);
      std::fputs(kRules, stdout);
      std::exit(0);
    }
    if (id == kVersion) {
      std::printf("ieconvert %s\n", IE_VERSION_STRING);
      std::exit(0);
    }
    const std::string name = NameOf(id);
    // Flags may repeat; any other option is refused the second time, whatever its value.
    const bool flag =
        id == kOptimize || id == kProgressive || id == kKeepOrientation || id == kStrip || id == kInPlace;
    if (!flag && !seen.insert(id).second) throw EUsageError(name + " given twice");
    // Recorded before the value is checked, but a bad value throws, so the list is only seen after
    // a successful parse.
    o.given.push_back(name);
    const char* v = optarg;
    switch (id) {
      case 'o':
        o.output = v;
        if (o.output.empty()) throw EUsageError("-o: empty file name");
        break;
      case kFormat:
        format =
            Choice<TOutputFormat>(name, v, {{"tiff", TOutputFormat::TIFF}, {"jpeg", TOutputFormat::JPEG}});
        break;
      case kQuality:
        o.quality = Number(name, v, 1, 100);
        break;
      case kColorSpace:
        o.colorSpace = Space(name, v);
        break;
      case kSubsampling:
        o.subsampling = Choice<TIOJPEGCromaSubsampling>(
            name, v, {{"4:2:0", ioJPEG_HIGH}, {"4:2:2", ioJPEG_MEDIUM}, {"4:4:4", ioJPEG_NONE}});
        break;
      case kDct:
        o.dct = Choice<TIOJPEGDctMethod>(
            name, v, {{"islow", ioJPEG_ISLOW}, {"ifast", ioJPEG_IFAST}, {"float", ioJPEG_FLOAT}});
        break;
      case kOptimize:
        o.optimize = true;
        break;
      case kSmooth:
        o.smooth = Number(name, v, 0, 100);
        break;
      case kProgressive:
        o.progressive = true;
        break;
      case kDpi: {
        const std::string text = v;
        const auto comma = text.find(',');
        o.dpiX = Number(name, text.substr(0, comma), 1, 65535);
        // One number sets both axes: "300" gives 300 and 300, and "300,600" gives 300 and 600.
        o.dpiY = comma == std::string::npos ? *o.dpiX : Number(name, text.substr(comma + 1), 1, 65535);
        break;
      }
      case kIcc:
        o.icc = v;
        if (o.icc.empty()) throw EUsageError("--icc: empty file name");
        break;
      case kCompression:
        o.compression = Coding(name, v);
        break;
      case kJpegColorSpace:
        o.jpegColorSpace = Space(name, v);
        break;
      case kBits:
        o.bits = Number(name, v, 1, 64);
        break;
      case kSamples:
        o.samples = Number(name, v, 1, 16);
        break;
      case kPhotometric:
        // cielab is accepted as a name here, although kRules lists it among the refused choices.
        o.photometric = Choice<TIOTIFFPhotometInterpret>(name, v,
                                                         {{"minisblack", ioTIFF_BLACKISZERO},
                                                          {"miniswhite", ioTIFF_WHITEISZERO},
                                                          {"rgb", ioTIFF_RGB},
                                                          {"palette", ioTIFF_RGBPALETTE},
                                                          {"cmyk", ioTIFF_CMYK},
                                                          {"ycbcr", ioTIFF_YCBCR},
                                                          {"cielab", ioTIFF_CIELAB}});
        break;
      case kStrips:
        o.strips = Number(name, v, 0, 1000000);
        break;
      case kZipLevel:
        o.zipLevel = Number(name, v, 0, 2);
        break;
      case kFillOrder:
        o.fillOrder = Number(name, v, 1, 2);
        break;
      case kDescription:
        o.description = v;
        break;
      case kPageName:
        o.pageName = v;
        break;
      case kPage: {
        const std::string text = v;
        const auto slash = text.find('/');
        // Both parts are numbers 0..65535, e.g. "3/10" gives page 3 of 10; no order between them
        // is checked here.
        if (slash == std::string::npos) throw EUsageError(name + ": expected N/COUNT, got \"" + text + "\"");
        o.pageNumber = Number(name, text.substr(0, slash), 0, 65535);
        o.pageCount = Number(name, text.substr(slash + 1), 0, 65535);
        break;
      }
      case kInsertAt:
        o.insertAt = Number(name, v, 0, 65535);
        break;
      case kKeepOrientation:
        o.keepOrientation = true;
        break;
      case kStrip:
        o.strip = true;
        break;
      case kInPlace:
        o.inPlace = true;
        break;
      case kMaxScans:
        o.maxScans = Number(name, v, 1, 1000000);
        break;
      case kDither:
        o.dither = Choice<TIEDitherMethod>(
            name, v, {{"ordered", ieOrdered}, {"threshold", ieThreshold}, {"diffusion", ieDithering}});
        break;
      default:
        throw EUsageError("unknown option " + name);
    }
  }
  // Every argument getopt_long leaves from optind on is an input, in the order given.
  for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);
  if (o.inputs.empty()) throw EUsageError("no input file given");
  // Standard input can be read only once, so "-" may be named at most once.
  if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
    throw EUsageError("standard input ('-') given more than once");
  if (o.output.empty()) throw EUsageError("no output file given (-o OUTPUT.tif or -o OUTPUT.jpg)");
  if (o.inPlace && o.insertAt) throw EUsageError("--in-place: --insert-at always works in place");
  if (o.inPlace && o.output == "-")
    throw EUsageError("--in-place: standard output is not rewritten in place");

  // Both extension tests run even when --format is given, because an explicit format is checked
  // against them.
  const bool tiffName = HasExtension(o.output, {"tif", "tiff"});
  const bool jpegName = HasExtension(o.output, {"jpg", "jpeg", "jpe", "jfif"});
  // An explicit --format must not contradict a TIFF or JPEG extension, but any other name is
  // accepted with it, e.g. --format tiff with out.dat. Without --format the extension decides, and
  // "-" or an unknown extension is refused.
  if (format) {
    if ((*format == TOutputFormat::TIFF && jpegName) || (*format == TOutputFormat::JPEG && tiffName))
      throw EUsageError("--format " + std::string(*format == TOutputFormat::TIFF ? "tiff" : "jpeg") + ": " +
                        o.output + " names a " + (tiffName ? "TIFF" : "JPEG") + " file");
    o.format = *format;
  } else if (tiffName) {
    o.format = TOutputFormat::TIFF;
  } else if (jpegName) {
    o.format = TOutputFormat::JPEG;
  } else if (o.output == "-") {
    throw EUsageError("-o -: standard output needs --format tiff or --format jpeg");
  } else {
    throw EUsageError(
        o.output + ": unknown output format (name it .tif, .tiff, .jpg or .jpeg, or add --format tiff|jpeg)");
  }
  return o;
}

}  // namespace ie::convert
