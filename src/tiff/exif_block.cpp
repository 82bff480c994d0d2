/*
 * Writes a page's EXIF data into a TIFF IFD under construction. It first adds the main-IFD tags
 * that EXIF also defines, then an EXIF sub-IFD and, when a GPS version string is set, a GPS
 * sub-IFD; each sub-IFD is pointed to by a single LONG. Each sub-IFD is built in a TSubIFD, whose
 * out-of-line values go to a memory buffer with offsets counted from the buffer's start. WriteTo
 * then writes the IFD to the output, places the buffer right after it and shifts the offsets by
 * the buffer's final position. The Interop IFD is built one level deeper, inside the EXIF buffer,
 * and is shifted along with it.
 */
#include "tiff/detail/exif_block.h"

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <imaging/streams/memory_stream.h>
#include "tiff/detail/ifd_chain.h"
#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

// TIFF field type 10, SRATIONAL: two signed 32-bit values, numerator then denominator.
constexpr std::uint16_t kSRational = 10;

// Signed rationals (EXIF's SRATIONAL): the builder only writes RATIONAL.
void WriteSRational(TStream& S, TIETIFFIFDWriter& IFD, std::uint16_t Tag, double Value,
                    TIEAbortFlag& Aborting) {
  // The signed numerator is stored as its two's-complement bit pattern. For example, if −1.5 comes
  // back as −3/2, the eight bytes are FD FF FF FF 02 00 00 00.
  std::int32_t num = 0, den = 1;
  FloatToRational(num, den, 5e-9, Value);
  std::array<std::uint8_t, 8> b{};
  PutLE32(b.data(), static_cast<std::uint32_t>(num));
  PutLE32(b.data() + 4, static_cast<std::uint32_t>(den));
  // The value is first moved to an even position, and that position is what the tag records. The
  // tag is added before the 8 bytes are written, so it points at where they are about to land.
  const std::uint32_t pos = TIFFOffset(AlignStreamToWord(S, Aborting));
  IFD.AddTag(Tag, kSRational, 1, pos);
  WriteOrAbort(S, Aborting, b.data(), 8);
}

// ASCII with its terminating NUL counted, as TIFF 6.0 asks and EXIF readers
// check (GPS references have a fixed count of 2); 1 to 3 characters inline.
void WriteAsciiZ(TStream& S, TIETIFFIFDWriter& IFD, std::uint16_t Tag, const std::string& V,
                 TIEAbortFlag& Aborting) {
  // An empty string adds no tag at all. Otherwise "N" becomes 'N' plus NUL, with a count of 2.
  if (V.empty()) return;
  std::vector<std::uint8_t> bytes(V.begin(), V.end());
  bytes.push_back(0);
  IFD.WriteArrayOfByte(S, Tag, tftASCII, bytes, Aborting);
}

// A 4-byte UNDEFINED version string ("0230"), inline.
void WriteVersion(TIETIFFIFDWriter& IFD, std::uint16_t Tag, const std::string& V) {
  if (V.empty()) return;
  // Packs the first four characters low byte first, so the inline value bytes read in string
  // order. A shorter string leaves the remaining bytes zero; a longer one is cut at four.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && i < V.size(); ++i)
    value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(V[i])) << (8 * i);
  IFD.AddTag(Tag, tftUNDEFINED, 4, value);
}

// A negative value means unset and writes nothing.
void WriteShortIfSet(TIETIFFIFDWriter& IFD, std::uint16_t Tag, int V) {
  if (V >= 0) IFD.WriteSingleShort(Tag, static_cast<std::uint16_t>(V));
}

template <std::size_t N>
void WriteRationals(TStream& S, TIETIFFIFDWriter& IFD, const TIOParams& P, std::uint16_t Tag,
                    const std::array<double, N>& V, TIEAbortFlag& Aborting) {
  // Written only when the parameters report the tag as present; the array values themselves are
  // not looked at.
  if (P.HasEXIFTag(Tag)) IFD.WriteMultiRational(S, Tag, V, Aborting);
}

void WriteRationalIfSet(TStream& S, TIETIFFIFDWriter& IFD, const TIOParams& P, std::uint16_t Tag, double V,
                        TIEAbortFlag& Aborting, bool Signed = false) {
  // Presence is decided by HasEXIFTag, not by the value, so a present zero is still written.
  // Callers pass Signed for shutter speed, brightness and exposure bias, which take the SRATIONAL
  // path.
  if (!P.HasEXIFTag(Tag)) return;
  if (Signed)
    WriteSRational(S, IFD, Tag, V, Aborting);
  else
    IFD.WriteSingleRational(S, Tag, V, Aborting);
}

// A sub-IFD built with its own builder and its values in a buffer of their
// own: written at an even position of S, the buffer right after it, the
// entries moved by where the buffer lands. Returns the IFD's position.
struct TSubIFD {
  TIETIFFIFDWriter Builder;
  TMemoryStream Values;

  std::uint32_t WriteTo(TStream& S, TIEAbortFlag& Aborting) {
    // The IFD is written while its value offsets are still relative to the buffer. The values
    // start after the 2-byte entry count, 12 bytes per entry and the 4-byte next link: 5 entries
    // at pos 1000 put them at 1000 + 2 + 60 + 4 = 1066.
    const std::int64_t pos = Builder.WriteIFD(S, 0, Aborting);
    const std::int64_t values = pos + 2 + 12 * static_cast<std::int64_t>(Builder.Count()) + 4;
    // The values land after the IFD: all of them must stay addressable.
    TIFFOffset(values + Values.Size() - 1);
    // The delta is the buffer's final position, which turns each buffer-relative offset into a
    // stream offset. RelocateIFD also follows an Interop pointer into the buffer and shifts that
    // IFD, so the buffer is read here as Source before it is copied out.
    RelocateIFD(S, Values, pos, values);
    // Seeks explicitly, because RelocateIFD only restores the position it found. The buffer must
    // start exactly at the offset the delta assumed.
    S.SetPosition(values);
    WriteOrAbort(S, Aborting, Values.Memory(), Values.Size());
    return TIFFOffset(pos);
  }
};

std::vector<std::uint8_t> UserComment(const TIOParams& P) {
  const std::u16string& text = P.EXIF_UserComment();
  const std::string& code = P.EXIF_UserCommentCode();
  // The first eight bytes hold the character code: a recognised code is copied and zero-padded,
  // and any other code leaves eight zero bytes.
  std::vector<std::uint8_t> b(8, 0);
  if (code == "ASCII" || code == "UNICODE" || code == "JIS")
    for (std::size_t i = 0; i < code.size(); ++i) b[i] = static_cast<std::uint8_t>(code[i]);
  // UNICODE stores each UTF-16 unit low byte first; any other code keeps only the low byte of each
  // unit. For example, "Hi" under ASCII gives 8 + 2 = 10 bytes.
  for (const char16_t c : text) {
    if (code == "UNICODE") {
      b.push_back(static_cast<std::uint8_t>(c));
      b.push_back(static_cast<std::uint8_t>(c >> 8));
    } else {
      b.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return b;
}

std::uint32_t WriteInteropIFD(TStream& S, const TIOParams& P, TIEAbortFlag& Aborting) {
  // Built inside the EXIF values buffer passed in as S, so its position and offsets are relative
  // to that buffer until the EXIF IFD is relocated.
  TSubIFD interop;
  WriteAsciiZ(interop.Values, interop.Builder, 1, P.EXIF_InteropIndex(), Aborting);
  WriteVersion(interop.Builder, 2, P.EXIF_InteropVersion());
  return interop.WriteTo(S, Aborting);
}

std::uint32_t WriteExifIFD(TStream& S, TIOParams& P, TIEAbortFlag& Aborting) {
  TSubIFD exif;
  TIETIFFIFDWriter& b = exif.Builder;
  TStream& v = exif.Values;
  WriteRationalIfSet(v, b, P, 33434, P.EXIF_ExposureTime(), Aborting);
  WriteRationalIfSet(v, b, P, 33437, P.EXIF_FNumber(), Aborting);
  WriteShortIfSet(b, 34850, P.EXIF_ExposureProgram());
  // Up to two ISO values, written as a SHORT array. The second value counts only when the first is
  // set.
  const TIEInt2 iso = P.EXIF_ISOSpeedRatings();
  if (iso[0] >= 0) {
    std::vector<std::uint16_t> vals = {static_cast<std::uint16_t>(iso[0])};
    if (iso[1] >= 0) vals.push_back(static_cast<std::uint16_t>(iso[1]));
    b.WriteMultiShort(v, 34855, vals, Aborting);
  }
  WriteVersion(b, 36864, P.EXIF_ExifVersion());
  WriteAsciiZ(v, b, 36867, P.EXIF_DateTimeOriginal(), Aborting);
  WriteAsciiZ(v, b, 36868, P.EXIF_DateTimeDigitized(), Aborting);
  WriteRationalIfSet(v, b, P, 37122, P.EXIF_CompressedBitsPerPixel(), Aborting);
  WriteRationalIfSet(v, b, P, 37377, P.EXIF_ShutterSpeedValue(), Aborting, true);
  WriteRationalIfSet(v, b, P, 37378, P.EXIF_ApertureValue(), Aborting);
  WriteRationalIfSet(v, b, P, 37379, P.EXIF_BrightnessValue(), Aborting, true);
  WriteRationalIfSet(v, b, P, 37380, P.EXIF_ExposureBiasValue(), Aborting, true);
  WriteRationalIfSet(v, b, P, 37381, P.EXIF_MaxApertureValue(), Aborting);
  WriteRationalIfSet(v, b, P, 37382, P.EXIF_SubjectDistance(), Aborting);
  WriteShortIfSet(b, 37383, P.EXIF_MeteringMode());
  WriteShortIfSet(b, 37384, P.EXIF_LightSource());
  WriteShortIfSet(b, 37385, P.EXIF_Flash());
  WriteRationalIfSet(v, b, P, 37386, P.EXIF_FocalLength(), Aborting);
  b.WriteArrayOfByte(v, tifftag::MakerNote, tftUNDEFINED, P.EXIF_MakerNote(), Aborting);
  // The comment is written when either the text or the code is set, so a code alone yields just
  // the 8-byte prefix.
  if (!P.EXIF_UserComment().empty() || !P.EXIF_UserCommentCode().empty())
    b.WriteArrayOfByte(v, 37510, tftUNDEFINED, UserComment(P), Aborting);
  WriteAsciiZ(v, b, 37520, P.EXIF_SubsecTime(), Aborting);
  WriteAsciiZ(v, b, 37521, P.EXIF_SubsecTimeOriginal(), Aborting);
  WriteAsciiZ(v, b, 37522, P.EXIF_SubsecTimeDigitized(), Aborting);
  WriteVersion(b, 40960, P.EXIF_FlashPixVersion());
  WriteShortIfSet(b, 40961, P.EXIF_ColorSpace());
  if (P.EXIF_ExifImageWidth() >= 0)
    b.WriteSingleLong(40962, static_cast<std::uint32_t>(P.EXIF_ExifImageWidth()));
  if (P.EXIF_ExifImageHeight() >= 0)
    b.WriteSingleLong(40963, static_cast<std::uint32_t>(P.EXIF_ExifImageHeight()));
  WriteAsciiZ(v, b, 40964, P.EXIF_RelatedSoundFile(), Aborting);
  WriteRationalIfSet(v, b, P, 41486, P.EXIF_FocalPlaneXResolution(), Aborting);
  WriteRationalIfSet(v, b, P, 41487, P.EXIF_FocalPlaneYResolution(), Aborting);
  WriteShortIfSet(b, 41488, P.EXIF_FocalPlaneResolutionUnit());
  WriteRationalIfSet(v, b, P, 41493, P.EXIF_ExposureIndex(), Aborting);
  WriteShortIfSet(b, 41495, P.EXIF_SensingMethod());
  // A single UNDEFINED byte held inline; only the low 8 bits of the value are kept.
  if (P.EXIF_FileSource() >= 0)
    b.AddTag(41728, tftUNDEFINED, 1, static_cast<std::uint32_t>(P.EXIF_FileSource() & 0xFF));
  if (P.EXIF_SceneType() >= 0)
    b.AddTag(41729, tftUNDEFINED, 1, static_cast<std::uint32_t>(P.EXIF_SceneType() & 0xFF));
  WriteShortIfSet(b, 41985, P.EXIF_CustomRendered());
  WriteShortIfSet(b, 41986, P.EXIF_ExposureMode());
  WriteShortIfSet(b, 41987, P.EXIF_WhiteBalance());
  WriteRationalIfSet(v, b, P, 41988, P.EXIF_DigitalZoomRatio(), Aborting);
  WriteShortIfSet(b, 41989, P.EXIF_FocalLengthIn35mmFilm());
  WriteShortIfSet(b, 41990, P.EXIF_SceneCaptureType());
  WriteShortIfSet(b, 41991, P.EXIF_GainControl());
  WriteShortIfSet(b, 41992, P.EXIF_Contrast());
  WriteShortIfSet(b, 41993, P.EXIF_Saturation());
  WriteShortIfSet(b, 41994, P.EXIF_Sharpness());
  WriteShortIfSet(b, 41996, P.EXIF_SubjectDistanceRange());
  WriteAsciiZ(v, b, 42016, P.EXIF_ImageUniqueID(), Aborting);
  WriteAsciiZ(v, b, 42032, P.EXIF_CameraOwnerName(), Aborting);
  WriteAsciiZ(v, b, 42033, P.EXIF_BodySerialNumber(), Aborting);
  WriteRationals(v, b, P, 42034, P.EXIF_LensSpecification(), Aborting);
  WriteAsciiZ(v, b, 42035, P.EXIF_LensMake(), Aborting);
  WriteAsciiZ(v, b, 42036, P.EXIF_LensModel(), Aborting);
  WriteAsciiZ(v, b, 42037, P.EXIF_LensSerialNumber(), Aborting);
  WriteRationalIfSet(v, b, P, 42240, P.EXIF_Gamma(), Aborting);
  // The Interop IFD sits inside the EXIF values; its pointer is moved with
  // them when the EXIF IFD is relocated.
  if (!P.EXIF_InteropIndex().empty()) b.WriteSingleLong(tifftag::InteropIFD, WriteInteropIFD(v, P, Aborting));
  return exif.WriteTo(S, Aborting);
}

std::uint32_t WriteGPSIFD(TStream& S, TIOParams& P, TIEAbortFlag& Aborting) {
  TSubIFD gps;
  TIETIFFIFDWriter& b = gps.Builder;
  TStream& v = gps.Values;
  // Parses the dotted version string into up to four bytes in order. For example, "2.2" gives
  // bytes 2, 2, 0, 0 (value 0x202); non-numeric parts become 0, and parts beyond the fourth are
  // ignored.
  std::uint32_t version = 0;
  {
    std::istringstream in(P.EXIF_GPSVersionID());
    std::string part;
    for (int i = 0; i < 4 && std::getline(in, part, '.'); ++i)
      version |= static_cast<std::uint32_t>(std::atoi(part.c_str()) & 0xFF) << (8 * i);
  }
  // The version tag is always added as 4 inline BYTEs, even when the parsed value is zero.
  b.AddTag(0, tftBYTE, 4, version);
  WriteAsciiZ(v, b, 1, P.EXIF_GPSLatitudeRef(), Aborting);
  WriteRationals(v, b, P, 2, P.EXIF_GPSLatitude(), Aborting);
  WriteAsciiZ(v, b, 3, P.EXIF_GPSLongitudeRef(), Aborting);
  WriteRationals(v, b, P, 4, P.EXIF_GPSLongitude(), Aborting);
  // GPSAltitudeRef is a single BYTE; a negative value means unset.
  if (P.EXIF_GPSAltitudeRef() >= 0) b.WriteSingleByte(5, static_cast<std::uint8_t>(P.EXIF_GPSAltitudeRef()));
  WriteRationalIfSet(v, b, P, 6, P.EXIF_GPSAltitude(), Aborting);
  WriteRationals(v, b, P, 7, P.EXIF_GPSTimeStamp(), Aborting);
  WriteAsciiZ(v, b, 8, P.EXIF_GPSSatellites(), Aborting);
  WriteAsciiZ(v, b, 9, P.EXIF_GPSStatus(), Aborting);
  WriteAsciiZ(v, b, 10, P.EXIF_GPSMeasureMode(), Aborting);
  WriteRationalIfSet(v, b, P, 11, P.EXIF_GPSDOP(), Aborting);
  WriteAsciiZ(v, b, 12, P.EXIF_GPSSpeedRef(), Aborting);
  WriteRationalIfSet(v, b, P, 13, P.EXIF_GPSSpeed(), Aborting);
  WriteAsciiZ(v, b, 14, P.EXIF_GPSTrackRef(), Aborting);
  WriteRationalIfSet(v, b, P, 15, P.EXIF_GPSTrack(), Aborting);
  WriteAsciiZ(v, b, 16, P.EXIF_GPSImgDirectionRef(), Aborting);
  WriteRationalIfSet(v, b, P, 17, P.EXIF_GPSImgDirection(), Aborting);
  WriteAsciiZ(v, b, 18, P.EXIF_GPSMapDatum(), Aborting);
  WriteAsciiZ(v, b, 19, P.EXIF_GPSDestLatitudeRef(), Aborting);
  WriteRationals(v, b, P, 20, P.EXIF_GPSDestLatitude(), Aborting);
  WriteAsciiZ(v, b, 21, P.EXIF_GPSDestLongitudeRef(), Aborting);
  WriteRationals(v, b, P, 22, P.EXIF_GPSDestLongitude(), Aborting);
  WriteAsciiZ(v, b, 23, P.EXIF_GPSDestBearingRef(), Aborting);
  WriteRationalIfSet(v, b, P, 24, P.EXIF_GPSDestBearing(), Aborting);
  WriteAsciiZ(v, b, 25, P.EXIF_GPSDestDistanceRef(), Aborting);
  WriteRationalIfSet(v, b, P, 26, P.EXIF_GPSDestDistance(), Aborting);
  WriteAsciiZ(v, b, 29, P.EXIF_GPSDateStamp(), Aborting);
  return gps.WriteTo(S, Aborting);
}

}  // namespace

void WriteEXIFTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, TIEAbortFlag& Aborting) {
  // Main-IFD tags come first; any out-of-line values they need go to Out.
  IFD.WriteString(Out, tifftag::ImageDescription, P.EXIF_ImageDescription(), Aborting);
  // A zero resolution is treated as unset and skipped.
  if (P.EXIF_XResolution() != 0)
    IFD.WriteSingleRational(Out, tifftag::XResolution, P.EXIF_XResolution(), Aborting);
  if (P.EXIF_YResolution() != 0)
    IFD.WriteSingleRational(Out, tifftag::YResolution, P.EXIF_YResolution(), Aborting);
  // Orientation and ResolutionUnit are always written; the unit is fixed at 2 whatever the
  // parameters hold.
  IFD.WriteSingleShort(274, static_cast<std::uint16_t>(P.TIFF_Orientation()));
  IFD.WriteSingleShort(tifftag::ResolutionUnit, 2);
  IFD.WriteString(Out, 305, P.EXIF_Software(), Aborting);
  WriteShortIfSet(IFD, 18246, P.EXIF_XPRating());
  IFD.WriteWideString(Out, 40091, P.EXIF_XPTitle(), Aborting);
  IFD.WriteWideString(Out, 40092, P.EXIF_XPComment(), Aborting);
  IFD.WriteWideString(Out, 40093, P.EXIF_XPAuthor(), Aborting);
  IFD.WriteWideString(Out, 40094, P.EXIF_XPKeywords(), Aborting);
  IFD.WriteWideString(Out, 40095, P.EXIF_XPSubject(), Aborting);
  IFD.WriteString(Out, 315, P.EXIF_Artist(), Aborting);
  IFD.WriteString(Out, 271, P.EXIF_Make(), Aborting);
  IFD.WriteString(Out, 272, P.EXIF_Model(), Aborting);
  IFD.WriteString(Out, 306, P.EXIF_DateTime(), Aborting);
  WriteRationals(Out, IFD, P, 318, P.EXIF_WhitePoint(), Aborting);
  WriteShortIfSet(IFD, 531, P.EXIF_YCbCrPositioning());
  WriteRationals(Out, IFD, P, 319, P.EXIF_PrimaryChromaticities(), Aborting);
  WriteRationals(Out, IFD, P, 529, P.EXIF_YCbCrCoefficients(), Aborting);
  WriteRationals(Out, IFD, P, 532, P.EXIF_ReferenceBlackWhite(), Aborting);
  IFD.WriteString(Out, 33432, P.EXIF_Copyright(), Aborting);
  // The EXIF IFD is always written to Out before its pointer tag is added, since the tag needs its
  // position. The GPS IFD is written only when a GPS version string is set.
  IFD.WriteSingleLong(tifftag::ExifIFD, WriteExifIFD(Out, P, Aborting));
  if (!P.EXIF_GPSVersionID().empty()) IFD.WriteSingleLong(tifftag::GPSIFD, WriteGPSIFD(Out, P, Aborting));
}

}  // namespace ie
