// ieconvert's output: a new file that appears whole or not at all, pages
// inserted in place into an existing TIFF, or standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/streams/stream.h>

namespace ie::convert {

/// The output cannot be written; one line naming the file and the fault.
class EOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A stream over a file descriptor that gathers writes into large ones.
///
/// Bytes written before ProtectedEnd (the end of an existing file that pages
/// are inserted into) are held back and reach the file only in Commit, after
/// everything appended is on disk: a chain link is never written before the
/// page it points to. Reads see the held bytes. Over a pipe the stream
/// writes from the front only; a seek back is an EOutputError.
///
/// The file may be longer on disk than ProtectedEnd (an unlinked tail left
/// by an attempt that was killed): the stream ends at ProtectedEnd, writes
/// past it overwrite the tail, and Commit cuts what is left of it off.
class TOutputStream : public TStream {
 public:
  TOutputStream(int AHandle, std::string AName, bool ASeekable, std::int64_t AProtectedEnd = 0,
                std::int64_t ADiskSize = -1);
  ~TOutputStream() override;

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Size() override;

  /// Writes the gathered bytes; throws EOutputError naming the file.
  void Flush();
  /// Flush, make the appended bytes durable, then write the held bytes and
  /// make them durable too; the protected part grows to the whole file.
  void Commit();
  /// Drops the held bytes and cuts the file back to the protected part
  /// (when anything was written past it).
  void Rollback();
  /// Until Commit writes held bytes, a signal that ends the program (Ctrl-C,
  /// SIGTERM, SIGHUP, SIGQUIT) cuts the file back to the protected part
  /// first, so an interrupted insertion leaves the file as it was.
  void CutBackOnSignal();

  std::int64_t ProtectedEnd() const { return fProtectedEnd; }

 private:
  [[noreturn]] void Fail(const char* what, int err) const;
  void WriteAt(std::int64_t Pos, const std::uint8_t* Data, std::size_t Count);

  int fHandle;
  std::string fName;
  bool fSeekable;
  std::int64_t fProtectedEnd;
  std::int64_t fPos = 0;        // logical position
  std::int64_t fFileSize = 0;   // size including what is gathered
  std::int64_t fDiskSize = 0;   // the file's length on disk, as far as known
  bool fWroteAppended = false;  // a byte past the protected part reached the file
  bool fCutBack = false;        // CutBackOnSignal was asked for
  std::int64_t fWritten = 0;    // pipe: bytes sent so far
  std::vector<std::uint8_t> fBuffer;
  std::int64_t fBufferStart = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> fHeld;  // position -> bytes
};

/// Opens Target (the file Name leads to, symbolic links followed) with
/// Flags and takes an exclusive flock on it without waiting, then checks
/// that Name still leads to the file locked: a file renamed over Name in
/// between (another program replacing it) is not the one to write, so it is
/// opened and locked again, a few times, before giving up. Returns the
/// locked descriptor; -1 with errno ENOENT when Name no longer exists.
/// Throws EOutputError naming Name: locked by another process, cannot open
/// or lock, replaced again on every attempt. Between (for tests) runs after
/// each open, before the lock is taken, with the attempt's number.
int OpenLocked(const std::string& Name, int Flags, const std::function<void(int)>& Between = {});

/// How many times OpenLocked tries.
inline constexpr int kLockAttempts = 5;

/// Where the pending batch of an insertion into Handle (a little-endian
/// classic TIFF of Size bytes) that was killed before its link begins: the
/// file's length before that attempt, when the batch mark ieconvert writes
/// first is found past everything the page chain refers to and nothing in
/// the chain points at or beyond it. -1 when there is no such tail or the
/// file is not one whose references can be followed (the tail is left).
std::int64_t FindUnlinkedTail(int Handle, std::int64_t Size);

/// The mark an insertion writes at the old end of the file before its
/// pages (cleared once they are linked): how a later insertion tells the
/// unlinked tail of a killed one from data of the file.
inline constexpr std::size_t kBatchMarkSize = 32;
void MakeBatchMark(std::int64_t Position, std::uint8_t (&Mark)[kBatchMarkSize]);

enum class TOutputMode { NewFile, Insert };

/// The file being written. NewFile: pages go into an unnamed temporary file
/// in OUT's folder (a named one, removed on Ctrl-C or a termination signal,
/// where the file system has none), which Finish links into place; an
/// existing OUT keeps its mode. An existing OUT with several hard links is
/// refused unless InPlace: a new file renamed over it would part it from
/// its other names, and rewriting in place cannot be safe against kill -9.
/// With InPlace an existing OUT is rewritten in place (see Finish).
/// Insert: OUT itself, pages appended past its end and linked in by
/// LinkPages; the unlinked tail of an insertion that was killed is
/// overwritten and cut off.
/// A symbolic link is followed; OUT locked (flock) by another process is
/// refused and left alone. "-" is standard output (not for Insert).
/// Destroying an unfinished output leaves OUT as it was (Insert: what was
/// linked stays, the rest is cut off).
class TOutputFile {
 public:
  /// Throws EOutputError naming the file and the reason.
  TOutputFile(const std::string& FileName, TOutputMode Mode, bool InPlace = false);
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  /// Where the pages go. For a pipe it writes from the front only, unless
  /// Seekable was asked for (then a temporary file is copied out at Finish).
  TOutputStream& Stream() { return *fStream; }
  /// Insert: makes the pages written so far durable, then links them into
  /// the chain with the one write the writer held back. Ctrl-C and the
  /// termination signals are held off from here until Finish is done.
  void LinkPages();
  /// Puts the file into place (new file), or copies it to standard output.
  /// InPlace: the space for the new content is reserved first (a full disk
  /// fails here, the file untouched), then the old bytes are overwritten
  /// with Ctrl-C and termination signals held off until the file is whole.
  void Finish();

  const std::string& Name() const { return fName; }

  /// Only a stream that can seek and read back (for TIFF); call before the
  /// first write.
  void RequireSeekable();

 private:
  void OpenTemporary();
  void CopyOut(int Target);
  // The phases of Finish by where the file goes.
  void FinishStandardOutput();
  void RewriteInPlace();
  void OpenExisting(const std::string& FileName, TOutputMode Mode);
  void LockNewcomer();
  [[noreturn]] void RefuseHardLinks(unsigned Links) const;
  void PutIntoPlace();
  void NameTemporaryBeside(const std::string& Self);

  std::string fName;    // as given, for messages
  std::string fTarget;  // the file written (symbolic links followed)
  TOutputMode fMode;
  bool fInPlace = false;
  std::int64_t fBatchMark = -1;  // Insert: where the batch mark is
  bool fHoldingSignals = false;
  bool fStandardOutput = false;
  bool fFinished = false;
  int fHandle = -1;      // the file written to (temporary, OUT or standard output)
  int fLockHandle = -1;  // an existing OUT, locked
  bool fExisted = false;
  unsigned fOldMode = 0;
  unsigned fOldLinks = 0;
  unsigned fOldUid = 0, fOldGid = 0;
  std::string fNamedTemporary;  // a named temporary file, when there is one
  std::unique_ptr<TOutputStream> fStream;
};

}  // namespace ie::convert
