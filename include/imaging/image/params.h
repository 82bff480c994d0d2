// The per-image I/O parameter set and the metadata objects it owns: JPEG
// marker list, ICC profile, IPTC records, annotations and the EXIF fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imaging/core/types.h>

namespace ie {

class TIEBitmap;

enum TIOTIFFCompression : int {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN,
};

enum TIOTIFFPhotometInterpret : int {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB,
};

enum TIOJPEGColorspace : int { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };

enum TIOJPEGCromaSubsampling : int { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };

enum TIOByteOrder : int { ioBigEndian, ioLittleEndian };

enum TIOJPEGDctMethod : int { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };

enum TIOJPEGScale : int { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };

using TIEByteArray = std::vector<std::uint8_t>;
using TIEDouble2 = std::array<double, 2>;
using TIEDouble3 = std::array<double, 3>;
using TIEDouble4 = std::array<double, 4>;
using TIEDouble6 = std::array<double, 6>;
using TIEInt2 = std::array<int, 2>;

// ---------------------------------------------------------------------------
// JPEG marker list

/// The extra JPEG markers (APPn, COM, ...) to write after the codec's own
/// header segments. Each entry is a marker code (0xE0..0xEF for APP0..APP15,
/// 0xFE for COM) and the segment's data without the marker and length bytes.
class TIEMarkerList {
 public:
  /// Largest data length of one JPEG marker segment (the 16-bit length field
  /// counts itself).
  static constexpr std::size_t MaxMarkerLength = 65533;

  /// Appends a marker; returns its index. Throws EIEException when Length
  /// exceeds MaxMarkerLength (such a segment cannot be stored in a JPEG file).
  int AddMarker(std::uint8_t Marker, const void* Data, std::size_t Length);
  /// Inserts a marker before index Index (appends when Index >= Count).
  void InsertMarker(int Index, std::uint8_t Marker, const void* Data, std::size_t Length);
  /// Replaces the data of entry Index.
  void SetMarker(int Index, std::uint8_t Marker, const void* Data, std::size_t Length);
  void DeleteMarker(int Index);
  /// Deletes every entry with code Marker.
  void DeleteMarkerInstances(std::uint8_t Marker);
  /// Index of the first entry with code Marker, or -1.
  int IndexOf(std::uint8_t Marker) const;
  void Clear() { fMarkers.clear(); }

  int Count() const { return static_cast<int>(fMarkers.size()); }
  std::uint8_t MarkerType(int Index) const { return fMarkers.at(Index).Marker; }
  std::span<const std::uint8_t> MarkerData(int Index) const { return fMarkers.at(Index).Data; }
  int MarkerLength(int Index) const { return static_cast<int>(fMarkers.at(Index).Data.size()); }

  /// Ascending marker code; APP2 "ICC_PROFILE" chunks by their sequence byte;
  /// then the first APP1 "Exif" entry is moved in front of the other APP1
  /// entries. Equal entries keep their relative order.
  void Sort();

 private:
  struct TMarker {
    std::uint8_t Marker = 0;
    TIEByteArray Data;
  };
  std::vector<TMarker> fMarkers;
};

// ---------------------------------------------------------------------------
// ICC profile

/// A colour profile held as its raw bytes.
class TIEICC {
 public:
  /// Copies Length bytes as the profile; an empty buffer clears it.
  void LoadFromBuffer(const void* Buffer, std::size_t Length);
  /// Reads the whole file as the profile; throws EIEException when the file
  /// cannot be read.
  void LoadFromFile(const std::string& FileName);
  void Clear();

  std::span<const std::uint8_t> Raw() const { return fRaw; }
  std::size_t RawLength() const { return fRaw.size(); }
  bool HasProfile() const { return !fRaw.empty(); }
  /// True when the bytes carry an ICC header: at least 132 bytes, the
  /// signature "acsp" at offset 36 and a declared size (big-endian at offset
  /// 0) not beyond the bytes held.
  bool IsValid() const;
  /// True once the profile has been applied to the pixels (it then no longer
  /// describes them and is not written with the image).
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool Value) { fApplied = Value; }

 private:
  TIEByteArray fRaw;
  bool fApplied = false;
};

// ---------------------------------------------------------------------------
// IPTC records

/// IPTC IIM data sets (record number, data set number, raw data).
class TIEIPTCInfoList {
 public:
  struct TItem {
    std::uint8_t Record = 0;
    std::uint8_t DataSet = 0;
    TIEByteArray Data;
  };

  /// Appends a data set; returns its index.
  int AddBufferItem(std::uint8_t Record, std::uint8_t DataSet, const void* Data, std::size_t Length);
  /// Appends a text data set (bytes as given, no terminator).
  int AddStringItem(std::uint8_t Record, std::uint8_t DataSet, const std::string& Text);
  /// Index of the first data set Record:DataSet, or -1.
  int IndexOf(std::uint8_t Record, std::uint8_t DataSet) const;
  void Delete(int Index);
  void Clear() { fItems.clear(); }
  int Count() const { return static_cast<int>(fItems.size()); }
  bool IsEmpty() const { return fItems.empty(); }
  const TItem& Item(int Index) const { return fItems.at(Index); }

  /// The standard IIM record buffer without any header: per data set the tag
  /// marker 0x1C, record, data set, the big-endian 16-bit length and the data
  /// (data of 32768 bytes or more use the extended length form: 0x8004 and
  /// a 4-byte big-endian length).
  TIEByteArray SaveToStandardBuffer() const;
  /// Replaces the list from such a buffer; stops at the first malformed data
  /// set and returns false then (the data sets before it are kept).
  bool LoadFromStandardBuffer(std::span<const std::uint8_t> Buffer);

 private:
  std::vector<TItem> fItems;
};

// ---------------------------------------------------------------------------
// Annotations

/// Imaging (Wang) annotations, kept as their marks' raw records.
class TIEImagingAnnot {
 public:
  /// Appends one mark record (its bytes as they appear after the header).
  void AddObject(std::span<const std::uint8_t> Record);
  void Clear() { fObjects.clear(); }
  int ObjectsCount() const { return static_cast<int>(fObjects.size()); }
  bool HasObjects() const { return !fObjects.empty(); }
  std::span<const std::uint8_t> Object(int Index) const { return fObjects.at(Index); }

  /// The standard buffer: the 4-byte header (0) and the 4-byte Intel flag
  /// (1), both little-endian, followed by the records in order.
  TIEByteArray SaveToStandardBuffer() const;

 private:
  std::vector<TIEByteArray> fObjects;
};

/// The pack's own annotation objects, kept as their serialised buffer.
class TIEObjectAnnot {
 public:
  void SetData(std::span<const std::uint8_t> Data) { fData.assign(Data.begin(), Data.end()); }
  std::span<const std::uint8_t> Data() const { return fData; }
  bool IsEmpty() const { return fData.empty(); }
  void Clear() { fData.clear(); }
  TIEByteArray SaveToBuffer() const { return fData; }

 private:
  TIEByteArray fData;
};

// ---------------------------------------------------------------------------
// The parameter set

/// An object that a parameter set can be attached to besides a bitmap: an
/// I/O component, which may itself be attached to a bitmap.
class TIEIOComponent {
 public:
  virtual ~TIEIOComponent() = default;
  /// The bitmap the component works on, or null.
  virtual TIEBitmap* AttachedIEBitmap() const { return nullptr; }
};

// Declares field f<Name> with getter <Name>() and plain setter Set<Name>().
#define IE_PARAM(Type, Name, ...)                        \
 public:                                                 \
  const Type& Name() const { return f##Name; }           \
  void Set##Name(const Type& Value) { f##Name = Value; } \
                                                         \
 private:                                                \
  Type f##Name __VA_OPT__(= __VA_ARGS__);

// The same with a setter defined in params.cpp (side effects).
#define IE_PARAM_SET(Type, Name)               \
 public:                                       \
  const Type& Name() const { return f##Name; } \
  void Set##Name(const Type& Value);           \
                                               \
 private:                                      \
  Type f##Name{};

// An EXIF rational (or array of rationals) of the EXIF or GPS IFD: written
// only when its tag is listed in EXIF_Tags; the setter lists it.
#define IE_EXIF_RATIONAL(Type, Name, Tag)          \
 public:                                           \
  static constexpr std::uint16_t Name##_Tag = Tag; \
  const Type& Name() const { return f##Name; }     \
  void Set##Name(const Type& Value) {              \
    f##Name = Value;                               \
    AddEXIFTag(Tag);                               \
  }                                                \
                                                   \
 private:                                          \
  Type f##Name{};

/// The EXIF fields of a parameter set (TIOParams derives from it).
///
/// Integer fields are "not set" when negative (-1 after a reset), text
/// fields when empty, and rationals of the EXIF and GPS IFDs when their tag
/// number is missing from EXIF_Tags (their setters add it). Tag numbers and
/// types are those of the EXIF 2.3 standard, noted per field. The fields
/// that mirror general settings (orientation, resolution) are TIOParams'.
class TIEEXIFFields {
  // ---- EXIF: presence and the tag list
  /// The EXIF fields are to be written.
  IE_PARAM(bool, EXIF_HasEXIFData, false)

 public:
  /// Tag numbers of the EXIF and GPS rationals that are set.
  const std::vector<int>& EXIF_Tags() const { return fEXIF_Tags; }
  void AddEXIFTag(int Tag);
  void RemoveEXIFTag(int Tag);
  bool HasEXIFTag(int Tag) const;

 private:
  std::vector<int> fEXIF_Tags;

  // ---- EXIF fields of the main IFD
  IE_PARAM(std::string, EXIF_ImageDescription)        // 270 ASCII
  IE_PARAM(std::string, EXIF_Make)                    // 271 ASCII
  IE_PARAM(std::string, EXIF_Model)                   // 272 ASCII
  IE_PARAM(int, EXIF_ResolutionUnit, -1)              // 296 SHORT
  IE_PARAM(std::string, EXIF_Software)                // 305 ASCII
  IE_PARAM(std::string, EXIF_Artist)                  // 315 ASCII
  IE_PARAM(std::string, EXIF_DateTime)                // 306 ASCII "YYYY:MM:DD HH:MM:SS"
  IE_PARAM(std::string, EXIF_Copyright)               // 33432 ASCII
  IE_PARAM(int, EXIF_YCbCrPositioning, -1)            // 531 SHORT
  IE_EXIF_RATIONAL(TIEDouble2, EXIF_WhitePoint, 318)  // RATIONAL 2
  IE_EXIF_RATIONAL(TIEDouble6, EXIF_PrimaryChromaticities, 319)
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_YCbCrCoefficients, 529)
  IE_EXIF_RATIONAL(TIEDouble6, EXIF_ReferenceBlackWhite, 532)
  /// 18246 SHORT, 0..5; negative = not set.
  IE_PARAM(int, EXIF_XPRating, -1)
  IE_PARAM(std::u16string, EXIF_XPTitle)     // 40091 BYTE, UTF-16LE + terminator
  IE_PARAM(std::u16string, EXIF_XPComment)   // 40092
  IE_PARAM(std::u16string, EXIF_XPAuthor)    // 40093
  IE_PARAM(std::u16string, EXIF_XPKeywords)  // 40094
  IE_PARAM(std::u16string, EXIF_XPSubject)   // 40095

  // ---- EXIF fields of the EXIF IFD (34665)
  IE_EXIF_RATIONAL(double, EXIF_ExposureTime, 33434)
  IE_EXIF_RATIONAL(double, EXIF_FNumber, 33437)
  IE_PARAM(int, EXIF_ExposureProgram, -1)            // 34850 SHORT
  IE_PARAM(TIEInt2, EXIF_ISOSpeedRatings, {-1, -1})  // 34855 SHORT 1..2
  IE_PARAM(std::string, EXIF_ExifVersion)            // 36864 UNDEFINED 4, e.g. "0230"
  IE_PARAM(std::string, EXIF_DateTimeOriginal)       // 36867 ASCII
  IE_PARAM(std::string, EXIF_DateTimeDigitized)      // 36868 ASCII
  IE_EXIF_RATIONAL(double, EXIF_CompressedBitsPerPixel, 37122)
  IE_EXIF_RATIONAL(double, EXIF_ShutterSpeedValue, 37377)  // SRATIONAL
  IE_EXIF_RATIONAL(double, EXIF_ApertureValue, 37378)
  IE_EXIF_RATIONAL(double, EXIF_BrightnessValue, 37379)    // SRATIONAL
  IE_EXIF_RATIONAL(double, EXIF_ExposureBiasValue, 37380)  // SRATIONAL
  IE_EXIF_RATIONAL(double, EXIF_MaxApertureValue, 37381)
  IE_EXIF_RATIONAL(double, EXIF_SubjectDistance, 37382)
  IE_PARAM(int, EXIF_MeteringMode, -1)  // 37383 SHORT
  IE_PARAM(int, EXIF_LightSource, -1)   // 37384 SHORT
  IE_PARAM(int, EXIF_Flash, -1)         // 37385 SHORT
  IE_EXIF_RATIONAL(double, EXIF_FocalLength, 37386)
  IE_PARAM(TIEByteArray, EXIF_MakerNote)  // 37500 UNDEFINED
  /// 37510 UNDEFINED: the 8-byte character code then the text.
  IE_PARAM(std::u16string, EXIF_UserComment)
  /// "ASCII", "UNICODE", "JIS" or empty (undefined code).
  IE_PARAM(std::string, EXIF_UserCommentCode)
  IE_PARAM(std::string, EXIF_SubsecTime)           // 37520 ASCII
  IE_PARAM(std::string, EXIF_SubsecTimeOriginal)   // 37521 ASCII
  IE_PARAM(std::string, EXIF_SubsecTimeDigitized)  // 37522 ASCII
  IE_PARAM(std::string, EXIF_FlashPixVersion)      // 40960 UNDEFINED 4, e.g. "0100"
  IE_PARAM(int, EXIF_ColorSpace, -1)               // 40961 SHORT
  IE_PARAM(int, EXIF_ExifImageWidth, -1)           // 40962 LONG (PixelXDimension)
  IE_PARAM(int, EXIF_ExifImageHeight, -1)          // 40963 LONG (PixelYDimension)
  IE_PARAM(std::string, EXIF_RelatedSoundFile)     // 40964 ASCII
  IE_EXIF_RATIONAL(double, EXIF_FocalPlaneXResolution, 41486)
  IE_EXIF_RATIONAL(double, EXIF_FocalPlaneYResolution, 41487)
  IE_PARAM(int, EXIF_FocalPlaneResolutionUnit, -1)  // 41488 SHORT
  IE_EXIF_RATIONAL(double, EXIF_ExposureIndex, 41493)
  IE_PARAM(int, EXIF_SensingMethod, -1)   // 41495 SHORT
  IE_PARAM(int, EXIF_FileSource, -1)      // 41728 UNDEFINED 1
  IE_PARAM(int, EXIF_SceneType, -1)       // 41729 UNDEFINED 1
  IE_PARAM(int, EXIF_CustomRendered, -1)  // 41985 SHORT
  IE_PARAM(int, EXIF_ExposureMode, -1)    // 41986 SHORT
  IE_PARAM(int, EXIF_WhiteBalance, -1)    // 41987 SHORT
  IE_EXIF_RATIONAL(double, EXIF_DigitalZoomRatio, 41988)
  IE_PARAM(int, EXIF_FocalLengthIn35mmFilm, -1)  // 41989 SHORT
  IE_PARAM(int, EXIF_SceneCaptureType, -1)       // 41990 SHORT
  IE_PARAM(int, EXIF_GainControl, -1)            // 41991 SHORT
  IE_PARAM(int, EXIF_Contrast, -1)               // 41992 SHORT
  IE_PARAM(int, EXIF_Saturation, -1)             // 41993 SHORT
  IE_PARAM(int, EXIF_Sharpness, -1)              // 41994 SHORT
  IE_PARAM(int, EXIF_SubjectDistanceRange, -1)   // 41996 SHORT
  IE_PARAM(std::string, EXIF_ImageUniqueID)      // 42016 ASCII (32 hex digits)
  IE_PARAM(std::string, EXIF_CameraOwnerName)    // 42032 ASCII
  IE_PARAM(std::string, EXIF_BodySerialNumber)   // 42033 ASCII
  IE_EXIF_RATIONAL(TIEDouble4, EXIF_LensSpecification, 42034)
  IE_PARAM(std::string, EXIF_LensMake)          // 42035 ASCII
  IE_PARAM(std::string, EXIF_LensModel)         // 42036 ASCII
  IE_PARAM(std::string, EXIF_LensSerialNumber)  // 42037 ASCII
  IE_EXIF_RATIONAL(double, EXIF_Gamma, 42240)

  // ---- Interoperability IFD (40965): written when EXIF_InteropIndex is set
  IE_PARAM(std::string, EXIF_InteropIndex)    // 1 ASCII, e.g. "R98"
  IE_PARAM(std::string, EXIF_InteropVersion)  // 2 UNDEFINED 4, e.g. "0100"

  // ---- GPS IFD (34853): written when EXIF_GPSVersionID is set
  IE_PARAM(std::string, EXIF_GPSVersionID)           // 0 BYTE 4, as "2.3.0.0"
  IE_PARAM(std::string, EXIF_GPSLatitudeRef)         // 1 ASCII "N"/"S"
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_GPSLatitude, 2)  // degrees, minutes, seconds
  IE_PARAM(std::string, EXIF_GPSLongitudeRef)        // 3 ASCII "E"/"W"
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_GPSLongitude, 4)
  IE_PARAM(int, EXIF_GPSAltitudeRef, -1)  // 5 BYTE
  IE_EXIF_RATIONAL(double, EXIF_GPSAltitude, 6)
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_GPSTimeStamp, 7)  // hours, minutes, seconds UTC
  IE_PARAM(std::string, EXIF_GPSSatellites)           // 8 ASCII
  IE_PARAM(std::string, EXIF_GPSStatus)               // 9 ASCII
  IE_PARAM(std::string, EXIF_GPSMeasureMode)          // 10 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSDOP, 11)
  IE_PARAM(std::string, EXIF_GPSSpeedRef)  // 12 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSSpeed, 13)
  IE_PARAM(std::string, EXIF_GPSTrackRef)  // 14 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSTrack, 15)
  IE_PARAM(std::string, EXIF_GPSImgDirectionRef)  // 16 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSImgDirection, 17)
  IE_PARAM(std::string, EXIF_GPSMapDatum)         // 18 ASCII
  IE_PARAM(std::string, EXIF_GPSDestLatitudeRef)  // 19 ASCII
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_GPSDestLatitude, 20)
  IE_PARAM(std::string, EXIF_GPSDestLongitudeRef)  // 21 ASCII
  IE_EXIF_RATIONAL(TIEDouble3, EXIF_GPSDestLongitude, 22)
  IE_PARAM(std::string, EXIF_GPSDestBearingRef)  // 23 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSDestBearing, 24)
  IE_PARAM(std::string, EXIF_GPSDestDistanceRef)  // 25 ASCII
  IE_EXIF_RATIONAL(double, EXIF_GPSDestDistance, 26)
  IE_PARAM(std::string, EXIF_GPSDateStamp)  // 29 ASCII "YYYY:MM:DD"
};

/// The I/O parameter set of one image: how it is written (depth, resolution,
/// TIFF and JPEG settings) and the metadata written with it.
///
/// Each setting is a field f\<Name> read by \<Name>() and written by
/// Set\<Name>(); the setters documented below have side effects. The record
/// owns its metadata objects. Not thread-safe: one thread at a time.
class TIOParams : public TIEEXIFFields {
 public:
  /// A record attached to nothing: the global defaults, DPI included.
  TIOParams();
  /// Attached to a bitmap (not owned; may be null): takes its size, keeps
  /// the resolution fields at 0.
  explicit TIOParams(TIEBitmap* AttachTo);
  /// Attached to an I/O component (not owned; may be null).
  explicit TIOParams(TIEIOComponent* AttachTo);
  /// A copy of every setting and metadata object; attached to nothing.
  TIOParams(const TIOParams& Source) = default;
  /// Assign(Source).
  TIOParams& operator=(const TIOParams& Source) = default;
  ~TIOParams() = default;

  /// Copies every setting and metadata object of Source (deep copies); the
  /// attachment of this record is kept.
  void Assign(const TIOParams& Source);
  /// Every field to its default (see the class comment of each group).
  void SetDefaultParams();
  /// Sets the depth fields (BitsPerSample, SamplesPerPixel, JPEG_ColorSpace,
  /// TIFF_PhotometInterpret) for a bitmap pixel format; always copies
  /// JPEG_ColorSpace to TIFF_JPEGColorSpace. OutputFileType 2 or 4 caps the
  /// depth at 8 bits and 3 samples.
  void UpdateBitDepth(TIEPixelFormat PixelFormat, int OutputFileType);
  /// Copies the compression settings of Source (depth, TIFF compression and
  /// photometric, orientation, JPEG settings; see the implementation list).
  void AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo);
  /// Clears all EXIF fields and sets EXIF_HasEXIFData to false; the mirror
  /// fields take the values of DpiX, DpiY and TIFF_Orientation again.
  void ResetEXIF();

  /// The bitmap the record is attached to (directly or through an I/O
  /// component), or null.
  TIEBitmap* AttachedBitmap() const;
  TIEIOComponent* AttachedComponent() const { return fAttachedTo.Component; }

  // ---- General group
  IE_PARAM(int, BitsPerSample, 8)
  IE_PARAM(int, SamplesPerPixel, 3)
  IE_PARAM(int, Width, 0)
  IE_PARAM(int, Height, 0)
  /// Setting DpiX/DpiY also stores the value in EXIF_XResolution/YResolution.
  IE_PARAM_SET(int, DpiX)
  IE_PARAM_SET(int, DpiY)
  /// Setting ImageIndex stores it in TIFF_ImageIndex too.
  IE_PARAM_SET(int, ImageIndex)
  /// Setting ImageCount stores it in TIFF_ImageCount too.
  IE_PARAM_SET(int, ImageCount)
  IE_PARAM(std::string, FileName)  // UTF-8
  IE_PARAM(int, FileType, 0)

  // ---- TIFF group
  IE_PARAM(TIOTIFFCompression, TIFF_Compression, ioTIFF_UNCOMPRESSED)
  IE_PARAM(int, TIFF_ImageIndex, 0)
  IE_PARAM(int, TIFF_SubIndex, -1)
  IE_PARAM(int, TIFF_NewSubfileType, 0)
  IE_PARAM(TIOTIFFPhotometInterpret, TIFF_PhotometInterpret, ioTIFF_RGB)
  IE_PARAM(int, TIFF_PlanarConf, 1)
  IE_PARAM(int, TIFF_XPos, 0)
  IE_PARAM(int, TIFF_YPos, 0)
  IE_PARAM(int, TIFF_GetTile, -1)
  IE_PARAM(std::string, TIFF_DocumentName)
  IE_PARAM(std::string, TIFF_ImageDescription)
  IE_PARAM(std::string, TIFF_PageName)
  /// Negative: no PageNumber tag (unless TIFF_PageCount is set).
  IE_PARAM(int, TIFF_PageNumber, -1)
  IE_PARAM(int, TIFF_PageCount, -1)
  /// Setting TIFF_Orientation stores it in EXIF_Orientation too.
  IE_PARAM_SET(int, TIFF_Orientation)
  IE_PARAM(bool, TIFF_EnableAdjustOrientation, false)
  IE_PARAM(int, TIFF_JPEGQuality, 80)
  IE_PARAM(TIOJPEGColorspace, TIFF_JPEGColorSpace, ioJPEG_YCbCr)
  /// Deflate level: 0 fastest, 1 default, 2 maximum.
  IE_PARAM(int, TIFF_ZIPCompression, 1)
  /// 0 = automatic.
  IE_PARAM(int, TIFF_StripCount, 0)
  /// Deflate pages (ioTIFF_ZIP, ioTIFF_DEFLATE) written as tiffcp's zip:2
  /// writes them: strips of the automatic size (or TIFF_StripCount), and
  /// horizontal differencing (Predictor 2) of 8- and 16-bit grey, RGB and
  /// CMYK samples without alpha. Off: one strip without predictor, the
  /// Deflate layout every earlier file has.
  IE_PARAM(bool, TIFF_ZIPPredictor, false)
  IE_PARAM(int, TIFF_ImageCount, 0)
  IE_PARAM(int, TIFF_FillOrder, 1)
  IE_PARAM(TIOByteOrder, TIFF_ByteOrder, ioLittleEndian)
  IE_PARAM(bool, TIFF_BigTIFF, false)
  IE_PARAM(bool, TIFF_Normalize32fImages, true)
  /// Written as tag 34377 when not empty.
  IE_PARAM(TIEByteArray, TIFF_PhotoshopImageResources)
  /// Written as tag 37724 when not empty.
  IE_PARAM(TIEByteArray, TIFF_PhotoshopImageSourceData)

  // ---- JPEG group
  IE_PARAM(TIOJPEGColorspace, JPEG_ColorSpace, ioJPEG_YCbCr)
  /// 1..100; other values reach the codec, which clamps them.
  IE_PARAM(int, JPEG_Quality, 80)
  IE_PARAM(TIOJPEGDctMethod, JPEG_DCTMethod, ioJPEG_ISLOW)
  IE_PARAM(TIOJPEGCromaSubsampling, JPEG_CromaSubsampling, ioJPEG_HIGH)
  IE_PARAM(bool, JPEG_OptimalHuffman, false)
  IE_PARAM(int, JPEG_Smooth, 0)
  IE_PARAM(bool, JPEG_Progressive, false)
  IE_PARAM(TIOJPEGScale, JPEG_Scale, ioJPEG_FULLSIZE)
  IE_PARAM(int, JPEG_ScaleUsed, 1)
  IE_PARAM(bool, JPEG_EnableAdjustOrientation, false)
  IE_PARAM(bool, JPEG_GetExifThumbnail, false)

 public:
  /// The extra markers to write into a JPEG stream (owned).
  TIEMarkerList& JPEG_MarkerList() { return *fJPEG_MarkerList; }
  const TIEMarkerList& JPEG_MarkerList() const { return *fJPEG_MarkerList; }

  // ---- Metadata group
  /// IPTC records, written as tag 33723 when not empty (owned).
  TIEIPTCInfoList& IPTC_Info() { return *fIPTC_Info; }
  const TIEIPTCInfoList& IPTC_Info() const { return *fIPTC_Info; }
  /// The pack's own annotation objects (owned).
  TIEObjectAnnot& ObjectAnnot() { return *fObjectAnnot; }
  const TIEObjectAnnot& ObjectAnnot() const { return *fObjectAnnot; }
  /// Imaging annotations; created on first call (owned).
  TIEImagingAnnot& ImagingAnnot();
  /// The imaging annotations when they exist, else null (never creates).
  const TIEImagingAnnot* ImagingAnnotIfAny() const { return fImagingAnnot.get(); }
  /// The colour profile of the image; created on first call (owned).
  TIEICC& InputICCProfile();
  /// The colour profile when it exists, else null (never creates).
  const TIEICC* InputICCProfileIfAny() const { return fInputICC.get(); }

  IE_PARAM(std::string, XMP_Info)

  // ---- EXIF fields that mirror general and TIFF fields
  /// 274 SHORT; mirrors TIFF_Orientation.
  IE_PARAM_SET(int, EXIF_Orientation)
  /// 282/283 RATIONAL; setting them sets DpiX/DpiY to the truncated value.
  IE_PARAM_SET(double, EXIF_XResolution)
  IE_PARAM_SET(double, EXIF_YResolution)

 private:
  // A deep-copying owner, so that the defaulted copy of the fields copies
  // the metadata objects too.
  template <typename T>
  class TOwned {
   public:
    TOwned() = default;
    explicit TOwned(std::unique_ptr<T> p) : fPtr(std::move(p)) {}
    TOwned(const TOwned& o) : fPtr(o.fPtr ? std::make_unique<T>(*o.fPtr) : nullptr) {}
    TOwned& operator=(const TOwned& o) {
      if (this != &o) fPtr = o.fPtr ? std::make_unique<T>(*o.fPtr) : nullptr;
      return *this;
    }
    T* get() const { return fPtr.get(); }
    T& operator*() const { return *fPtr; }
    void reset(std::unique_ptr<T> p = nullptr) { fPtr = std::move(p); }

   private:
    std::unique_ptr<T> fPtr;
  };

  // The attachment belongs to the record, not to its settings: copies of
  // a record start unattached and assignment keeps the target's.
  struct TAttachment {
    TIEBitmap* Bitmap = nullptr;
    TIEIOComponent* Component = nullptr;
    TAttachment() = default;
    TAttachment(const TAttachment&) {}
    TAttachment& operator=(const TAttachment&) { return *this; }
  };
  struct TRawTag {};
  // Only the in-class defaults and the empty owned objects.
  explicit TIOParams(TRawTag);
  void ApplyDefaults();

  TAttachment fAttachedTo;
  TOwned<TIEMarkerList> fJPEG_MarkerList;
  TOwned<TIEIPTCInfoList> fIPTC_Info;
  TOwned<TIEObjectAnnot> fObjectAnnot;
  TOwned<TIEImagingAnnot> fImagingAnnot;
  TOwned<TIEICC> fInputICC;
};

#undef IE_PARAM
#undef IE_PARAM_SET
#undef IE_EXIF_RATIONAL

}  // namespace ie
