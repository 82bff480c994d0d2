// The builder of one TIFF image file directory, and the stream helpers of
// every TIFF writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>

namespace ie {

/// TIFF 6.0 field types.
inline constexpr std::uint16_t tftBYTE = 1;
inline constexpr std::uint16_t tftASCII = 2;
inline constexpr std::uint16_t tftSHORT = 3;
inline constexpr std::uint16_t tftLONG = 4;
inline constexpr std::uint16_t tftRATIONAL = 5;
inline constexpr std::uint16_t tftUNDEFINED = 7;

/// One IFD entry, laid out as a little-endian TIFF entry. DataPos holds the
/// value itself, left-justified (first value in the lowest bytes), when
/// count x size is at most 4 bytes; otherwise the absolute stream position
/// of the values.
struct TTIFFTAG {
  std::uint16_t IdTag;
  std::uint16_t DataType;
  std::int32_t DataNum;
  std::uint32_t DataPos;
};
static_assert(sizeof(TTIFFTAG) == 12);
static_assert(offsetof(TTIFFTAG, IdTag) == 0);
static_assert(offsetof(TTIFFTAG, DataType) == 2);
static_assert(offsetof(TTIFFTAG, DataNum) == 4);
static_assert(offsetof(TTIFFTAG, DataPos) == 8);
using PTIFFTAG = TTIFFTAG*;

/// Tag numbers a filtered Write... call may add; a null list allows all.
using TIETagFilter = std::vector<std::uint16_t>;

/// Classic TIFF stores offsets and byte counts in 32 bits: no byte of the
/// file may lie at or past this position.
inline constexpr std::int64_t kClassicTIFFLimit = std::int64_t{1} << 32;

/// The text of the error raised when a page would not fit below
/// kClassicTIFFLimit.
inline constexpr const char* kClassicTIFFLimitMessage =
    "TIFF: the file would grow to 4 GiB or more, past what the 32-bit offsets of a classic TIFF can address";

/// A page that does not fit below kClassicTIFFLimit.
class ETIFFOffsetLimit : public EIEException {
 public:
  ETIFFOffsetLimit() : EIEException(kClassicTIFFLimitMessage) {}
};

/// Position (or byte count) as a 32-bit TIFF field value; throws
/// ETIFFOffsetLimit for a value at or past 4 GiB or below 0, rather than
/// storing a wrapped offset that points elsewhere.
std::uint32_t TIFFOffset(std::int64_t Position);

/// Writes Count bytes; when the stream takes fewer, raises Aborting with an
/// EIEWriteError kept in it (FailShortWrite), which the public writers
/// throw. Later writes are not stopped: callers test Aborting at their own
/// checkpoints. Stream exceptions pass through.
void WriteOrAbort(TStream& Stream, TIEAbortFlag& Aborting, const void* Buffer, std::int64_t Count);

/// Writes one zero byte when the position is odd; returns the (even)
/// position.
std::int64_t AlignStreamToWord(TStream& Stream, TIEAbortFlag& Aborting);

/// A signed numerator and positive denominator close to Value (within
/// Tolerance where 32 bits allow; the TIFF writers pass 5e-9). Values below
/// 1e-19 give +-1/999999999, above 1e19 (and NaN) +-999999999/1.
void FloatToRational(std::int32_t& Numerator, std::int32_t& Denominator, double Tolerance, double Value);

/// Collects the entries of one IFD. Out-of-line values are written to the
/// stream, at a word-aligned position, when their entry is added; the owner
/// sorts the entries (ReorderTags) and writes the IFD (WriteIFD). Entries
/// keep their order of addition until sorted; duplicates are allowed.
/// Offsets are 32-bit (classic TIFF). No locking.
class TIETIFFIFDWriter {
 public:
  TIETIFFIFDWriter() = default;
  TIETIFFIFDWriter(const TIETIFFIFDWriter&) = delete;
  TIETIFFIFDWriter& operator=(const TIETIFFIFDWriter&) = delete;

  /// Appends an entry with exactly these values.
  void AddTag(std::uint16_t IdTag, std::uint16_t DataType, std::int32_t DataNum, std::uint32_t DataPos);
  int Count() const { return static_cast<int>(Items.size()); }
  /// The entry at Index (0-based); null when out of range.
  PTIFFTAG GetTag(int Index) const;
  /// Sorts the entries by tag number, ascending.
  void ReorderTags();

  void WriteSingleLong(std::uint16_t tag, std::uint32_t val);
  void WriteSingleShort(std::uint16_t tag, std::uint16_t val, const TIETagFilter* writeIfInList = nullptr);
  void WriteSingleByte(std::uint16_t tag, std::uint8_t val);
  void WriteSingleUndefined(std::uint16_t tag, std::uint32_t val,
                            const TIETagFilter* writeIfInList = nullptr);
  /// ASCII, count = length, the first min(4, length) bytes inline. For
  /// strings of at most 4 characters.
  void WriteMiniString(std::uint16_t tag, const std::string& ss);
  /// As WriteMiniString with type BYTE.
  void WriteMiniByteString(std::uint16_t tag, const std::string& ss);
  /// Empty: nothing. 1 to 4 characters: inline, count = length. Longer: the
  /// characters and a zero byte out of line, count = length + 1.
  void WriteString(TStream& Stream, std::uint16_t tag, const std::string& ss, TIEAbortFlag& Aborting);
  /// Empty: nothing. One character: BYTE, count 4, the code inline. Longer:
  /// BYTE, count 2 length + 2, UTF-16LE units and a zero unit out of line.
  void WriteWideString(TStream& Stream, std::uint16_t tag, const std::u16string& ss, TIEAbortFlag& Aborting);
  void WriteSingleRational(TStream& Stream, std::uint16_t tag, double value, TIEAbortFlag& Aborting,
                           const TIETagFilter* writeIfInList = nullptr);
  void WriteMultiRational(TStream& Stream, std::uint16_t tag, std::span<const double> values,
                          TIEAbortFlag& Aborting);
  /// 1 or 2 values inline (the first in the low half), 3 or more out of line.
  void WriteMultiShort(TStream& Stream, std::uint16_t tag, std::span<const std::uint16_t> vals,
                       TIEAbortFlag& Aborting);
  /// The first arraylen values of arr (clamped to its length), always out of
  /// line.
  void WriteMultiLongEx(TStream& Stream, std::uint16_t tag, std::span<const std::uint32_t> arr, int arraylen,
                        TIEAbortFlag& Aborting);
  /// Empty: nothing. Up to 4 bytes inline, longer out of line.
  void WriteArrayOfByte(TStream& Stream, std::uint16_t Tag, std::uint16_t DataType,
                        std::span<const std::uint8_t> Buffer, TIEAbortFlag& Aborting);

  /// Writes the IFD at the stream's (word-aligned) position: the count, the
  /// entries sorted by ReorderTags, and NextIFD. Returns the IFD's position.
  std::int64_t WriteIFD(TStream& Stream, std::uint32_t NextIFD, TIEAbortFlag& Aborting);

 private:
  /// Aligns, adds the entry at the aligned position and writes the bytes.
  void AddOutOfLine(TStream& Stream, std::uint16_t tag, std::uint16_t type, std::int32_t count,
                    const void* data, std::int64_t size, TIEAbortFlag& Aborting);

  std::vector<std::unique_ptr<TTIFFTAG>> Items;
};

}  // namespace ie
