// Netpbm (PBM, PGM, PPM, PAM) and grey PFM pictures, read from the front:
// the header is parsed and checked before any storage is reserved, and the
// rows go straight into the bitmap.
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <imaging/image/bitmap.h>
#include "input_readers.h"

namespace ie::convert {

namespace {

// What one pixel's samples are. GreyAlpha and RGBAlpha become 24-bit RGB pages with a separate
// alpha channel, and Float comes only from grey PFM.
enum class TLayout { Bilevel, Grey, GreyAlpha, RGB, RGBAlpha, CMYK, Float };

struct THeader {
  // -1 marks a value the header has not given yet, which is how ParsePAM finds a missing line.
  long long width = -1, height = -1, depth = -1, maxval = -1;
  TLayout layout = TLayout::Grey;
  bool pbm = false;     // P4: packed bits, 1 = black
  bool plain = false;   // P1-P3: samples as decimal text
  bool little = false;  // PFM byte order
};

// Header tokens and plain-text samples, read by peeking one byte at a time so that nothing past a
// token is consumed.
class TTokens {
 public:
  explicit TTokens(TByteSource& ASource) : fSource(ASource) {}

  // Skips white space and # comments: at most kMaxSpace bytes, so that
  // endless junk from a pipe is refused instead of read for ever.
  void SkipSpace() {
    std::size_t skipped = 0;
    const auto take = [&] {
      if (++skipped > kMaxSpace) TooMuchSpace();
      return fSource.GetByte();
    };
    // Ends quietly at the end of the data; the caller finds the missing token.
    for (int c; (c = Peek()) >= 0;) {
      if (c == '#') {
        // A comment runs to its newline, and every byte of it counts towards kMaxSpace.
        while ((c = take()) >= 0 && c != '\n') {
        }
      } else if (std::isspace(c)) {
        take();
      } else {
        return;
      }
    }
  }

  // Capping the value at 1e9 keeps v * 10 far from overflowing: "1234567890" fails on its tenth
  // digit. The real limits on width, height and maxval are applied later.
  long long Number(const char* what) {
    SkipSpace();
    if (!std::isdigit(Peek())) fSource.Fail(std::string("bad or missing ") + what);
    long long v = 0;
    while (std::isdigit(Peek())) {
      v = v * 10 + (fSource.GetByte() - '0');
      if (v > 1'000'000'000) fSource.Fail(std::string(what) + " out of range");
    }
    return v;
  }

  // A word of at most 64 characters.
  std::string Word() {
    // Skips only spaces and tabs, never a newline, so a TUPLTYPE with nothing after it on its line
    // reads as an empty word.
    for (std::size_t skipped = 0; Peek() == ' ' || Peek() == '\t'; fSource.GetByte())
      if (++skipped > kMaxSpace) TooMuchSpace();
    std::string w;
    for (int c; (c = Peek()) >= 0 && !std::isspace(c);) {
      // A 65th character fails the header.
      if (w.size() >= 64) fSource.Fail("malformed header");
      w += static_cast<char>(fSource.GetByte());
    }
    return w;
  }

  // Drops the rest of the line, newline included, after ENDHDR and after a TUPLTYPE word.
  void SkipLine() {
    std::size_t skipped = 0;
    for (int c; (c = fSource.GetByte()) >= 0 && c != '\n';)
      if (++skipped > kMaxSpace) fSource.Fail("malformed header (a line of more than 64 KiB)");
  }

  // Exactly one white-space byte ends a P4-P6 and PFM header.
  void EndOfHeader() {
    // Any further white space is not skipped and would be read as the first pixel byte.
    const int c = fSource.GetByte();
    if (c < 0 || !std::isspace(c)) fSource.Fail("malformed header");
  }

  int Peek() {
    const auto b = fSource.Peek(1);
    // -1 at the end of the data, which every loop here uses as its stop.
    return b.empty() ? -1 : b[0];
  }
  void Take() { fSource.GetByte(); }
  [[noreturn]] void Fail(const std::string& What) const { fSource.Fail(What); }

 private:
  static constexpr std::size_t kMaxSpace = 65536;
  [[noreturn]] void TooMuchSpace() const {
    fSource.Fail("malformed header or data (more than 64 KiB of white space and comments in a row)");
  }

  TByteSource& fSource;
};

// Reads "KEY value" lines up to ENDHDR, failing on an unknown key or after 1000 lines. A repeated
// key simply overwrites the earlier value.
THeader ParsePAM(TByteSource& source, TTokens& t) {
  THeader h;
  std::string tuple;
  for (int lines = 0;; ++lines) {
    if (lines > 1000) source.Fail("PAM header without ENDHDR");
    t.SkipSpace();
    const std::string key = t.Word();
    if (key.empty()) source.Fail("PAM header without ENDHDR");
    if (key == "ENDHDR") {
      t.SkipLine();
      break;
    }
    if (key == "WIDTH") {
      h.width = t.Number("width");
    } else if (key == "HEIGHT") {
      h.height = t.Number("height");
    } else if (key == "DEPTH") {
      h.depth = t.Number("depth");
    } else if (key == "MAXVAL") {
      h.maxval = t.Number("maxval");
    } else if (key == "TUPLTYPE") {
      tuple = t.Word();
      t.SkipLine();
    } else {
      source.Fail("unknown PAM header line \"" + key + "\"");
    }
  }
  // All four of WIDTH, HEIGHT, DEPTH and MAXVAL must appear. A zero passes here and is refused
  // later: width or height by NextPage, maxval by ParseHeader.
  if (h.width < 0 || h.height < 0 || h.depth < 0 || h.maxval < 0) source.Fail("incomplete PAM header");
  struct TType {
    const char* name;
    TLayout layout;
    int depth;
  };
  static constexpr TType kTypes[] = {
      {"BLACKANDWHITE", TLayout::Bilevel, 1},     {"GRAYSCALE", TLayout::Grey, 1},
      {"GRAYSCALE_ALPHA", TLayout::GreyAlpha, 2}, {"RGB", TLayout::RGB, 3},
      {"RGB_ALPHA", TLayout::RGBAlpha, 4},        {"CMYK", TLayout::CMYK, 4},
  };
  // Without a tuple type the depth says what the samples are.
  static constexpr TLayout kByDepth[] = {TLayout::Grey, TLayout::GreyAlpha, TLayout::RGB, TLayout::RGBAlpha};
  bool known = false;
  for (const TType& type : kTypes) {
    if (tuple != type.name) continue;
    // A known type must come with its own depth, so GRAYSCALE with DEPTH 3 fails.
    if (h.depth != type.depth)
      source.Fail("TUPLTYPE " + tuple + " needs DEPTH " + std::to_string(type.depth));
    h.layout = type.layout;
    known = true;
  }
  if (!known) {
    if (!tuple.empty()) source.Fail("unsupported TUPLTYPE " + tuple);
    if (h.depth < 1 || h.depth > 4) source.Fail("unsupported DEPTH " + std::to_string(h.depth));
    // Example: no TUPLTYPE and DEPTH 3 gives kByDepth[2], RGB. A depth of 0 or 5 has already
    // failed on the line above.
    h.layout = kByDepth[h.depth - 1];
  }
  return h;
}

// Only the sign of the scale is kept, as the byte order; its size is not used.
THeader ParsePFM(TByteSource& source, TTokens& t, char kind) {
  if (kind == 'F') source.Fail("colour PFM is not supported (only grey \"Pf\")");
  THeader h;
  h.width = t.Number("width");
  h.height = t.Number("height");
  t.SkipSpace();
  const std::string scaleText = t.Word();
  char* end = nullptr;
  // The whole word must convert: "1.0" passes, while "1.0x", "0", "inf" and "nan" fail.
  const double scale = std::strtod(scaleText.c_str(), &end);
  if (scaleText.empty() || *end != '\0' || scale == 0 || !std::isfinite(scale))
    source.Fail("malformed PFM header (bad scale \"" + scaleText + "\")");
  t.EndOfHeader();
  h.layout = TLayout::Float;
  h.depth = 1;
  h.maxval = 1;
  h.little = scale < 0;
  return h;
}

THeader ParseHeader(TByteSource& source) {
  TTokens t(source);
  const int p = source.GetByte();
  const int kind = source.GetByte();
  if (p != 'P' || !(kind == 'f' || kind == 'F' || (kind >= '1' && kind <= '7')))
    source.Fail("not a PNM/PAM image (magic P1 to P7 expected)");
  THeader h;
  // PFM returns before the maxval and bilevel checks at the end of ParseHeader.
  if (kind == 'f' || kind == 'F') return ParsePFM(source, t, static_cast<char>(kind));
  if (kind == '7') {
    h = ParsePAM(source, t);
  } else {
    // P1-P3 are P4-P6 with the samples written out as decimal numbers.
    h.plain = kind <= '3';
    // Maps each plain kind onto its binary one: '1' to '4', '2' to '5', '3' to '6'.
    const int binary = h.plain ? kind + 3 : kind;
    h.width = t.Number("width");
    h.height = t.Number("height");
    // PBM has no maxval line, so it is taken as 1.
    h.maxval = binary == '4' ? 1 : t.Number("maxval");
    // Plain headers need no single ending byte, because PlainRow skips white space before each
    // sample.
    if (!h.plain) t.EndOfHeader();
    h.pbm = binary == '4';
    h.layout = binary == '4' ? TLayout::Bilevel : binary == '5' ? TLayout::Grey : TLayout::RGB;
    h.depth = binary == '6' ? 3 : 1;
  }
  // Applies to PAM and P1 to P6. 65535 is the most that two bytes per sample can hold.
  if (h.maxval < 1 || h.maxval > 65535) source.Fail("maxval " + std::to_string(h.maxval) + " out of range");
  if (h.layout == TLayout::Bilevel && h.maxval != 1) source.Fail("bilevel image needs maxval 1");
  return h;
}

// Reads one sample and rescales it to 8 or 16 bits.
class TSampleReader {
 public:
  // Reads one byte per sample when maxval is at most 255, otherwise two bytes in big-endian order,
  // and clamps values above maxval.
  TSampleReader(const std::uint8_t* p, long long maxval) : fP(p), fMax(static_cast<std::uint32_t>(maxval)) {}
  std::uint32_t Raw() {
    std::uint32_t v = *fP++;
    if (fMax > 255) v = (v << 8) | *fP++;
    return v > fMax ? fMax : v;
  }
  std::uint8_t Next8() {
    const std::uint32_t v = Raw();
    // Rounds to the nearest value. Example: maxval 15 and v = 7 give (1785 + 7) / 15 = 119.
    return static_cast<std::uint8_t>(fMax == 255 ? v : (v * 255 + fMax / 2) / fMax);
  }
  std::uint16_t Next16() {
    const std::uint32_t v = Raw();
    // Cannot overflow: 65535 * 65535 + 32767 still fits in 32 bits. Example: maxval 1023 and v =
    // 1023 give exactly 65535.
    return static_cast<std::uint16_t>(fMax == 65535 ? v : (v * 65535 + fMax / 2) / fMax);
  }

 private:
  const std::uint8_t* fP;
  std::uint32_t fMax;
};

// CMYK is always 8-bit here, since ConvertRow narrows 16-bit samples with Next8. The alpha layouts
// fall through to ie24RGB.
TIEPixelFormat FormatFor(const THeader& h) {
  const bool wide = h.maxval > 255;
  switch (h.layout) {
    case TLayout::Bilevel:
      return ie1g;
    case TLayout::Grey:
      return wide ? ie16g : ie8g;
    case TLayout::RGB:
      return wide ? ie48RGB : ie24RGB;
    case TLayout::CMYK:
      return ieCMYK;
    case TLayout::Float:
      return ie32f;
    case TLayout::GreyAlpha:
    case TLayout::RGBAlpha:
      break;
  }
  return ie24RGB;
}

// Converts one file row in Src into row Dst of the bitmap (and of Alpha).
void ConvertRow(const THeader& h, const std::uint8_t* src, std::uint8_t* dst, std::uint8_t* alpha) {
  const int W = static_cast<int>(h.width);
  // P4 rows, and P1 rows packed by PlainRow, are inverted bit for bit, because the bitmap's bit
  // sense is the opposite of P4's 1 = black.
  if (h.pbm) {
    const int n = (W + 7) / 8;
    for (int i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
    return;
  }
  TSampleReader in(src, h.maxval);
  switch (h.layout) {
    case TLayout::Bilevel:
      std::memset(dst, 0, static_cast<std::size_t>((W + 7) / 8));
      // One sample per pixel (PAM BLACKANDWHITE), with no inversion: a nonzero sample sets the
      // bit.
      for (int x = 0; x < W; ++x)
        if (in.Raw() != 0) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80 >> (x & 7)));
      break;
    case TLayout::Grey:
      if (h.maxval > 255) {
        auto* d = reinterpret_cast<std::uint16_t*>(dst);
        for (int x = 0; x < W; ++x) d[x] = in.Next16();
      } else {
        for (int x = 0; x < W; ++x) dst[x] = in.Next8();
      }
      break;
    case TLayout::RGB:
      if (h.maxval > 255) {
        auto* d = reinterpret_cast<TRGB48*>(dst);
        for (int x = 0; x < W; ++x) {
          d[x].r = in.Next16();
          d[x].g = in.Next16();
          d[x].b = in.Next16();
        }
      } else {
        auto* d = reinterpret_cast<TRGB*>(dst);
        for (int x = 0; x < W; ++x) {
          d[x].r = in.Next8();
          d[x].g = in.Next8();
          d[x].b = in.Next8();
        }
      }
      break;
    case TLayout::CMYK: {
      auto* d = reinterpret_cast<TCMYK*>(dst);
      for (int x = 0; x < W; ++x) {
        // Each sample is stored as 255 minus its value, so a PAM sample of 0 becomes 255 in the
        // bitmap.
        d[x].c = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].m = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].y = static_cast<std::uint8_t>(255 - in.Next8());
        d[x].k = static_cast<std::uint8_t>(255 - in.Next8());
      }
      break;
    }
    case TLayout::GreyAlpha:
    case TLayout::RGBAlpha: {
      auto* d = reinterpret_cast<TRGB*>(dst);
      for (int x = 0; x < W; ++x) {
        if (h.layout == TLayout::GreyAlpha) {
          d[x].r = d[x].g = d[x].b = in.Next8();
        } else {
          d[x].r = in.Next8();
          d[x].g = in.Next8();
          d[x].b = in.Next8();
        }
        alpha[x] = in.Next8();
      }
      break;
    }
    // Never reached, because NextPage handles Float rows itself.
    case TLayout::Float:
      break;
  }
}

// One row of a plain (text) picture into the layout of its binary form:
// P1 into packed bits, P2 and P3 into bytes or big-endian 16-bit samples.
// Samples are separated by white space and comments; P1 digits need none.
void PlainRow(const THeader& h, TTokens& t, std::uint8_t* out, int y) {
  const std::string where = " in row " + std::to_string(y);
  if (h.pbm) {
    std::memset(out, 0, static_cast<std::size_t>((h.width + 7) / 8));
    for (long long x = 0; x < h.width; ++x) {
      t.SkipSpace();
      const int c = t.Peek();
      if (c != '0' && c != '1')
        t.Fail(c < 0 ? "truncated: fewer samples than the header says" + where
                     : "bad sample (0 or 1 expected)" + where);
      t.Take();
      if (c == '1') out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
    }
    return;
  }
  // Depth is 1 for P2 and 3 for P3.
  const long long samples = h.width * h.depth;
  for (long long i = 0; i < samples; ++i) {
    t.SkipSpace();
    if (t.Peek() < 0) t.Fail("truncated: fewer samples than the header says" + where);
    const long long v = t.Number("sample");
    if (v > h.maxval)
      t.Fail("sample " + std::to_string(v) + " above maxval " + std::to_string(h.maxval) + where);
    // Written big-endian, as in a binary file, so that ConvertRow reads plain and binary rows the
    // same way.
    if (h.maxval > 255) {
      *out++ = static_cast<std::uint8_t>(v >> 8);
      *out++ = static_cast<std::uint8_t>(v & 0xFF);
    } else {
      *out++ = static_cast<std::uint8_t>(v);
    }
  }
}

class TPNMReader : public TPageReader {
 public:
  TPNMReader(TByteSource& ASource, const TInputLimits& ALimits) : fSource(ASource), fLimits(ALimits) {}

  // Gives one page, then nullptr. The steps run in a fixed order: header, size limits, length
  // check, storage, then rows.
  std::unique_ptr<TIEBitmap> NextPage() override {
    if (fDone) return nullptr;
    fDone = true;
    TByteSource& s = fSource;
    const THeader h = ParseHeader(s);
    if (h.width < 1 || h.height < 1) s.Fail("empty image");
    if (h.width > fLimits.MaxDimension || h.height > fLimits.MaxDimension)
      s.Fail("image size " + std::to_string(h.width) + " x " + std::to_string(h.height) + " too large");
    const long long bytesPerSample = h.layout == TLayout::Float ? 4 : h.maxval > 255 ? 2 : 1;
    // Example: P6 at 100 x 50 with maxval 255 gives 300 bytes a row and need = 15000. A P4 row 10
    // pixels wide takes 2 bytes, and a PFM row 10 wide takes 40.
    const long long rowBytes = h.pbm ? (h.width + 7) / 8 : h.width * h.depth * bytesPerSample;
    const long long need = rowBytes * h.height;
    // The data length is checked against the header before anything is reserved.
    const std::int64_t have = s.Remaining();
    // A negative Remaining means the length is unknown, as from a pipe, and then only a short read
    // is caught. Plain data is not checked here because its text length does not follow from the
    // header.
    if (!h.plain && have >= 0 && have < need)
      s.Fail("truncated: " + std::to_string(need) + " bytes of pixel data expected, " + std::to_string(have) +
             " present");

    const bool hasAlpha = h.layout == TLayout::GreyAlpha || h.layout == TLayout::RGBAlpha;
    auto bmp = detail::MakePage(s, fLimits, h.width, h.height, FormatFor(h), hasAlpha);
    TIEBitmap* alpha = bmp->AlphaChannelOpt();
    const int H = static_cast<int>(h.height);
    const auto n = static_cast<std::size_t>(rowBytes);
    // Rows already in the bitmap's layout are read in place.
    const bool direct8 = h.maxval == 255 && (h.layout == TLayout::Grey || h.layout == TLayout::RGB);
    const bool swapFloat =
        h.layout == TLayout::Float && h.little != (std::endian::native == std::endian::little);
    // No buffer when the rows are read in place; PFM's 4-byte floats already match ie32f.
    std::vector<std::uint8_t> row(direct8 || h.layout == TLayout::Float ? 0 : n);
    TTokens tokens(s);
    for (int i = 0; i < H; ++i) {
      // PFM stores the bottom row first.
      const int y = h.layout == TLayout::Float ? H - 1 - i : i;
      std::uint8_t* dst = bmp->ScanLine(y);
      std::uint8_t* in = row.empty() ? dst : row.data();
      if (h.plain)
        PlainRow(h, tokens, in, y);
      else if (s.Read(in, n) != n)
        s.Fail("truncated: " + std::to_string(need) + " bytes of pixel data expected, fewer present");
      if (h.layout == TLayout::Float) {
        if (swapFloat)
          for (std::size_t k = 0; k < n; k += 4) {
            std::swap(dst[k], dst[k + 3]);
            std::swap(dst[k + 1], dst[k + 2]);
          }
      } else if (direct8) {
        if (h.layout == TLayout::RGB)
          for (std::size_t k = 0; k < n; k += 3) std::swap(dst[k], dst[k + 2]);
      } else {
        ConvertRow(h, in, dst, alpha != nullptr ? alpha->ScanLine(y) : nullptr);
      }
    }
    if (alpha != nullptr) alpha->SyncFull();
    return bmp;
  }

 private:
  TByteSource& fSource;
  TInputLimits fLimits;
  bool fDone = false;
};

}  // namespace

// Only stores the source and limits; nothing is read until NextPage. The source must outlive the
// reader, which keeps a reference to it.
std::unique_ptr<TPageReader> OpenPNM(TByteSource& Source, const TInputLimits& Limits) {
  return std::make_unique<TPNMReader>(Source, Limits);
}

}  // namespace ie::convert
