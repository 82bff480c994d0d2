// Where ieconvert's inputs come from: a file, standard input or a memory
// block, read once from the front (and at random places when the source can
// seek, as libtiff needs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ie::convert {

/// An input that cannot be read as an image; the message is one line that
/// names the input and the fault.
class EImageInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Bounds applied before any storage for a picture is reserved.
struct TInputLimits {
  /// Largest width or height (the JPEG limit; larger is surely damage).
  std::int64_t MaxDimension = 65500;
  /// Largest picture in bytes, all pages' rows of one page together. A
  /// classic TIFF cannot hold more than 4 GiB.
  std::uint64_t MaxImageBytes = std::uint64_t{4} << 30;
  /// Largest input kept in memory when it must be read whole (a TIFF from a
  /// pipe, which libtiff reads at random places).
  std::uint64_t MaxBufferedInput = std::uint64_t{4} << 30;
  /// Most scans read from a JPEG (a progressive file has about 10).
  int MaxScans = 1000;
};

/// Bytes read from the front through a buffer. Peek looks at the first
/// bytes without using them up, so the kind of input is found from its
/// content and the input is still read only once.
class TByteSource {
 public:
  explicit TByteSource(std::string AName) : fName(std::move(AName)) {}
  TByteSource(const TByteSource&) = delete;
  TByteSource& operator=(const TByteSource&) = delete;
  virtual ~TByteSource() = default;

  /// The name used in messages.
  const std::string& Name() const { return fName; }

  /// Up to Count of the next bytes without using them (fewer at the end).
  std::span<const std::uint8_t> Peek(std::size_t Count);
  /// The next byte, or -1 at the end.
  int GetByte() {
    if (fPos == fEnd && !Fill()) return -1;
    return fBuffer[fPos++];
  }
  /// Reads up to Count bytes; fewer only at the end of the input. Large
  /// reads go straight into Buffer.
  std::size_t Read(void* Buffer, std::size_t Count);
  /// Bytes used up so far.
  std::uint64_t Consumed() const { return fConsumedBase + fPos; }

  /// Total size when known (regular files and memory), else -1.
  virtual std::int64_t Size() const = 0;
  /// Bytes left after what has been used up, or -1 when not known.
  std::int64_t Remaining() const {
    const std::int64_t size = Size();
    return size < 0 ? -1 : size - static_cast<std::int64_t>(Consumed());
  }
  /// True when ReadAt works (regular files and memory).
  virtual bool Seekable() const = 0;
  /// Reads up to Count bytes at Offset from the start of the input; does not
  /// move the front. Only for seekable sources.
  virtual std::size_t ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) = 0;

  [[noreturn]] void Fail(const std::string& What) const { throw EImageInputError(fName + ": " + What); }

 protected:
  /// Reads up to Count bytes from the current place of the underlying input;
  /// 0 at the end. Throws EImageInputError on an error.
  virtual std::size_t RawRead(void* Buffer, std::size_t Count) = 0;

 private:
  bool Fill();

  std::string fName;
  std::vector<std::uint8_t> fBuffer = std::vector<std::uint8_t>(65536);
  std::size_t fPos = 0, fEnd = 0;
  std::uint64_t fConsumedBase = 0;  // bytes before fBuffer[0]
};

/// A memory block (borrowed; it must outlive the source).
class TMemorySource : public TByteSource {
 public:
  TMemorySource(std::string AName, std::span<const std::uint8_t> AData)
      : TByteSource(std::move(AName)), fData(AData) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(fData.size()); }
  bool Seekable() const override { return true; }
  std::size_t ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) override;

 protected:
  std::size_t RawRead(void* Buffer, std::size_t Count) override;

 private:
  std::span<const std::uint8_t> fData;
  std::size_t fRead = 0;
};

/// A file descriptor: a file, or a pipe or terminal that can only be read
/// from the front.
class TFileSource : public TByteSource {
 public:
  /// Opens FileName ("-": standard input). Throws EImageInputError naming
  /// the file and the reason (missing, a directory, no permission).
  static std::unique_ptr<TFileSource> Open(const std::string& FileName);
  ~TFileSource() override;

  std::int64_t Size() const override { return fSize; }
  bool Seekable() const override { return fSize >= 0; }
  std::size_t ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) override;

 protected:
  std::size_t RawRead(void* Buffer, std::size_t Count) override;

 private:
  TFileSource(std::string AName, int AHandle, bool AOwned, std::int64_t ASize)
      : TByteSource(std::move(AName)), fHandle(AHandle), fOwned(AOwned), fSize(ASize) {}

  int fHandle;
  bool fOwned;
  std::int64_t fSize;  // -1: not a regular file
};

/// A front-only source read whole, so that it can be read at random places
/// (libtiff needs that): the first InMemory bytes are kept in memory, a
/// longer input goes to an unlinked temporary file in the toolkit's
/// temporary folder, so memory stays bounded whatever the pipe delivers. An
/// input longer than Limit bytes is refused naming Source; so is a
/// temporary file that cannot be made or written, with the system's reason.
class TGatheredSource : public TByteSource {
 public:
  TGatheredSource(TByteSource& Source, std::uint64_t Limit, std::uint64_t InMemory = std::uint64_t{16} << 20);
  ~TGatheredSource() override;

  std::int64_t Size() const override { return static_cast<std::int64_t>(fSize); }
  bool Seekable() const override { return true; }
  std::size_t ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) override;
  /// True when the input went to a temporary file.
  bool Spilled() const { return fFile >= 0; }

 protected:
  std::size_t RawRead(void* Buffer, std::size_t Count) override;

 private:
  std::vector<std::uint8_t> fData;  // the whole input while it fits
  int fFile = -1;                   // else an unlinked temporary file
  std::uint64_t fSize = 0;
  std::uint64_t fRead = 0;  // the front, for RawRead
};

/// The message of a failed allocation of Bytes while reading Source.
[[noreturn]] void FailNoMemory(const TByteSource& Source, int Width, int Height, std::uint64_t Bytes);

}  // namespace ie::convert
