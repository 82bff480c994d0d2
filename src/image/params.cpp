/*
 * Holds the per-image input/output parameter record (TIOParams) and the metadata containers it
 * owns: JPEG markers, an ICC profile, IPTC items with their binary form, annotation records and a
 * set of EXIF tags. Linked fields of TIOParams go through setters that write both members of a
 * pair together: dpi and EXIF resolution, TIFF and EXIF orientation, and image index and count.
 * SetDefaultParams rebuilds the record and ApplyDefaults refills it from the global settings and
 * from whatever the record is attached to. Sort puts markers into code order before they are
 * written.
 */
#include <imaging/image/params.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <imaging/image/bitmap.h>
#include <imaging/image/global_settings.h>

namespace ie {

namespace {

// Compares the text together with its zero terminator, so "ICC_PROFILE" matches only when a zero
// byte follows the name; data shorter than the text plus one byte never matches.
bool StartsWithText(std::span<const std::uint8_t> data, const char* text) {
  const std::size_t n = std::strlen(text) + 1;  // with the terminating zero
  return data.size() >= n && std::memcmp(data.data(), text, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIEMarkerList

int TIEMarkerList::AddMarker(std::uint8_t Marker, const void* Data, std::size_t Length) {
  // Appends through InsertMarker, since an index of Count() lands at the end, so the returned
  // index is the new last one.
  InsertMarker(Count(), Marker, Data, Length);
  return Count() - 1;
}

// Too much data throws before anything changes. A negative or too-large Index appends instead of
// failing. With Length 0, Data is not read and the marker has no data.
void TIEMarkerList::InsertMarker(int Index, std::uint8_t Marker, const void* Data, std::size_t Length) {
  if (Length > MaxMarkerLength) throw EIEException("JPEG marker data too long");
  TMarker m;
  m.Marker = Marker;
  const auto* p = static_cast<const std::uint8_t*>(Data);
  if (Length != 0) m.Data.assign(p, p + Length);
  const auto pos = Index < 0 || Index >= Count() ? fMarkers.end() : fMarkers.begin() + Index;
  fMarkers.insert(pos, std::move(m));
}

// Unlike InsertMarker, a bad Index is not clamped: at() throws std::out_of_range. Length 0 leaves
// the marker with empty data.
void TIEMarkerList::SetMarker(int Index, std::uint8_t Marker, const void* Data, std::size_t Length) {
  if (Length > MaxMarkerLength) throw EIEException("JPEG marker data too long");
  TMarker& m = fMarkers.at(Index);
  const auto* p = static_cast<const std::uint8_t*>(Data);
  m.Marker = Marker;
  m.Data.assign(p, p + Length);
}

// An out-of-range index throws, as in SetMarker, but with this library's exception type.
void TIEMarkerList::DeleteMarker(int Index) {
  if (Index < 0 || Index >= Count()) throw EIEException("Marker index out of range");
  fMarkers.erase(fMarkers.begin() + Index);
}

void TIEMarkerList::DeleteMarkerInstances(std::uint8_t Marker) {
  // Removes every marker with that code in one pass and keeps the order of the others.
  std::erase_if(fMarkers, [Marker](const TMarker& m) { return m.Marker == Marker; });
}

// First match only; -1 when the code is absent.
int TIEMarkerList::IndexOf(std::uint8_t Marker) const {
  for (int i = 0; i < Count(); ++i)
    if (fMarkers[i].Marker == Marker) return i;
  return -1;
}

// Orders markers by code, keeping their relative order within a code, except that ICC_PROFILE
// chunks in APP2 are ordered by Data[12], the byte after the name and its zero. Requiring more
// than 13 bytes makes sure that byte exists.
void TIEMarkerList::Sort() {
  constexpr std::uint8_t kAPP1 = 0xE1;
  constexpr std::uint8_t kAPP2 = 0xE2;
  const auto isICC = [](const TMarker& m) {
    return m.Marker == kAPP2 && m.Data.size() > 13 && StartsWithText(m.Data, "ICC_PROFILE");
  };
  // Markers with equal codes that are not both ICC chunks compare equal, so stable_sort leaves
  // them where they were; APP2 ICC chunks whose Data[12] values are 3, 1, 2 come out as 1, 2, 3.
  std::stable_sort(fMarkers.begin(), fMarkers.end(), [&](const TMarker& a, const TMarker& b) {
    if (a.Marker != b.Marker) return a.Marker < b.Marker;
    if (isICC(a) && isICC(b)) return a.Data[12] < b.Data[12];
    return false;
  });
  // A reader looks for Exif in the first APP1 segment only.
  const auto isExif = [](const TMarker& m) {
    // Matches "Exif" followed by a zero byte, or a segment made of exactly those four bytes.
    return m.Marker == kAPP1 && m.Data.size() >= 4 && std::memcmp(m.Data.data(), "Exif", 4) == 0 &&
           (m.Data.size() == 4 || m.Data[4] == 0);
  };
  // Index of the first APP1 after sorting. When a later APP1 is Exif, it is swapped into that
  // slot, so an order of [other APP1, Exif] becomes [Exif, other APP1].
  int first = -1;
  for (int i = 0; i < Count(); ++i) {
    if (fMarkers[i].Marker != kAPP1) continue;
    if (first < 0) {
      first = i;
    } else if (isExif(fMarkers[i])) {
      std::swap(fMarkers[i], fMarkers[first]);
    }
  }
}

// ---------------------------------------------------------------------------
// TIEICC

void TIEICC::LoadFromBuffer(const void* Buffer, std::size_t Length) {
  // Replaces the raw bytes; Length 0 empties the profile without reading Buffer. In both cases the
  // profile counts as not applied again.
  const auto* p = static_cast<const std::uint8_t*>(Buffer);
  if (Length == 0)
    fRaw.clear();
  else
    fRaw.assign(p, p + Length);
  fApplied = false;
}

// Reads the whole file as bytes. A file that cannot be opened, or a read error, throws and leaves
// the current profile as it was, because fRaw is replaced only after the read.
void TIEICC::LoadFromFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EIEException("Cannot read ICC profile \"" + FileName + "\"");
  TIEByteArray data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EIEException("Cannot read ICC profile \"" + FileName + "\"");
  fRaw = std::move(data);
  fApplied = false;
}

void TIEICC::Clear() {
  fRaw.clear();
  fApplied = false;
}

bool TIEICC::IsValid() const {
  // ICC.1 header: profile size (big-endian) at 0, "acsp" at 36, the tag
  // count at 128.
  if (fRaw.size() < 132) return false;
  if (std::memcmp(fRaw.data() + 36, "acsp", 4) != 0) return false;
  // The declared size is big-endian and must cover the 132 header bytes without exceeding what was
  // loaded: 4000 bytes loaded with 3960 declared passes, while 5000 declared fails.
  const std::uint32_t declared = (std::uint32_t{fRaw[0]} << 24) | (std::uint32_t{fRaw[1]} << 16) |
                                 (std::uint32_t{fRaw[2]} << 8) | std::uint32_t{fRaw[3]};
  return declared >= 132 && declared <= fRaw.size();
}

// ---------------------------------------------------------------------------
// TIEIPTCInfoList

int TIEIPTCInfoList::AddBufferItem(std::uint8_t Record, std::uint8_t DataSet, const void* Data,
                                   std::size_t Length) {
  // No check for an existing Record/DataSet pair, so repeated data sets are kept. Returns the new
  // index.
  TItem item;
  item.Record = Record;
  item.DataSet = DataSet;
  const auto* p = static_cast<const std::uint8_t*>(Data);
  if (Length != 0) item.Data.assign(p, p + Length);
  fItems.push_back(std::move(item));
  return Count() - 1;
}

// Stores the string's bytes without a terminating zero.
int TIEIPTCInfoList::AddStringItem(std::uint8_t Record, std::uint8_t DataSet, const std::string& Text) {
  return AddBufferItem(Record, DataSet, Text.data(), Text.size());
}

// First item with both numbers; -1 when there is none.
int TIEIPTCInfoList::IndexOf(std::uint8_t Record, std::uint8_t DataSet) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[i].Record == Record && fItems[i].DataSet == DataSet) return i;
  return -1;
}

void TIEIPTCInfoList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw EIEException("IPTC index out of range");
  fItems.erase(fItems.begin() + Index);
}

// Writes each item as 0x1C, record, data set, a length, then the data. Lengths below 0x8000 take
// two big-endian bytes. Larger ones take the extended form with four length bytes: 40000 bytes
// gives 80 04 00 00 9C 40.
TIEByteArray TIEIPTCInfoList::SaveToStandardBuffer() const {
  TIEByteArray out;
  for (const TItem& item : fItems) {
    out.push_back(0x1C);
    out.push_back(item.Record);
    out.push_back(item.DataSet);
    const std::size_t n = item.Data.size();
    if (n < 0x8000) {
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      // IIM extended data set: bit 15 set, then the count of length bytes.
      out.push_back(0x80);
      out.push_back(0x04);
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.insert(out.end(), item.Data.begin(), item.Data.end());
  }
  return out;
}

// Reads back what SaveToStandardBuffer writes and replaces all items. A bad tag returns false and
// keeps the items read before it: a wrong marker byte, a header cut short, an extended length
// count of 0 or above 4, or data running past the end. An empty buffer returns true with no items.
bool TIEIPTCInfoList::LoadFromStandardBuffer(std::span<const std::uint8_t> Buffer) {
  fItems.clear();
  std::size_t pos = 0;
  while (pos < Buffer.size()) {
    if (Buffer.size() - pos < 5 || Buffer[pos] != 0x1C) return false;
    const std::uint8_t record = Buffer[pos + 1];
    const std::uint8_t dataSet = Buffer[pos + 2];
    // Bit 15 of the two length bytes selects the extended form, whose low 15 bits count the length
    // bytes that follow.
    std::size_t n = (std::size_t{Buffer[pos + 3]} << 8) | Buffer[pos + 4];
    pos += 5;
    if (n & 0x8000) {
      const std::size_t lengthBytes = n & 0x7FFF;
      if (lengthBytes == 0 || lengthBytes > 4 || Buffer.size() - pos < lengthBytes) return false;
      n = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) n = (n << 8) | Buffer[pos + i];
      pos += lengthBytes;
    }
    if (Buffer.size() - pos < n) return false;
    AddBufferItem(record, dataSet, Buffer.data() + pos, n);
    pos += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TIEImagingAnnot

void TIEImagingAnnot::AddObject(std::span<const std::uint8_t> Record) {
  // Keeps its own copy of the record bytes.
  fObjects.emplace_back(Record.begin(), Record.end());
}

// A fixed 8-byte header, then the stored records back to back in insertion order; with no records
// the result is just the header.
TIEByteArray TIEImagingAnnot::SaveToStandardBuffer() const {
  TIEByteArray out = {0, 0, 0, 0, 1, 0, 0, 0};
  for (const TIEByteArray& o : fObjects) out.insert(out.end(), o.begin(), o.end());
  return out;
}

// ---------------------------------------------------------------------------
// TIEEXIFFields

void TIEEXIFFields::AddEXIFTag(int Tag) {
  // Keeps the tag list free of duplicates; adding a tag that is already there does nothing.
  if (!HasEXIFTag(Tag)) fEXIF_Tags.push_back(Tag);
}

// Removes every occurrence of the tag.
void TIEEXIFFields::RemoveEXIFTag(int Tag) { std::erase(fEXIF_Tags, Tag); }

bool TIEEXIFFields::HasEXIFTag(int Tag) const {
  return std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag) != fEXIF_Tags.end();
}

// ---------------------------------------------------------------------------
// TIOParams

TIOParams::TIOParams(TRawTag)
    : fJPEG_MarkerList(std::make_unique<TIEMarkerList>()),
      fIPTC_Info(std::make_unique<TIEIPTCInfoList>()),
      fObjectAnnot(std::make_unique<TIEObjectAnnot>()) {}

// Each public constructor builds the raw record first (owned lists created) and applies the
// defaults last, so an attachment must be set before SetDefaultParams reads it.
TIOParams::TIOParams() : TIOParams(TRawTag{}) { SetDefaultParams(); }

TIOParams::TIOParams(TIEBitmap* AttachTo) : TIOParams(TRawTag{}) {
  fAttachedTo.Bitmap = AttachTo;
  SetDefaultParams();
}

TIOParams::TIOParams(TIEIOComponent* AttachTo) : TIOParams(TRawTag{}) {
  fAttachedTo.Component = AttachTo;
  SetDefaultParams();
}

void TIOParams::Assign(const TIOParams& Source) { *this = Source; }

// A directly attached bitmap wins over the component's; null when neither gives one.
TIEBitmap* TIOParams::AttachedBitmap() const {
  if (fAttachedTo.Bitmap) return fAttachedTo.Bitmap;
  return fAttachedTo.Component ? fAttachedTo.Component->AttachedIEBitmap() : nullptr;
}

void TIOParams::SetDefaultParams() {
  // Every field and owned object back to its in-class default (assignment
  // keeps the attachment), then the values that come from the settings.
  // The size and the resolution are not plain defaults: a record with no
  // attachment keeps its size (it describes an image nobody else knows), and
  // one attached to a bitmap keeps its resolution (the bitmap's own).
  const int width = fWidth, height = fHeight;
  const int dpiX = fDpiX, dpiY = fDpiY;
  *this = TIOParams(TRawTag{});
  fWidth = width;
  fHeight = height;
  fDpiX = dpiX;
  fDpiY = dpiY;
  ApplyDefaults();
}

void TIOParams::ApplyDefaults() {
  const TIEGlobalSettings* gs = GlobalSettings();
  const TIOParamDefaults& g = gs->IOParamDefaults();
  fTIFF_JPEGQuality = g.JPEG_Quality;
  fJPEG_Quality = g.JPEG_Quality;
  fJPEG_DCTMethod = g.JPEG_DCTMethod;
  fJPEG_Scale = g.JPEG_Scale;
  fTIFF_EnableAdjustOrientation = g.EnableAdjustOrientation;
  fJPEG_EnableAdjustOrientation = g.EnableAdjustOrientation;
  // Through the setter so that the EXIF orientation follows.
  SetTIFF_Orientation(1);

  // Attached (to a bitmap, or to a component that may have one): the size
  // is the bitmap's, 0 x 0 when there is none. Unattached: kept.
  if (fAttachedTo.Bitmap != nullptr || fAttachedTo.Component != nullptr) {
    const TIEBitmap* bitmap = AttachedBitmap();
    fWidth = bitmap != nullptr ? bitmap->Width() : 0;
    fHeight = bitmap != nullptr ? bitmap->Height() : 0;
  }
  // A record that belongs to a bitmap keeps its resolution fields.
  if (fAttachedTo.Bitmap == nullptr) {
    // The setters keep the EXIF resolution fields equal to the dpi.
    SetDpiX(gs->DefaultDpiX());
    SetDpiY(gs->DefaultDpiY());
  }
  SetImageIndex(0);
  SetImageCount(0);
  // Last, so the EXIF fields that ResetEXIF copies back already carry the dpi and orientation set
  // above.
  ResetEXIF();
}

void TIOParams::ResetEXIF() {
  // Returns only the EXIF base part to its defaults, then copies back the dpi and orientation so
  // that the record and its EXIF view agree.
  static_cast<TIEEXIFFields&>(*this) = TIEEXIFFields{};
  fEXIF_XResolution = fDpiX;
  fEXIF_YResolution = fDpiY;
  fEXIF_Orientation = fTIFF_Orientation;
}

// Each setter of a mirrored pair writes both fields.
void TIOParams::SetDpiX(const int& Value) {
  fDpiX = Value;
  fEXIF_XResolution = Value;
}

void TIOParams::SetDpiY(const int& Value) {
  fDpiY = Value;
  fEXIF_YResolution = Value;
}

// The dpi takes the truncated value and the EXIF field the exact one: 72.9 gives fDpiX 72 and
// fEXIF_XResolution 72.9. SetDpiX comes first because it would overwrite the exact value.
void TIOParams::SetEXIF_XResolution(const double& Value) {
  SetDpiX(static_cast<int>(Value));
  fEXIF_XResolution = Value;
}

void TIOParams::SetEXIF_YResolution(const double& Value) {
  SetDpiY(static_cast<int>(Value));
  fEXIF_YResolution = Value;
}

void TIOParams::SetImageIndex(const int& Value) {
  fImageIndex = Value;
  fTIFF_ImageIndex = Value;
}

void TIOParams::SetImageCount(const int& Value) {
  fImageCount = Value;
  fTIFF_ImageCount = Value;
}

void TIOParams::SetTIFF_Orientation(const int& Value) {
  fTIFF_Orientation = Value;
  fEXIF_Orientation = Value;
}

// EXIF and TIFF orientation are one value, set through either name.
void TIOParams::SetEXIF_Orientation(const int& Value) { SetTIFF_Orientation(Value); }

// Created on first use; later calls return the same object.
TIEImagingAnnot& TIOParams::ImagingAnnot() {
  if (!fImagingAnnot.get()) fImagingAnnot.reset(std::make_unique<TIEImagingAnnot>());
  return *fImagingAnnot;
}

TIEICC& TIOParams::InputICCProfile() {
  if (!fInputICC.get()) fInputICC.reset(std::make_unique<TIEICC>());
  return *fInputICC;
}

// Copies bits per sample, samples per pixel and both colour spaces from the table row for
// PixelFormat. A format missing from the table leaves those four fields as they were, but the TIFF
// JPEG colour space still follows the JPEG one. Output types 2 and 4 cap the depth: ie48RGB gives
// 16 bits by 3 samples, which becomes 8 by 3, and ieCMYK's 8 by 4 becomes 8 by 3.
void TIOParams::UpdateBitDepth(TIEPixelFormat PixelFormat, int OutputFileType) {
  struct TRow {
    TIEPixelFormat Format;
    int Bits;
    int Samples;
    TIOJPEGColorspace Jpeg;
    TIOTIFFPhotometInterpret Photomet;
  };
  static constexpr TRow kRows[] = {
      {ie1g, 1, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO}, {ie8p, 8, 1, ioJPEG_YCbCr, ioTIFF_RGBPALETTE},
      {ie8g, 8, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO}, {ie16g, 16, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie24RGB, 8, 3, ioJPEG_YCbCr, ioTIFF_RGB},        {ie32f, 32, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ieCMYK, 8, 4, ioJPEG_CMYK, ioTIFF_CMYK},         {ie48RGB, 16, 3, ioJPEG_YCbCr, ioTIFF_RGB},
      {ieCIELab, 8, 3, ioJPEG_YCbCr, ioTIFF_CIELAB},    {ie32RGB, 8, 4, ioJPEG_YCbCr, ioTIFF_RGB},
  };
  for (const TRow& row : kRows) {
    if (row.Format != PixelFormat) continue;
    fBitsPerSample = row.Bits;
    fSamplesPerPixel = row.Samples;
    fJPEG_ColorSpace = row.Jpeg;
    fTIFF_PhotometInterpret = row.Photomet;
  }
  fTIFF_JPEGColorSpace = fJPEG_ColorSpace;
  if (OutputFileType == 2 || OutputFileType == 4) {
    fBitsPerSample = std::min(fBitsPerSample, 8);
    fSamplesPerPixel = std::min(fSamplesPerPixel, 3);
  }
}

// Copies only the TIFF and JPEG compression fields; the orientation goes through the setter so
// that the EXIF orientation follows the source's.
void TIOParams::AssignCompressionInfo(const TIOParams& Source, bool /*IncludePDFInfo*/) {
  // No other format group (PDF included) exists in this build.
  fBitsPerSample = Source.fBitsPerSample;
  fSamplesPerPixel = Source.fSamplesPerPixel;
  fTIFF_Compression = Source.fTIFF_Compression;
  fTIFF_PhotometInterpret = Source.fTIFF_PhotometInterpret;
  fTIFF_PlanarConf = Source.fTIFF_PlanarConf;
  SetTIFF_Orientation(Source.fTIFF_Orientation);
  fTIFF_EnableAdjustOrientation = Source.fTIFF_EnableAdjustOrientation;
  fTIFF_JPEGQuality = Source.fTIFF_JPEGQuality;
  fTIFF_JPEGColorSpace = Source.fTIFF_JPEGColorSpace;
  fTIFF_FillOrder = Source.fTIFF_FillOrder;
  fTIFF_ZIPCompression = Source.fTIFF_ZIPCompression;
  fTIFF_StripCount = Source.fTIFF_StripCount;
  fTIFF_ZIPPredictor = Source.fTIFF_ZIPPredictor;
  fTIFF_Normalize32fImages = Source.fTIFF_Normalize32fImages;
  fJPEG_ColorSpace = Source.fJPEG_ColorSpace;
  fJPEG_Quality = Source.fJPEG_Quality;
  fJPEG_DCTMethod = Source.fJPEG_DCTMethod;
  fJPEG_CromaSubsampling = Source.fJPEG_CromaSubsampling;
  fJPEG_OptimalHuffman = Source.fJPEG_OptimalHuffman;
  fJPEG_Smooth = Source.fJPEG_Smooth;
  fJPEG_Progressive = Source.fJPEG_Progressive;
}

}  // namespace ie
