/*
 * Reads and edits the metadata an image carries beside its pixels: TIFF-structured EXIF blocks,
 * XMP packets and Photoshop resource blocks holding IPTC. It also turns a bitmap upright from an
 * orientation value. Every EXIF reader builds a TTiffBlock over the bytes, checks Valid, then
 * walks IFDs through Entries. Entries hands over only entries whose value lies wholly inside the
 * block, so visitors can read at e.value with the range-checked U16 and U32. The XMP getter and
 * setter share one scanner that finds the positions of orientation digits. Oriented remaps pixels
 * through a per-orientation source mapping, once for the colour bitmap and once for its alpha
 * channel.
 */
#include "metadata.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>

namespace ie::convert {

namespace {

// A TIFF-structured block read with bounds checks at every step.
class TTiffBlock {
 public:
  // Needs at least the 8-byte header: a byte-order mark of "II" (little-endian) or "MM"
  // (big-endian), then 42 read in that order. fLittle is set before U16(2) so the magic is read
  // with the right order; anything else leaves fValid false.
  explicit TTiffBlock(std::span<const std::uint8_t> AData) : fData(AData) {
    if (fData.size() < 8) return;
    if (fData[0] == 'I' && fData[1] == 'I')
      fLittle = true;
    else if (fData[0] != 'M' || fData[1] != 'M')
      return;
    fValid = U16(2) == 42;
  }

  bool Valid() const { return fValid; }
  std::uint32_t FirstIFD() const { return U32(4); }

  // Both readers return 0 instead of reading past the end, so a truncated field reads as zero
  // rather than failing.
  std::uint16_t U16(std::size_t at) const {
    if (at + 2 > fData.size()) return 0;
    return fLittle ? static_cast<std::uint16_t>(fData[at] | (fData[at + 1] << 8))
                   : static_cast<std::uint16_t>((fData[at] << 8) | fData[at + 1]);
  }
  std::uint32_t U32(std::size_t at) const {
    if (at + 4 > fData.size()) return 0;
    const std::uint32_t a = fData[at], b = fData[at + 1], c = fData[at + 2], d = fData[at + 3];
    return fLittle ? a | (b << 8) | (c << 16) | (d << 24) : (a << 24) | (b << 16) | (c << 8) | d;
  }

  // One 12-byte IFD entry as Entries reports it; value is already the byte position of the data,
  // either inline at entry+8 or at the offset stored there.
  struct TEntry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::size_t value;  // where the value is: in the entry or at its offset
  };

  /// Calls Visit for each entry of the IFD at Offset whose value lies in the block.
  void Entries(std::uint32_t Offset, const std::function<void(const TEntry&)>& Visit) const {
    // Byte size of one item of each field type, indexed by type 1..12; slot 0 is unused because
    // type 0 is skipped.
    static constexpr int kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    // Offsets under 8 fall inside the header, and 0 is what callers pass when an IFD pointer was
    // never found, so both end the walk at once.
    if (Offset < 8 || Offset + 2 > fData.size()) return;
    const std::size_t n = U16(Offset);
    // An IFD is a 16-bit count followed by that many 12-byte entries; the walk stops at the first
    // entry that would run past the block, so an oversized count only shortens it.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t e = Offset + 2 + 12 * i;
      if (e + 12 > fData.size()) return;
      TEntry entry{U16(e), U16(e + 2), U32(e + 4), e + 8};
      if (entry.type == 0 || entry.type > 12) continue;
      // The 64-bit product keeps a huge count from wrapping. Values of at most 4 bytes sit in the
      // entry itself; larger ones are at the stored offset. For example, one 2-byte item stays at
      // e+8, while three of them (6 bytes) are read at U32(e+8).
      const std::uint64_t bytes = static_cast<std::uint64_t>(kSize[entry.type]) * entry.count;
      if (bytes > 4) entry.value = U32(e + 8);
      // An entry whose data would end past the block is skipped silently, and the walk goes on
      // with the next one.
      if (entry.value + bytes > fData.size()) continue;
      Visit(entry);
    }
  }

  // A rational is two 32-bit words, numerator then denominator, and a zero denominator gives 0.
  // For the signed type both words are taken as int32, e.g. 0xFFFFFFFF over 2 gives -0.5.
  double Rational(std::size_t at, bool isSigned) const {
    const std::uint32_t n = U32(at), d = U32(at + 4);
    if (d == 0) return 0;
    return isSigned ? static_cast<double>(static_cast<std::int32_t>(n)) / static_cast<std::int32_t>(d)
                    : static_cast<double>(n) / d;
  }
  // Takes count bytes and keeps what comes before the first NUL, so a terminating NUL and anything
  // after it are dropped.
  std::string Ascii(const TEntry& e) const {
    std::string s(reinterpret_cast<const char*>(fData.data() + e.value), e.count);
    return s.substr(0, s.find('\0'));
  }
  // Reads item index of a byte field (types 1 and 7), a 16-bit field (3) or a 32-bit field (4);
  // any other type reads as 0.
  std::uint32_t Integer(const TEntry& e, std::uint32_t index = 0) const {
    switch (e.type) {
      case 1:
      case 7:
        return fData[e.value + index];
      case 3:
        return U16(e.value + 2 * index);
      case 4:
        return U32(e.value + 4 * index);
      default:
        return 0;
    }
  }
  std::span<const std::uint8_t> Bytes(const TEntry& e) const { return fData.subspan(e.value, e.count); }
  bool Little() const { return fLittle; }

 private:
  std::span<const std::uint8_t> fData;
  bool fLittle = false;
  bool fValid = false;
};

}  // namespace

int ExifOrientation(std::span<const std::uint8_t> Exif) {
  const TTiffBlock b(Exif);
  int orientation = 1;
  if (!b.Valid()) return 1;
  b.Entries(b.FirstIFD(), [&](const TTiffBlock::TEntry& e) {
    if (e.tag == 274 && e.type == 3 && e.count >= 1) orientation = b.U16(e.value);
  });
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// Finds where the orientation value of IFD0 lies and overwrites just those two bytes. Position 0
// can never be a value position, since entries start past the header, so it stands for not found.
bool SetExifOrientation(std::vector<std::uint8_t>& Exif, int Orientation) {
  const TTiffBlock b(Exif);
  if (!b.Valid()) return false;
  std::size_t at = 0;
  bool little = b.Little();
  b.Entries(b.FirstIFD(), [&](const TTiffBlock::TEntry& e) {
    if (e.tag == 274 && e.type == 3 && e.count >= 1) at = e.value;
  });
  if (at == 0) return false;
  const auto v = static_cast<std::uint16_t>(Orientation);
  // Written in the block's own byte order, e.g. orientation 6 becomes 06 00 in a little-endian
  // block and 00 06 in a big-endian one.
  Exif[at] = static_cast<std::uint8_t>(little ? v & 0xFF : v >> 8);
  Exif[at + 1] = static_cast<std::uint8_t>(little ? v >> 8 : v & 0xFF);
  return true;
}

bool ExifResolution(std::span<const std::uint8_t> Exif, double& DpiX, double& DpiY) {
  const TTiffBlock b(Exif);
  if (!b.Valid()) return false;
  double x = 0, y = 0;
  // The unit defaults to 2 when its tag is missing. Unit 3 values are per centimetre and scaled by
  // 2.54, e.g. 118.11 becomes about 300 dpi.
  int unit = 2;
  b.Entries(b.FirstIFD(), [&](const TTiffBlock::TEntry& e) {
    if (e.tag == 282 && e.type == 5) x = b.Rational(e.value, false);
    if (e.tag == 283 && e.type == 5) y = b.Rational(e.value, false);
    if (e.tag == 296 && e.type == 3) unit = b.U16(e.value);
  });
  // A zero or missing X or Y, or any other unit, leaves DpiX and DpiY untouched.
  if (x <= 0 || y <= 0 || (unit != 2 && unit != 3)) return false;
  const double scale = unit == 3 ? 2.54 : 1.0;
  DpiX = x * scale;
  DpiY = y * scale;
  return true;
}

void ExifToParams(std::span<const std::uint8_t> Exif, TIOParams& P) {
  const TTiffBlock b(Exif);
  if (!b.Valid()) return;
  bool any = false;
  std::uint32_t exifIFD = 0, gpsIFD = 0;
  using TEntry = TTiffBlock::TEntry;
  // The i-th rational of an entry lies 8 bytes after the previous one; type 10 is read signed.
  const auto rat = [&](const TEntry& e, std::uint32_t i = 0) {
    return b.Rational(e.value + 8 * i, e.type == 10);
  };
  // Fills no more than the array's length and no more than count items, leaving the rest of the
  // zero-initialised array as it is.
  const auto rationals = [&](const TEntry& e, auto& array) {
    for (std::size_t i = 0; i < array.size() && i < e.count; ++i)
      array[i] = rat(e, static_cast<std::uint32_t>(i));
  };
  // The IFD0 pass copies text and colour fields and records the offsets of the EXIF and GPS
  // sub-IFDs, which are walked only after it ends. Only the text fields here set any.
  b.Entries(b.FirstIFD(), [&](const TEntry& e) {
    const bool ascii = e.type == 2;
    const bool rational = e.type == 5 || e.type == 10;
    switch (e.tag) {
      case 270:
        if (ascii) P.SetEXIF_ImageDescription(b.Ascii(e)), any = true;
        break;
      case 271:
        if (ascii) P.SetEXIF_Make(b.Ascii(e)), any = true;
        break;
      case 272:
        if (ascii) P.SetEXIF_Model(b.Ascii(e)), any = true;
        break;
      case 305:
        if (ascii) P.SetEXIF_Software(b.Ascii(e)), any = true;
        break;
      case 306:
        if (ascii) P.SetEXIF_DateTime(b.Ascii(e)), any = true;
        break;
      case 315:
        if (ascii) P.SetEXIF_Artist(b.Ascii(e)), any = true;
        break;
      case 33432:
        if (ascii) P.SetEXIF_Copyright(b.Ascii(e)), any = true;
        break;
      case 531:
        P.SetEXIF_YCbCrPositioning(static_cast<int>(b.Integer(e)));
        break;
      case 318:
        if (rational && e.count == 2) {
          TIEDouble2 v{};
          rationals(e, v);
          P.SetEXIF_WhitePoint(v);
        }
        break;
      case 319:
        if (rational && e.count == 6) {
          TIEDouble6 v{};
          rationals(e, v);
          P.SetEXIF_PrimaryChromaticities(v);
        }
        break;
      case 34665:
        // Read as a 16- or 32-bit integer. When the tag is absent or has another type the offset
        // stays 0, and the later Entries call rejects it.
        exifIFD = b.Integer(e);
        break;
      case 34853:
        gpsIFD = b.Integer(e);
        break;
      default:
        break;
    }
  });
  b.Entries(exifIFD, [&](const TEntry& e) {
    const bool ascii = e.type == 2;
    const bool rational = (e.type == 5 || e.type == 10) && e.count >= 1;
    // Every entry visited in the EXIF IFD sets any, whether or not a case below uses it.
    any = true;
    switch (e.tag) {
      case 33434:
        if (rational) P.SetEXIF_ExposureTime(rat(e));
        break;
      case 33437:
        if (rational) P.SetEXIF_FNumber(rat(e));
        break;
      case 34850:
        P.SetEXIF_ExposureProgram(static_cast<int>(b.Integer(e)));
        break;
      case 34855:
        // The second rating is -1 when the entry holds only one value.
        P.SetEXIF_ISOSpeedRatings(
            {static_cast<int>(b.Integer(e)), e.count > 1 ? static_cast<int>(b.Integer(e, 1)) : -1});
        break;
      case 36864:
        if (e.count == 4) P.SetEXIF_ExifVersion(std::string(b.Bytes(e).begin(), b.Bytes(e).end()));
        break;
      case 36867:
        if (ascii) P.SetEXIF_DateTimeOriginal(b.Ascii(e));
        break;
      case 36868:
        if (ascii) P.SetEXIF_DateTimeDigitized(b.Ascii(e));
        break;
      case 37377:
        if (rational) P.SetEXIF_ShutterSpeedValue(rat(e));
        break;
      case 37378:
        if (rational) P.SetEXIF_ApertureValue(rat(e));
        break;
      case 37380:
        if (rational) P.SetEXIF_ExposureBiasValue(rat(e));
        break;
      case 37381:
        if (rational) P.SetEXIF_MaxApertureValue(rat(e));
        break;
      case 37383:
        P.SetEXIF_MeteringMode(static_cast<int>(b.Integer(e)));
        break;
      case 37384:
        P.SetEXIF_LightSource(static_cast<int>(b.Integer(e)));
        break;
      case 37385:
        P.SetEXIF_Flash(static_cast<int>(b.Integer(e)));
        break;
      case 37386:
        if (rational) P.SetEXIF_FocalLength(rat(e));
        break;
      case 40961:
        P.SetEXIF_ColorSpace(static_cast<int>(b.Integer(e)));
        break;
      case 41986:
        P.SetEXIF_ExposureMode(static_cast<int>(b.Integer(e)));
        break;
      case 41987:
        P.SetEXIF_WhiteBalance(static_cast<int>(b.Integer(e)));
        break;
      case 41989:
        P.SetEXIF_FocalLengthIn35mmFilm(static_cast<int>(b.Integer(e)));
        break;
      case 41990:
        P.SetEXIF_SceneCaptureType(static_cast<int>(b.Integer(e)));
        break;
      case 42016:
        if (ascii) P.SetEXIF_ImageUniqueID(b.Ascii(e));
        break;
      case 42035:
        if (ascii) P.SetEXIF_LensMake(b.Ascii(e));
        break;
      case 42036:
        if (ascii) P.SetEXIF_LensModel(b.Ascii(e));
        break;
      default:
        break;
    }
  });
  // In the GPS IFD only a well-formed version entry sets any; latitude and longitude need exactly
  // three unsigned rationals.
  b.Entries(gpsIFD, [&](const TEntry& e) {
    const bool ascii = e.type == 2;
    const bool three = (e.type == 5) && e.count == 3;
    switch (e.tag) {
      case 0:
        if (e.type == 1 && e.count == 4) {
          const auto v = b.Bytes(e);
          P.SetEXIF_GPSVersionID(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                                 std::to_string(v[2]) + "." + std::to_string(v[3]));
          any = true;
        }
        break;
      case 1:
        if (ascii) P.SetEXIF_GPSLatitudeRef(b.Ascii(e));
        break;
      case 2:
        if (three) {
          TIEDouble3 v{};
          rationals(e, v);
          P.SetEXIF_GPSLatitude(v);
        }
        break;
      case 3:
        if (ascii) P.SetEXIF_GPSLongitudeRef(b.Ascii(e));
        break;
      case 4:
        if (three) {
          TIEDouble3 v{};
          rationals(e, v);
          P.SetEXIF_GPSLongitude(v);
        }
        break;
      case 5:
        P.SetEXIF_GPSAltitudeRef(static_cast<int>(b.Integer(e)));
        break;
      case 6:
        if (e.type == 5) P.SetEXIF_GPSAltitude(rat(e));
        break;
      default:
        break;
    }
  });
  if (any) P.SetEXIF_HasEXIFData(true);
}

namespace {

// Where the digit of each tiff:Orientation is, in its attribute form
// (tiff:Orientation="6") or element form (<tiff:Orientation>6<...); a plain
// scan, as the packet is the input's and may be large.
std::vector<std::size_t> XmpOrientationDigits(const std::string& Xmp) {
  static constexpr std::string_view kName = "tiff:Orientation";
  std::vector<std::size_t> digits;
  const auto space = [&](std::size_t p) {
    while (p < Xmp.size() && std::isspace(static_cast<unsigned char>(Xmp[p]))) ++p;
    return p;
  };
  // The search restarts one past each hit, so every occurrence is visited. After the name come
  // optional spaces, then either '=' with an optional quote, or a '>' that ends an element's start
  // tag; anything else is skipped.
  for (std::size_t at = Xmp.find(kName); at != std::string::npos; at = Xmp.find(kName, at + 1)) {
    std::size_t p = space(at + kName.size());
    if (p < Xmp.size() && Xmp[p] == '=') {
      p = space(p + 1);
      if (p < Xmp.size() && (Xmp[p] == '"' || Xmp[p] == '\'')) ++p;
    } else if (p < Xmp.size() && Xmp[p] == '>') {
      p = space(p + 1);
    } else {
      continue;
    }
    // Accepts one digit 1..8 followed by a non-digit, so "6\"" is accepted but "12" is not. A
    // digit that is the packet's last character is refused because nothing follows it.
    if (p + 1 < Xmp.size() && Xmp[p] >= '1' && Xmp[p] <= '8' &&
        !std::isdigit(static_cast<unsigned char>(Xmp[p + 1])))
      digits.push_back(p);
  }
  return digits;
}

}  // namespace

int XmpOrientation(const std::string& Xmp) {
  const std::vector<std::size_t> digits = XmpOrientationDigits(Xmp);
  // Only the first occurrence is read.
  return digits.empty() ? 1 : Xmp[digits.front()] - '0';
}

void SetXmpOrientation(std::string& Xmp, int Orientation) {
  // Each found digit is replaced by exactly one character, so the packet keeps its length and the
  // other found positions stay valid while they are written.
  for (const std::size_t p : XmpOrientationDigits(Xmp)) Xmp[p] = static_cast<char>('0' + Orientation);
}

std::vector<std::uint8_t> IptcFromPhotoshop(std::span<const std::uint8_t> r) {
  // Blocks of "8BIM", a 16-bit id, a padded Pascal name, a 32-bit length and
  // the data padded to an even length (all big-endian).
  std::size_t p = 0;
  // 12 bytes is the smallest block header: signature, id, a name of at least two bytes and the
  // length. The walk ends at the first position that does not start with the signature.
  while (p + 12 <= r.size() && std::memcmp(r.data() + p, "8BIM", 4) == 0) {
    const unsigned id = (r[p + 4] << 8) | r[p + 5];
    std::size_t q = p + 6;
    const std::size_t nameLength = r[q];
    // The name is a length byte plus that many characters, padded to an even total; an empty name
    // takes 2 bytes and a 3-character name takes 4.
    q += (nameLength + 2) & ~std::size_t{1};
    if (q + 4 > r.size()) break;
    const std::size_t length =
        (std::size_t{r[q]} << 24) | (std::size_t{r[q + 1]} << 16) | (std::size_t{r[q + 2]} << 8) | r[q + 3];
    q += 4;
    // Compared as a difference so a huge length cannot wrap q + length; the check above keeps q
    // within the span here.
    if (length > r.size() - q) break;
    if (id == 0x0404)
      return {r.begin() + static_cast<std::ptrdiff_t>(q),
              r.begin() + static_cast<std::ptrdiff_t>(q + length)};
    // Data is padded to an even length, e.g. 5 bytes of data advance 6.
    p = q + ((length + 1) & ~std::size_t{1});
  }
  return {};
}

std::vector<std::uint8_t> PhotoshopFromIptc(std::span<const std::uint8_t> Iptc) {
  // Signature, id 0x0404, then an empty name written as its zero length byte plus one pad byte.
  std::vector<std::uint8_t> r = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  const auto n = static_cast<std::uint32_t>(Iptc.size());
  for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<std::uint8_t>(n >> s));
  r.insert(r.end(), Iptc.begin(), Iptc.end());
  // The 12-byte header is even, so padding depends only on the IPTC size, e.g. 5 bytes give 17,
  // padded to 18.
  if (r.size() % 2 != 0) r.push_back(0);
  return r;
}

std::unique_ptr<TIEBitmap> Oriented(TIEBitmap& Page, int Orientation) {
  // For 1 and out-of-range values nothing is made, so the caller keeps Page as it is.
  if (Orientation < 2 || Orientation > 8) return nullptr;
  const int W = Page.Width(), H = Page.Height();
  // Orientations 5..8 transpose, so the result is H wide and W high.
  const bool swap = Orientation >= 5;
  const int DW = swap ? H : W, DH = swap ? W : H;
  // The stored pixel shown at (dx, dy) of the upright picture.
  const auto source = [&](int dx, int dy, int& sx, int& sy) {
    // For example, orientation 6 with W=4 and H=3 gives a 3x4 result. Its (0,0) comes from stored
    // (0,2) and its (2,0) from stored (0,0): a quarter turn clockwise.
    switch (Orientation) {
      case 2:
        sx = W - 1 - dx, sy = dy;
        break;
      case 3:
        sx = W - 1 - dx, sy = H - 1 - dy;
        break;
      case 4:
        sx = dx, sy = H - 1 - dy;
        break;
      case 5:
        sx = dy, sy = dx;
        break;
      case 6:
        sx = dy, sy = H - 1 - dx;
        break;
      case 7:
        sx = W - 1 - dy, sy = H - 1 - dx;
        break;
      default:  // 8
        sx = W - 1 - dy, sy = dx;
        break;
    }
  };
  const auto turn = [&](TIEBitmap& from) {
    const TIEPixelFormat format = from.PixelFormat();
    const int bits = IEBitsPerPixel(format);
    // Row length is rounded up to whole bytes; 10 pixels take 2 bytes at 1 bit and 30 bytes at 24
    // bits.
    const std::size_t rowBytes = (static_cast<std::size_t>(W) * bits + 7) / 8;
    // The stored rows gathered once (a file-backed bitmap maps one row at a time).
    std::vector<std::uint8_t> all(rowBytes * static_cast<std::size_t>(H));
    for (int y = 0; y < H; ++y) std::memcpy(all.data() + rowBytes * y, from.ScanLine(y), rowBytes);
    auto to = std::make_unique<TIEBitmap>(DW, DH, format);
    // A bitmap that did not get the requested size is treated as failed storage.
    if (to->Width() != DW || to->Height() != DH) throw std::bad_alloc();
    const std::size_t bytes = static_cast<std::size_t>(bits / 8);
    for (int dy = 0; dy < DH; ++dy) {
      std::uint8_t* row = to->ScanLine(dy);
      // 1-bit rows are cleared first because pixels are only ORed in. Bits are most-significant
      // first, so pixel x is bit 0x80 >> (x & 7) of byte x >> 3.
      if (bits == 1) std::memset(row, 0, (static_cast<std::size_t>(DW) + 7) / 8);
      for (int dx = 0; dx < DW; ++dx) {
        int sx = 0, sy = 0;
        source(dx, dy, sx, sy);
        const std::uint8_t* in = all.data() + rowBytes * sy;
        if (bits == 1) {
          if ((in[sx >> 3] & (0x80 >> (sx & 7))) != 0)
            row[dx >> 3] = static_cast<std::uint8_t>(row[dx >> 3] | (0x80 >> (dx & 7)));
        } else {
          // Whole-byte formats copy bits/8 bytes per pixel.
          std::memcpy(row + bytes * dx, in + bytes * sx, bytes);
        }
      }
    }
    return to;
  };
  std::unique_ptr<TIEBitmap> result = turn(Page);
  // Only 8-bit palette pages carry a palette, and turn copies none, so all 256 entries are copied
  // here.
  if (Page.PixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) result->SetPalette(i, Page.GetPalette(i));
  if (Page.HasAlphaChannel()) {
    // The alpha channel gets the same remapping through its own pixel format, then replaces the
    // result's alpha before SyncFull.
    auto alpha = turn(*Page.AlphaChannel());
    result->ReplaceAlphaChannel(std::move(alpha));
    result->AlphaChannel()->SyncFull();
  }
  return result;
}

}  // namespace ie::convert
