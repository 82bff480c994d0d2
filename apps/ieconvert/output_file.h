// ieconvert's output: a new file that appears whole or not at all, pages
// inserted in place into an existing TIFF, or standard output.
#pragma once

#include <cstdint>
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
class TOutputStream : public TStream {
 public:
  TOutputStream(int AHandle, std::string AName, bool ASeekable, std::int64_t AProtectedEnd = 0);
  ~TOutputStream() override = default;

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
  /// Drops the held bytes and cuts the file back to the protected part.
  void Rollback();

 private:
  [[noreturn]] void Fail(const char* what, int err) const;
  void WriteAt(std::int64_t Pos, const std::uint8_t* Data, std::size_t Count);

  int fHandle;
  std::string fName;
  bool fSeekable;
  std::int64_t fProtectedEnd;
  std::int64_t fPos = 0;       // logical position
  std::int64_t fFileSize = 0;  // size including what is gathered
  std::int64_t fWritten = 0;   // pipe: bytes sent so far
  std::vector<std::uint8_t> fBuffer;
  std::int64_t fBufferStart = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> fHeld;  // position -> bytes
};

enum class TOutputMode { NewFile, Insert };

/// The file being written. NewFile: pages go into an unnamed temporary file
/// in OUT's folder (a named one, removed on Ctrl-C or a termination signal,
/// where the file system has none), which Finish links into place; an
/// existing OUT keeps its mode, and with several hard links is rewritten in
/// place. Insert: OUT itself, pages appended and linked in by Commit.
/// A symbolic link is followed; OUT locked (flock) by another process is
/// refused and left alone. "-" is standard output (not for Insert).
/// Destroying an unfinished output leaves OUT as it was (Insert: the pages
/// committed so far stay).
class TOutputFile {
 public:
  /// Throws EOutputError naming the file and the reason.
  TOutputFile(const std::string& FileName, TOutputMode Mode);
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  /// Where the pages go. For a pipe it writes from the front only, unless
  /// Seekable was asked for (then a temporary file is copied out at Finish).
  TOutputStream& Stream() { return *fStream; }
  /// Insert: makes the page just written durable and linked.
  void CommitPage() { fStream->Commit(); }
  /// Puts the file into place (new file), or copies it to standard output.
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
  void PutIntoPlace();
  void NameTemporaryBeside(const std::string& Self);

  std::string fName;    // as given, for messages
  std::string fTarget;  // the file written (symbolic links followed)
  TOutputMode fMode;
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
