// A job's page file, written where nobody sees it until it is whole.
#pragma once

#include <memory>
#include <string>

#include <imaging/streams/handle_stream.h>

namespace ie::harness {

/// The page of one job, written under a temporary name (or none) in the
/// page's own folder and put under its final name only when complete.
///
/// The final name is never opened for writing: a symbolic link planted
/// there is replaced, not followed, and a reader never sees a page that is
/// still being written or was cut short. The temporary file is an unnamed
/// one (O_TMPFILE) where the file system has them, else a hidden
/// ".<name>.XXXXXX.tmp" beside the page made with O_EXCL | O_NOFOLLOW; it
/// is removed again however the job ends, and by RemoveTemporaryPagesNow
/// when the program is killed by a second interrupting signal.
class TPageOutput {
 public:
  /// Prepares FileName. Throws EFCreateError "Cannot create file
  /// "<FileName>". <reason>" when the page cannot be made: the folder is
  /// missing or not writable, the name is a folder, or another process
  /// holds the file there locked (it is then left alone, as an open
  /// without sharing would).
  explicit TPageOutput(std::string FileName);
  TPageOutput(const TPageOutput&) = delete;
  TPageOutput& operator=(const TPageOutput&) = delete;
  /// Removes the temporary file unless Commit put it in place.
  ~TPageOutput();

  /// Where the page is written, from position 0.
  TStream& Stream() { return *fStream; }
  /// Puts the written page under its name, replacing what was there.
  /// Throws EFCreateError with the final name and the system's reason when
  /// it cannot; the temporary file is gone either way.
  void Commit();

  const std::string& FileName() const noexcept { return fFileName; }

 private:
  void Close() noexcept;

  std::string fFileName;
  std::string fFolder;
  std::string fTempName;  // empty while the file has no name
  int fFd = -1;
  int fHeld = -1;  // the file under the final name, locked while the page is written
  int fSlot = -1;  // fTempName's place in the list a signal handler reads
  std::unique_ptr<THandleStream> fStream;
};

/// After a job failed: removes the page an earlier cycle or run left under
/// FileName, so that the folder shows what this run made. Leaves anything
/// but a regular file, and a file another process holds locked. Returns
/// what to add to the job's error line: "; the earlier page "<FileName>"
/// was removed", why it could not be, or nothing when there was none.
std::string RemoveEarlierPage(const std::string& FileName);

/// Removes every named temporary page of this process now. Only
/// async-signal-safe calls: for a signal handler that ends the program.
void RemoveTemporaryPagesNow() noexcept;

/// Whether pages may be written into unnamed temporary files (default
/// true); false makes every page take the named way, for tests.
void SetUnnamedPageFiles(bool Allowed) noexcept;

}  // namespace ie::harness
