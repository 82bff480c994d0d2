/*
 * Settles, for each page, the pixel format, depth, sample count, photometric and coding to write,
 * from the command-line options and the input's pixel format, and refuses combinations it cannot
 * honour by throwing EUsageError. CheckOptions handles what depends only on the output format and
 * compression. PlanTIFFPage runs Plan once per input in four steps: AskedKind gathers the kind the
 * options request, KindAndDepth weighs it against the input's natural kind, CheckCoding refuses a
 * coding the result cannot take, and PlanFor fills the TPagePlan. When the input page's own coding
 * cannot hold the page, PlanTIFFPage falls back to zip.
 */
#include "page_plan.h"

#include <imaging/tiff/compression.h>

#include <optional>
#include <utility>

namespace ie::convert {

namespace {

// Bilevel, Grey, Float and Palette have one sample each, RGB has three and CMYK four (see
// SamplesOf).
enum class TKind { Bilevel, Grey, Float, Palette, RGB, CMYK };

// The kind and bits per sample of an input pixel format as it stands.
struct TNatural {
  TKind kind;
  int bits;
};

// Any format not listed, ie24RGB for one, counts as 8-bit RGB.
TNatural NaturalOf(TIEPixelFormat f) {
  switch (f) {
    case ie1g:
      return {TKind::Bilevel, 1};
    case ie8g:
      return {TKind::Grey, 8};
    case ie16g:
      return {TKind::Grey, 16};
    case ie32f:
      return {TKind::Float, 32};
    case ie8p:
      return {TKind::Palette, 8};
    case ie48RGB:
      return {TKind::RGB, 16};
    case ieCMYK:
      return {TKind::CMYK, 8};
    default:
      return {TKind::RGB, 8};
  }
}

// Used only in messages; a coding missing from the table reads "unknown".
std::string CompressionName(TIOTIFFCompression c) {
  const TTIFFCoding* coding = FindTIFFCoding(c);
  return coding != nullptr ? std::string(coding->Name) : "unknown";
}

const char* PhotometricName(TIOTIFFPhotometInterpret p) {
  switch (p) {
    case ioTIFF_WHITEISZERO:
      return "miniswhite";
    case ioTIFF_BLACKISZERO:
      return "minisblack";
    case ioTIFF_RGB:
      return "rgb";
    case ioTIFF_RGBPALETTE:
      return "palette";
    case ioTIFF_CMYK:
      return "cmyk";
    case ioTIFF_YCBCR:
      return "ycbcr";
    case ioTIFF_CIELAB:
      return "cielab";
    default:
      return "other";
  }
}

// Any colour space not listed, ioJPEG_YCbCrK among them, is named "ycck".
const char* SpaceName(TIOJPEGColorspace s) {
  switch (s) {
    case ioJPEG_RGB:
      return "rgb";
    case ioJPEG_GRAYLEV:
      return "gray";
    case ioJPEG_YCbCr:
      return "ycbcr";
    case ioJPEG_CMYK:
      return "cmyk";
    default:
      return "ycck";
  }
}

// Sample counts decide conflicts in AskedKind and fill plan.samples in PlanFor.
int SamplesOf(TKind k) { return k == TKind::RGB ? 3 : k == TKind::CMYK ? 4 : 1; }

// PlanTIFFPage catches this EUsageError to retry a page with zip.
[[noreturn]] void Refuse(const std::string& text) { throw EUsageError(text); }

// Codes missing from the coding table count as neither fax nor JPEG; any lossy coding counts as
// JPEG.
bool IsFax(TIOTIFFCompression c) {
  const TTIFFCoding* coding = FindTIFFCoding(c);
  return coding != nullptr && coding->Fax;
}
bool IsJPEG(TIOTIFFCompression c) {
  const TTIFFCoding* coding = FindTIFFCoding(c);
  return coding != nullptr && coding->Lossy;
}

}  // namespace

// For example, 8 bits, 3 samples, ioTIFF_RGB gives "8-bit 3-sample rgb, compression " followed by
// the coding's name.
std::string DescribeLayout(int Bits, int Samples, TIOTIFFPhotometInterpret Photometric,
                           TIOTIFFCompression Compression) {
  return std::to_string(Bits) + "-bit " + std::to_string(Samples) + "-sample " +
         PhotometricName(Photometric) + ", compression " + CompressionName(Compression);
}

// The first failing check's message wins, so the order of the checks decides which fault is
// reported.
void CheckOptions(const TOptions& o) {
  if (o.format == TOutputFormat::JPEG) {
    for (const char* tiffOnly :
         {"--compression", "--jpeg-colorspace", "--bits", "--samples", "--photometric", "--strips",
          "--zip-level", "--fill-order", "--description", "--page-name", "--page", "--insert-at", "--dither"})
      if (Given(o, tiffOnly)) Refuse(std::string(tiffOnly) + " applies to TIFF output");
    if (o.inputs.size() > 1) Refuse("JPEG output holds one page: give one input, or write a TIFF");
    // Subsampling without --colorspace is checked per input in CheckJPEGOptions.
    if (o.subsampling && o.colorSpace && *o.colorSpace != ioJPEG_YCbCr && *o.colorSpace != ioJPEG_YCbCrK)
      Refuse(std::string("--subsampling applies to --colorspace ycbcr or ycck, not ") +
             SpaceName(*o.colorSpace));
    return;
  }
  for (const char* jpegOnly :
       {"--colorspace", "--subsampling", "--dct", "--optimize", "--smooth", "--progressive"})
    if (Given(o, jpegOnly)) Refuse(std::string(jpegOnly) + " applies to JPEG output");
  if (o.insertAt && o.output == "-") Refuse("--insert-at: cannot insert into standard output");
  // Options that depend on the compression alone.
  const TIOTIFFCompression c = o.compression.value_or(ioTIFF_UNCOMPRESSED);
  // With no --compression, c is uncompressed and messages name that coding.
  const std::string cname = std::string("--compression ") + CompressionName(c);
  if (o.quality && !IsJPEG(c)) Refuse("--quality applies to --compression jpeg or ojpeg (or to JPEG output)");
  if (o.jpegColorSpace && !IsJPEG(c)) Refuse("--jpeg-colorspace applies to --compression jpeg or ojpeg");
  // Comparing the optional is false when the option is absent; a ycck request with a non-JPEG
  // coding is already refused by the line above.
  if (o.jpegColorSpace == ioJPEG_YCbCrK)
    Refuse("--jpeg-colorspace ycck: TIFF JPEG pages are not written as YCCK; use cmyk");
  if (o.zipLevel && c != ioTIFF_ZIP && c != ioTIFF_DEFLATE)
    Refuse("--zip-level applies to --compression zip or deflate");
  if (o.fillOrder && !IsFax(c)) Refuse("--fill-order applies to the fax codings (ccitt1d, g3, g3-2d, g4)");
  if (o.strips && IsJPEG(c)) Refuse("--strips: a JPEG-compressed page is always one strip");
  if (o.photometric == ioTIFF_CIELAB) Refuse("--photometric cielab: pages are not converted to CIE L*a*b*");
  if (o.photometric == ioTIFF_YCBCR && !IsJPEG(c))
    Refuse("--photometric ycbcr is written only with --compression jpeg or ojpeg");
  // Only 1, 3 and 4 are meant to reach AskedKind, which maps 1 to grey, 3 to RGB and anything else
  // to CMYK.
  if (o.samples && (*o.samples == 2 || *o.samples > 4))
    Refuse("--samples " + std::to_string(*o.samples) + ": pages have 1, 3 or 4 samples");
  if (o.bits) {
    const int b = *o.bits;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 32)
      Refuse("--bits " + std::to_string(b) +
             ": pages have 1, 2, 4, 8 or 16 bits per sample (32 for float grey pages)");
    // TIFF JPEG pages take 8-bit samples only.
    if (IsJPEG(c) && b != 8) Refuse(cname + " writes 8-bit samples: drop --bits " + std::to_string(b));
  }
}

namespace {

// The kind of page the options ask for, and the option that asked first.
struct TAsked {
  // Empty when no option asks for a kind; the page then keeps the input's kind.
  std::optional<TKind> kind;
  // The option that set kind, quoted when a later option conflicts with it.
  std::string by;
};

// The kind of page --samples, --photometric, --jpeg-colorspace and a --bits
// below 8 ask for; refuses options that ask for different sample counts.
TAsked AskedKind(const TOptions& o) {
  std::optional<TKind> asked;
  std::string askedBy;
  // A kind is replaced only when none is set yet or the set one is Grey. So --samples 1 with
  // --photometric palette yields Palette, and a conflict names the earlier option, e.g.
  // "--photometric cmyk conflicts with --samples 3".
  const auto ask = [&](TKind kind, const std::string& by) {
    if (asked && SamplesOf(*asked) != SamplesOf(kind)) Refuse(by + " conflicts with " + askedBy);
    // Of the one-sample kinds, palette is the more precise request.
    if (!asked || *asked == TKind::Grey) {
      asked = kind;
      askedBy = by;
    }
  };
  // The sources are consulted in a fixed order (samples, photometric, JPEG colour space), which
  // decides which option askedBy names.
  if (o.samples) {
    const int s = *o.samples;
    ask(s == 1 ? TKind::Grey : s == 3 ? TKind::RGB : TKind::CMYK, "--samples " + std::to_string(s));
  }
  if (o.photometric) {
    const std::string by = std::string("--photometric ") + PhotometricName(*o.photometric);
    switch (*o.photometric) {
      case ioTIFF_WHITEISZERO:
      case ioTIFF_BLACKISZERO:
        ask(TKind::Grey, by);
        break;
      case ioTIFF_RGBPALETTE:
        ask(TKind::Palette, by);
        break;
      case ioTIFF_CMYK:
        ask(TKind::CMYK, by);
        break;
      // rgb, ycbcr and any other photometric ask for RGB; cielab never gets here because
      // CheckOptions refuses it.
      default:
        ask(TKind::RGB, by);
        break;
    }
  }
  if (o.jpegColorSpace) {
    const std::string by = std::string("--jpeg-colorspace ") + SpaceName(*o.jpegColorSpace);
    ask(*o.jpegColorSpace == ioJPEG_GRAYLEV ? TKind::Grey
        : *o.jpegColorSpace == ioJPEG_CMYK  ? TKind::CMYK
                                            : TKind::RGB,
        by);
    // The sample counts agree here, but the colour spaces contradict each other.
    if (o.photometric == ioTIFF_RGB && *o.jpegColorSpace == ioJPEG_YCbCr)
      Refuse(by + " conflicts with --photometric rgb");
    if (o.photometric == ioTIFF_YCBCR && *o.jpegColorSpace == ioJPEG_RGB)
      Refuse(by + " conflicts with --photometric ycbcr");
  }
  const std::optional<int> bits = o.bits;
  // A depth below 8 forces one sample. With nothing else asked, the kind becomes Grey and askedBy
  // stays empty.
  if (bits && *bits < 8) {
    if (asked && SamplesOf(*asked) != 1)
      Refuse("--bits " + std::to_string(*bits) + " needs one sample per pixel: drop " + askedBy +
             " or use --bits 8");
    if (!asked) asked = TKind::Grey;
  }

  return {asked, askedBy};
}

// The kind and depth of the page: what was asked, else the input's own,
// brought to what the coding and the kind can hold; refuses depths the kind
// cannot have and palette pages a coding or the input cannot give.
std::pair<TKind, int> KindAndDepth(const TOptions& o, const TNatural& natural, const TAsked& a,
                                   TIOTIFFCompression c, const std::string& InputName) {
  const std::optional<TKind>& asked = a.kind;
  const bool jpeg = IsJPEG(c);
  const std::optional<int> bits = o.bits;
  // For example, --bits 1 alone: AskedKind gave Grey, and the check two lines down turns it into
  // Bilevel.
  TKind kind = asked.value_or(natural.kind);
  // Does not fire when --bits is given, so --bits 4 on a 1-bit input stays Grey.
  if (kind == TKind::Grey && !bits && (natural.kind == TKind::Bilevel || natural.kind == TKind::Float))
    kind = natural.kind;  // --samples 1 keeps a 1-bit or float page as it is
  if (kind == TKind::Grey && bits == 1) kind = TKind::Bilevel;
  // 32 bits only for a float input, with no kind asked or Grey asked.
  if (bits == 32) {
    if (natural.kind != TKind::Float || (asked && *asked != TKind::Grey))
      Refuse("--bits 32: only grey float pages (PFM input) have 32 bits; " + InputName + " is not one");
    kind = TKind::Float;
  }
  // An explicit depth the kind cannot have turns it into Grey, e.g. a float input with --bits 16
  // becomes 16-bit grey.
  if (kind == TKind::Bilevel && bits && *bits != 1) kind = TKind::Grey;
  if (kind == TKind::Float && bits && *bits != 32) kind = TKind::Grey;
  // JPEG codings are 8-bit, so without --bits a 1-bit or float page is written as 8-bit grey.
  if (jpeg && !bits && (kind == TKind::Bilevel || kind == TKind::Float)) kind = TKind::Grey;
  // An explicit --bits wins, JPEG codings use 8, otherwise the depth comes from the kind. Bilevel
  // gets 1 and Float 32, Palette and CMYK get 8, and Grey and RGB keep 16 when the input has 16.
  // For example, 16-bit grey input with --samples 3 becomes 16-bit RGB.
  int b = 8;
  if (bits) {
    b = *bits;
  } else if (jpeg) {
    b = 8;
  } else {
    switch (kind) {
      case TKind::Bilevel:
        b = 1;
        break;
      case TKind::Float:
        b = 32;
        break;
      case TKind::Grey:
      case TKind::RGB:
        b = natural.bits == 16 ? 16 : 8;
        break;
      default:
        b = 8;
    }
  }
  // Palette pages allow 1 to 8 bits; 32 never arrives here because the --bits 32 check refuses it.
  if (kind == TKind::Palette) {
    if (b == 16) Refuse("--bits 16: palette pages have 1, 2, 4 or 8 bits");
    if (natural.kind != TKind::RGB && natural.kind != TKind::CMYK && natural.kind != TKind::Palette)
      Refuse("--photometric palette needs a colour page; " + InputName +
             " is grey (a grey palette is written as min-is-black: use --photometric minisblack)");
    if (c != ioTIFF_UNCOMPRESSED && c != ioTIFF_LZW && c != ioTIFF_PACKBITS && c != ioTIFF_ZIP)
      Refuse(
          "--photometric palette: palette pages are written with --compression none, packbits, lzw or zip, "
          "not " +
          std::string(CompressionName(c)));
  }
  if (kind == TKind::RGB && b != 8 && b != 16)
    Refuse("--bits " + std::to_string(b) + ": RGB pages have 8 or 16 bits");
  if (kind == TKind::CMYK && b != 8) Refuse("--bits " + std::to_string(b) + ": CMYK pages have 8 bits");

  return {kind, b};
}

// Refuses a coding the page cannot take and options that do not apply to it.
void CheckCoding(const TOptions& o, TKind kind, int b, TIOTIFFCompression c, const std::string& InputName) {
  const std::string cname = std::string("--compression ") + CompressionName(c);
  const bool fax = IsFax(c), jpeg = IsJPEG(c);
  if (fax && kind != TKind::Bilevel) {
    const bool none = !o.bits && !o.samples;
    Refuse(cname + " needs a 1-bit page: " + (none ? "add" : "use") + " --bits 1 --samples 1" +
           (none ? "" : " (" + InputName + " would be " + std::to_string(b) + "-bit)"));
  }
  if (o.photometric == ioTIFF_WHITEISZERO && !(kind == TKind::Bilevel && fax))
    Refuse(
        "--photometric miniswhite is written only for 1-bit pages with a fax coding (ccitt1d, g3, g3-2d, "
        "g4); "
        "use minisblack");
  if (o.photometric == ioTIFF_BLACKISZERO && kind == TKind::Bilevel && fax)
    Refuse("--photometric minisblack: fax-coded pages are written min-is-white; drop --photometric");
  if (jpeg && kind == TKind::Palette)
    Refuse(cname + " cannot hold a palette page: use --compression none, packbits, lzw or zip");
  if (o.dither && kind != TKind::Bilevel)
    Refuse("--dither applies when a page is reduced to 1 bit (--bits 1)");
}

// The page's format, samples and photometric for its kind and depth.
TPagePlan PlanFor(const TOptions& o, TKind kind, int b, TIOTIFFCompression c) {
  // Depths of 2 and 4 bits still use the 8-bit formats; plan.bits carries the depth written.
  TPagePlan plan;
  plan.bits = b;
  plan.samples = SamplesOf(kind);
  plan.compression = c;
  switch (kind) {
    case TKind::Bilevel:
      plan.format = ie1g;
      plan.photometric = ioTIFF_BLACKISZERO;
      break;
    case TKind::Grey:
      plan.format = b == 16 ? ie16g : ie8g;
      plan.photometric = ioTIFF_BLACKISZERO;
      plan.jpegColorSpace = ioJPEG_GRAYLEV;
      break;
    case TKind::Float:
      plan.format = ie32f;
      plan.photometric = ioTIFF_BLACKISZERO;
      break;
    case TKind::Palette:
      // A palette page stays 24-bit RGB in memory; only the photometric marks it as palette.
      plan.format = ie24RGB;
      plan.photometric = ioTIFF_RGBPALETTE;
      break;
    case TKind::RGB:
      plan.format = b == 16 ? ie48RGB : ie24RGB;
      plan.photometric = ioTIFF_RGB;
      // RGB goes into JPEG as YCbCr unless --photometric rgb was given.
      plan.jpegColorSpace = o.photometric == ioTIFF_RGB ? ioJPEG_RGB : ioJPEG_YCbCr;
      break;
    case TKind::CMYK:
      plan.format = ieCMYK;
      plan.photometric = ioTIFF_CMYK;
      plan.jpegColorSpace = ioJPEG_CMYK;
      break;
  }
  // An explicit --jpeg-colorspace overrides the kind's default. Bilevel, Float and Palette leave
  // TPagePlan's own default.
  if (o.jpegColorSpace) plan.jpegColorSpace = *o.jpegColorSpace;
  return plan;
}

}  // namespace

namespace {

// Any of the four steps may throw EUsageError; nothing is kept from a failed attempt.
TPagePlan Plan(const TOptions& o, TIEPixelFormat Input, const std::string& InputName, TIOTIFFCompression c) {
  const TAsked asked = AskedKind(o);
  const auto [kind, b] = KindAndDepth(o, NaturalOf(Input), asked, c, InputName);
  CheckCoding(o, kind, b, c, InputName);
  return PlanFor(o, kind, b, c);
}

}  // namespace

// Kept is the input page's coding. An explicit --compression, or a kept none or zip, is planned as
// it is, with no fallback.
TPagePlan PlanTIFFPage(const TOptions& o, TIEPixelFormat Input, const std::string& InputName,
                       TIOTIFFCompression Kept) {
  if (o.compression || Kept == ioTIFF_UNCOMPRESSED || Kept == ioTIFF_ZIP)
    return Plan(o, Input, InputName, o.compression.value_or(Kept));
  // The input page's coding, where the page as asked can take it; zip
  // otherwise (JPEG pages are 8 bits and one strip).
  if (!(IsJPEG(Kept) && ((o.bits && *o.bits != 8) || o.strips))) {
    // A kept JPEG coding with --bits other than 8 or with --strips would certainly be refused, so
    // it goes straight to zip. Otherwise any refusal is swallowed, e.g. a g4 input with --samples
    // 3 gets zip.
    try {
      return Plan(o, Input, InputName, Kept);
    } catch (const EUsageError&) {
      // The page as asked cannot take the coding: zip below.
    }
  }
  // Zip is the last choice, so its refusals reach the caller.
  return Plan(o, Input, InputName, ioTIFF_ZIP);
}

// Only subsampling is checked per input. A bilevel, grey or float input becomes a grey JPEG and
// CMYK a CMYK one, unless --colorspace says otherwise; RGB and palette inputs pass.
void CheckJPEGOptions(const TOptions& o, TIEPixelFormat Input, const std::string& InputName) {
  const TKind kind = NaturalOf(Input).kind;
  const bool grey = kind == TKind::Bilevel || kind == TKind::Grey || kind == TKind::Float;
  if (o.subsampling && !o.colorSpace && grey)
    Refuse("--subsampling: " + InputName + " is grey and is written as a grey JPEG (no chroma to subsample)");
  if (o.subsampling && !o.colorSpace && kind == TKind::CMYK)
    Refuse("--subsampling: " + InputName + " is CMYK and is written as a CMYK JPEG; add --colorspace ycck");
}

}  // namespace ie::convert
