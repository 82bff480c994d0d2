/*
 * Reads inputs once from the front through a 64 KiB buffer, and at absolute offsets where the
 * source allows it. TByteSource keeps the buffer and the count of bytes used up. Each subclass
 * only supplies RawRead for the front and ReadAt for offsets: a borrowed memory block, a file
 * descriptor, or TGatheredSource, which copies a front-only source into memory or a temporary file
 * so it can be read at any offset. Consumed() stays fConsumedBase plus fPos, so any step that
 * drops buffered bytes first adds them to fConsumedBase.
 */
#include "input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <imaging/image/file_buffer.h>

namespace ie::convert {

std::span<const std::uint8_t> TByteSource::Peek(std::size_t Count) {
  // Count is capped at the buffer's size, so a peek never grows the buffer. The top-up loop runs
  // until Count bytes are buffered or RawRead returns 0, so the span is shorter only at the end.
  Count = std::min(Count, fBuffer.size());
  if (fEnd - fPos < Count) {
    // Move what is left to the front and top it up.
    std::memmove(fBuffer.data(), fBuffer.data() + fPos, fEnd - fPos);
    // The bytes before fPos are dropped here, so they move into fConsumedBase and Consumed() does
    // not change.
    fConsumedBase += fPos;
    fEnd -= fPos;
    fPos = 0;
    while (fEnd < Count) {
      const std::size_t n = RawRead(fBuffer.data() + fEnd, fBuffer.size() - fEnd);
      if (n == 0) break;
      fEnd += n;
    }
  }
  return {fBuffer.data() + fPos, std::min(Count, fEnd - fPos)};
}

bool TByteSource::Fill() {
  // Called only once the buffer is used up (fPos equal to fEnd), so all fEnd bytes count as
  // consumed before the refill.
  fConsumedBase += fEnd;
  fPos = fEnd = 0;
  fEnd = RawRead(fBuffer.data(), fBuffer.size());
  return fEnd > 0;
}

std::size_t TByteSource::Read(void* Buffer, std::size_t Count) {
  auto* out = static_cast<std::uint8_t*>(Buffer);
  std::size_t done = std::min(Count, fEnd - fPos);
  std::memcpy(out, fBuffer.data() + fPos, done);
  fPos += done;
  // The loop goes on after short RawReads, so fewer than Count bytes come back only at the end of
  // the input.
  while (done < Count) {
    if (Count - done >= fBuffer.size()) {
      // Large reads skip the buffer.
      const std::size_t n = RawRead(out + done, Count - done);
      if (n == 0) break;
      fConsumedBase += n;
      done += n;
    } else {
      if (!Fill()) break;
      const std::size_t n = std::min(Count - done, fEnd);
      std::memcpy(out + done, fBuffer.data(), n);
      fPos = n;
      done += n;
    }
  }
  return done;
}

std::size_t TMemorySource::RawRead(void* Buffer, std::size_t Count) {
  const std::size_t n = std::min(Count, fData.size() - fRead);
  if (n != 0) std::memcpy(Buffer, fData.data() + fRead, n);
  fRead += n;
  return n;
}

std::size_t TMemorySource::ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) {
  if (Offset >= fData.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(Count, fData.size() - Offset);
  if (n != 0) std::memcpy(Buffer, fData.data() + Offset, n);
  return n;
}

std::unique_ptr<TFileSource> TFileSource::Open(const std::string& FileName) {
  const bool standardInput = FileName == "-";
  const std::string name = standardInput ? "standard input" : FileName;
  int fd = 0;
  if (!standardInput) {
    do {
      fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw EImageInputError(name + ": cannot open (" + std::strerror(errno) + ")");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    if (!standardInput) close(fd);
    throw EImageInputError(name + ": cannot open (" + std::strerror(err) + ")");
  }
  if (S_ISDIR(st.st_mode)) {
    if (!standardInput) close(fd);
    throw EImageInputError(name + ": is a directory");
  }
  // Standard input redirected from a file may not start at its beginning;
  // such a source is read from the front only.
  std::int64_t size = -1;
  // A size, and with it Seekable() and ReadAt, is kept only for a regular file. Standard input
  // also needs its offset at 0, because ReadAt counts from the file's start while the front begins
  // wherever the descriptor stood. An lseek error gives -1 and so the front-only case.
  if (S_ISREG(st.st_mode) && (!standardInput || lseek(fd, 0, SEEK_CUR) == 0)) size = st.st_size;
  return std::unique_ptr<TFileSource>(new TFileSource(name, fd, !standardInput, size));
}

TFileSource::~TFileSource() {
  if (fOwned) close(fHandle);
}

std::size_t TFileSource::RawRead(void* Buffer, std::size_t Count) {
  for (;;) {
    const ssize_t n = read(fHandle, Buffer, Count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) Fail(std::string("read error (") + std::strerror(errno) + ")");
  }
}

std::size_t TFileSource::ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) {
  std::size_t done = 0;
  // pread may return less than asked, so it is repeated until Count bytes are read or the file
  // ends.
  while (done < Count) {
    const ssize_t n = pread(fHandle, static_cast<std::uint8_t*>(Buffer) + done, Count - done,
                            static_cast<off_t>(Offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(std::string("read error (") + std::strerror(errno) + ")");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

TGatheredSource::TGatheredSource(TByteSource& Source, std::uint64_t Limit, std::uint64_t InMemory)
    : TByteSource(Source.Name()) {
  const auto failSystem = [&](const std::string& what, int err) {
    Source.Fail("cannot keep the input read from a pipe: " + what + " (" + std::strerror(err) + ")");
  };
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t n; (n = Source.Read(chunk.data(), chunk.size())) > 0;) {
    // Each 1 MiB chunk is checked before it is kept, so a pipe longer than Limit fails after
    // holding at most Limit bytes.
    if (fSize + n > Limit)
      Source.Fail("input from a pipe larger than " + std::to_string(Limit >> 20) + " MiB");
    // With the default InMemory of 16 MiB and full 1 MiB chunks, the seventeenth chunk makes 17
    // MiB. The 16 MiB held so far go to the file first, and that chunk and every later one follow
    // them.
    if (fFile < 0 && fSize + n > InMemory) {
      // Past the memory share: the rest goes to a file nobody else can open.
      const std::string folder = IETempFolder();
      // O_TMPFILE makes a file with no name. Where that fails, a named file is made and unlinked
      // at once.
      fFile = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fFile < 0) {
        std::string name = folder + "ieconvert-input-XXXXXX";
        fFile = mkostemp(name.data(), O_CLOEXEC);
        if (fFile < 0) failSystem("the temporary folder " + folder, errno);
        unlink(name.c_str());
      }
      const std::vector<std::uint8_t> kept = std::move(fData);
      fData = {};
      for (std::size_t done = 0; done < kept.size();) {
        // write may take fewer bytes than given, so the loop resumes where it stopped, and an
        // interrupted call is retried.
        const ssize_t w = write(fFile, kept.data() + done, kept.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failSystem("the temporary file in " + folder, errno);
        done += static_cast<std::size_t>(w);
      }
    }
    if (fFile >= 0) {
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(fFile, chunk.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failSystem("the temporary file in " + IETempFolder(), errno);
        done += static_cast<std::size_t>(w);
      }
    } else {
      try {
        fData.insert(fData.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      } catch (const std::bad_alloc&) {
        Source.Fail("not enough memory to keep the input read from a pipe");
      }
    }
    fSize += n;
  }
}

TGatheredSource::~TGatheredSource() {
  if (fFile >= 0) close(fFile);
}

std::size_t TGatheredSource::ReadAt(std::uint64_t Offset, void* Buffer, std::size_t Count) {
  if (Offset >= fSize) return 0;
  // Count is cut to what lies past Offset, so a read near the end returns the rest and never goes
  // past fSize.
  Count = static_cast<std::size_t>(std::min<std::uint64_t>(Count, fSize - Offset));
  if (fFile < 0) {
    if (Count != 0) std::memcpy(Buffer, fData.data() + Offset, Count);
    return Count;
  }
  std::size_t done = 0;
  while (done < Count) {
    const ssize_t n = pread(fFile, static_cast<std::uint8_t*>(Buffer) + done, Count - done,
                            static_cast<off_t>(Offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      Fail(std::string("read error in the temporary copy of the input (") + std::strerror(errno) + ")");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TGatheredSource::RawRead(void* Buffer, std::size_t Count) {
  // The front is kept in fRead and read through ReadAt, so Peek and Read work over the kept copy
  // whether it is in memory or in the file.
  const std::size_t n = ReadAt(fRead, Buffer, Count);
  fRead += n;
  return n;
}

void FailNoMemory(const TByteSource& Source, int Width, int Height, std::uint64_t Bytes) {
  // The size is rounded up to whole MiB: 1 byte reads as 1 MiB, and 1 MiB plus 1 byte as 2 MiB.
  Source.Fail("not enough memory for the picture of " + std::to_string(Width) + " x " +
              std::to_string(Height) + " (" + std::to_string((Bytes + (1 << 20) - 1) >> 20) + " MiB)");
}

}  // namespace ie::convert
