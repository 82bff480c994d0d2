/*
 * Builds a classic TIFF IFD in memory and writes it out. Each Write method either packs a value of
 * up to 4 bytes straight into an entry's value field, or writes the data at a word-aligned stream
 * position and records that offset. Because of this, all out-of-line data lands in the stream
 * before WriteIFD emits the sorted entries at its own aligned position. Offsets past the 32-bit
 * classic limit throw ETIFFOffsetLimit, short writes go to FailShortWrite, and doubles become
 * RATIONAL pairs.
 */
#include <imaging/tiff/ifd_writer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

// A null filter admits every tag; otherwise only listed tags pass.
bool Allowed(const TIETagFilter* filter, std::uint16_t tag) {
  return filter == nullptr || std::find(filter->begin(), filter->end(), tag) != filter->end();
}

// Up to 4 bytes, left-justified into a value field (first byte lowest).
std::uint32_t InlineBytes(const void* data, std::size_t n) {
  // Example: "ab" gives 0x6261, so 'a' is the first byte once the field is written little-endian;
  // bytes past the fourth are dropped.
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i)
    v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// Counts fill a signed 32-bit field, so larger sizes saturate at 2^31 - 1 instead of wrapping.
std::int32_t ClampCount(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// A position that would not fit a 32-bit offset field throws instead of being truncated.
std::uint32_t TIFFOffset(std::int64_t Position) {
  if (Position < 0 || Position >= kClassicTIFFLimit) throw ETIFFOffsetLimit();
  return static_cast<std::uint32_t>(Position);
}

void WriteOrAbort(TStream& Stream, TIEAbortFlag& Aborting, const void* Buffer, std::int64_t Count) {
  const std::int64_t n = Stream.Write(Buffer, Count);
  if (n < Count) FailShortWrite(Aborting, Stream, "TIFF", n, Count);
}

// TIFF wants value and IFD offsets on even bytes: an odd position gets one zero pad byte, and the
// aligned position is returned.
std::int64_t AlignStreamToWord(TStream& Stream, TIEAbortFlag& Aborting) {
  std::int64_t pos = Stream.Position();
  if (pos & 1) {
    const std::uint8_t zero = 0;
    WriteOrAbort(Stream, Aborting, &zero, 1);
    pos = Stream.Position();
  }
  return pos;
}

// NaN and magnitudes above 1e19 become 999999999/1 with the value's sign, and NaN counts as
// negative. Whole numbers, including 0, become n/1, saturating at int32 max. Nonzero values below
// 1e-19 become ±1/999999999. Anything else goes through the continued-fraction loop below.
void FloatToRational(std::int32_t& Numerator, std::int32_t& Denominator, double Tolerance, double Value) {
  const std::int64_t s = Value >= 0 ? 1 : -1;
  const double x = std::fabs(Value);
  if (std::isnan(x) || x > 1e19) {
    Numerator = static_cast<std::int32_t>(s * 999999999);
    Denominator = 1;
    return;
  }
  if (x == std::trunc(x)) {
    // Whole numbers beyond 32 bits saturate rather than wrap.
    const double t = std::min(x, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    Numerator = static_cast<std::int32_t>(s * static_cast<std::int64_t>(t));
    Denominator = 1;
    return;
  }
  if (x < 1e-19) {
    Numerator = static_cast<std::int32_t>(s);
    Denominator = 999999999;
    return;
  }
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  // Values of 2^31 and more have no fraction that fits: saturate as above.
  std::int64_t bestNum = static_cast<std::int64_t>(std::min(std::trunc(x), static_cast<double>(kLimit - 1)));
  std::int64_t bestDen = 1;
  std::int64_t prevDen = 0;
  std::int64_t curDen = 1;
  double y = x;
  // Each pass takes the next partial quotient a, sets den = a*curDen + prevDen and rounds x*den
  // for the numerator. It stops within Tolerance, on an exact quotient, or before either part
  // reaches 2^31. Example: x = 1.5 gives y = 2, den 2, num 3, so 3/2.
  while (x < static_cast<double>(kLimit)) {
    y = 1.0 / (y - std::trunc(y));
    if (!std::isfinite(y) || y >= static_cast<double>(kLimit)) break;
    const auto a = static_cast<std::int64_t>(std::trunc(y));
    const std::int64_t newDen = curDen * a + prevDen;
    prevDen = curDen;
    curDen = newDen;
    if (newDen >= kLimit) break;
    const double nd = std::trunc(x * static_cast<double>(newDen) + 0.5);
    if (nd >= static_cast<double>(kLimit)) break;
    const auto n = static_cast<std::int64_t>(nd);
    bestNum = n;
    bestDen = newDen;
    if (std::fabs(x - static_cast<double>(n) / static_cast<double>(newDen)) < Tolerance || y == std::trunc(y))
      break;
  }
  Numerator = static_cast<std::int32_t>(s * bestNum);
  Denominator = static_cast<std::int32_t>(bestDen);
}

// Entries stay in insertion order until WriteIFD sorts them; adding the same tag twice writes it
// twice.
void TIETIFFIFDWriter::AddTag(std::uint16_t IdTag, std::uint16_t DataType, std::int32_t DataNum,
                              std::uint32_t DataPos) {
  Items.push_back(std::make_unique<TTIFFTAG>(TTIFFTAG{IdTag, DataType, DataNum, DataPos}));
}

PTIFFTAG TIETIFFIFDWriter::GetTag(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return Items[static_cast<std::size_t>(Index)].get();
}

void TIETIFFIFDWriter::ReorderTags() {
  std::sort(Items.begin(), Items.end(), [](const auto& a, const auto& b) { return a->IdTag < b->IdTag; });
}

// The entry is recorded at the aligned position before the data is written, so the offset points
// exactly at the data; count is in values, size in bytes.
void TIETIFFIFDWriter::AddOutOfLine(TStream& Stream, std::uint16_t tag, std::uint16_t type,
                                    std::int32_t count, const void* data, std::int64_t size,
                                    TIEAbortFlag& Aborting) {
  const std::int64_t pos = AlignStreamToWord(Stream, Aborting);
  AddTag(tag, type, count, TIFFOffset(pos));
  WriteOrAbort(Stream, Aborting, data, size);
}

void TIETIFFIFDWriter::WriteSingleLong(std::uint16_t tag, std::uint32_t val) { AddTag(tag, tftLONG, 1, val); }

void TIETIFFIFDWriter::WriteSingleShort(std::uint16_t tag, std::uint16_t val,
                                        const TIETagFilter* writeIfInList) {
  if (Allowed(writeIfInList, tag)) AddTag(tag, tftSHORT, 1, val);
}

void TIETIFFIFDWriter::WriteSingleByte(std::uint16_t tag, std::uint8_t val) { AddTag(tag, tftBYTE, 1, val); }

void TIETIFFIFDWriter::WriteSingleUndefined(std::uint16_t tag, std::uint32_t val,
                                            const TIETagFilter* writeIfInList) {
  if (Allowed(writeIfInList, tag)) AddTag(tag, tftUNDEFINED, 1, val);
}

// Only the first four bytes reach the value field, with no terminating zero, while the count is
// the full length.
void TIETIFFIFDWriter::WriteMiniString(std::uint16_t tag, const std::string& ss) {
  AddTag(tag, tftASCII, ClampCount(ss.size()), InlineBytes(ss.data(), ss.size()));
}

void TIETIFFIFDWriter::WriteMiniByteString(std::uint16_t tag, const std::string& ss) {
  AddTag(tag, tftBYTE, ClampCount(ss.size()), InlineBytes(ss.data(), ss.size()));
}

// Empty strings add no entry. "abcd" goes inline with count 4, while "hello" goes out of line with
// its zero, count 6.
void TIETIFFIFDWriter::WriteString(TStream& Stream, std::uint16_t tag, const std::string& ss,
                                   TIEAbortFlag& Aborting) {
  if (ss.empty()) return;
  if (ss.size() <= 4) {
    WriteMiniString(tag, ss);
    return;
  }
  // c_str() supplies the terminating zero.
  AddOutOfLine(Stream, tag, tftASCII, ClampCount(ss.size() + 1), ss.c_str(),
               static_cast<std::int64_t>(ss.size() + 1), Aborting);
}

// Each UTF-16 unit becomes two little-endian bytes, followed by a two-byte zero, typed BYTE: "ab"
// gives count 6. A single unit goes inline as count 4: its two bytes, then two zeros.
void TIETIFFIFDWriter::WriteWideString(TStream& Stream, std::uint16_t tag, const std::u16string& ss,
                                       TIEAbortFlag& Aborting) {
  if (ss.empty()) return;
  if (ss.size() == 1) {
    AddTag(tag, tftBYTE, 4, ss[0]);
    return;
  }
  std::vector<std::uint8_t> bytes(2 * ss.size() + 2, 0);
  for (std::size_t i = 0; i < ss.size(); ++i) PutLE16(&bytes[2 * i], ss[i]);
  AddOutOfLine(Stream, tag, tftBYTE, ClampCount(bytes.size()), bytes.data(),
               static_cast<std::int64_t>(bytes.size()), Aborting);
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& Stream, std::uint16_t tag, double value,
                                           TIEAbortFlag& Aborting, const TIETagFilter* writeIfInList) {
  if (!Allowed(writeIfInList, tag)) return;
  WriteMultiRational(Stream, tag, std::span<const double>(&value, 1), Aborting);
}

void TIETIFFIFDWriter::WriteMultiRational(TStream& Stream, std::uint16_t tag, std::span<const double> values,
                                          TIEAbortFlag& Aborting) {
  std::vector<std::uint8_t> bytes(8 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int32_t num, den;
    FloatToRational(num, den, 5e-9, values[i]);
    PutLE32(&bytes[8 * i], static_cast<std::uint32_t>(num));
    PutLE32(&bytes[8 * i + 4], static_cast<std::uint32_t>(den));
  }
  AddOutOfLine(Stream, tag, tftRATIONAL, ClampCount(values.size()), bytes.data(),
               static_cast<std::int64_t>(bytes.size()), Aborting);
}

// One or two values go inline with the first in the low half, so {3, 7} gives 0x00070003. An empty
// span still adds an entry of count 0, and three or more values go out of line.
void TIETIFFIFDWriter::WriteMultiShort(TStream& Stream, std::uint16_t tag,
                                       std::span<const std::uint16_t> vals, TIEAbortFlag& Aborting) {
  if (vals.size() <= 2) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < vals.size(); ++i) v |= static_cast<std::uint32_t>(vals[i]) << (16 * i);
    AddTag(tag, tftSHORT, ClampCount(vals.size()), v);
    return;
  }
  std::vector<std::uint8_t> bytes(2 * vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) PutLE16(&bytes[2 * i], vals[i]);
  AddOutOfLine(Stream, tag, tftSHORT, ClampCount(vals.size()), bytes.data(),
               static_cast<std::int64_t>(bytes.size()), Aborting);
}

// Writes min(arraylen, arr.size()) values, with a negative arraylen counting as 0, always out of
// line even when one value would fit.
void TIETIFFIFDWriter::WriteMultiLongEx(TStream& Stream, std::uint16_t tag,
                                        std::span<const std::uint32_t> arr, int arraylen,
                                        TIEAbortFlag& Aborting) {
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(arraylen, 0)), arr.size());
  std::vector<std::uint8_t> bytes(4 * n);
  for (std::size_t i = 0; i < n; ++i) PutLE32(&bytes[4 * i], arr[i]);
  AddOutOfLine(Stream, tag, tftLONG, ClampCount(n), bytes.data(), static_cast<std::int64_t>(bytes.size()),
               Aborting);
}

// The count is the byte count, which equals the value count only for one-byte types.
void TIETIFFIFDWriter::WriteArrayOfByte(TStream& Stream, std::uint16_t Tag, std::uint16_t DataType,
                                        std::span<const std::uint8_t> Buffer, TIEAbortFlag& Aborting) {
  if (Buffer.empty()) return;
  if (Buffer.size() <= 4) {
    AddTag(Tag, DataType, ClampCount(Buffer.size()), InlineBytes(Buffer.data(), Buffer.size()));
    return;
  }
  AddOutOfLine(Stream, Tag, DataType, ClampCount(Buffer.size()), Buffer.data(),
               static_cast<std::int64_t>(Buffer.size()), Aborting);
}

// Sorting puts entries in ascending tag order, as TIFF requires. NextIFD fills the trailing link,
// where 0 ends the chain, and the returned aligned position is what the previous link should hold.
std::int64_t TIETIFFIFDWriter::WriteIFD(TStream& Stream, std::uint32_t NextIFD, TIEAbortFlag& Aborting) {
  const std::int64_t pos = AlignStreamToWord(Stream, Aborting);
  ReorderTags();
  std::vector<std::uint8_t> bytes(2 + 12 * Items.size() + 4);
  PutLE16(bytes.data(), static_cast<std::uint16_t>(Items.size()));
  std::uint8_t* p = bytes.data() + 2;
  for (const auto& t : Items) {
    PutLE16(p, t->IdTag);
    PutLE16(p + 2, t->DataType);
    PutLE32(p + 4, static_cast<std::uint32_t>(t->DataNum));
    PutLE32(p + 8, t->DataPos);
    p += 12;
  }
  PutLE32(p, NextIFD);
  WriteOrAbort(Stream, Aborting, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return pos;
}

}  // namespace ie
