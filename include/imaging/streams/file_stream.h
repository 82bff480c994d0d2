// A stream over a named file.
#pragma once

#include <string>

#include <imaging/streams/handle_stream.h>

namespace ie {

/// Open modes. fmCreate creates the file, or empties an existing one, opened
/// for reading and writing and shared with nobody.
inline constexpr unsigned fmCreate = 0xFF00;
inline constexpr unsigned fmOpenRead = 0x0000;
inline constexpr unsigned fmOpenWrite = 0x0001;
inline constexpr unsigned fmOpenReadWrite = 0x0002;
inline constexpr unsigned fmShareExclusive = 0x0010;
inline constexpr unsigned fmShareDenyWrite = 0x0020;
inline constexpr unsigned fmShareDenyNone = 0x0040;

/// The file could not be created: "Cannot create file "\<full path>". \<reason>".
class EFCreateError : public EIEException {
 public:
  using EIEException::EIEException;
};

/// The file could not be opened: "Cannot open file "\<full path>". \<reason>".
class EFOpenError : public EIEException {
 public:
  using EIEException::EIEException;
};

/// A file stream that owns its descriptor.
///
/// Sharing is cooperative, through flock: fmCreate and fmShareExclusive take
/// an exclusive lock, fmShareDenyWrite a shared one, and an opener that
/// cannot get its lock fails at once (another opener holds the file). In
/// fmCreate mode the file is emptied only once the lock is held, so a failed
/// attempt never destroys the content of a file someone else is writing.
class TFileStream : public THandleStream {
 public:
  /// Throws EFCreateError (fmCreate) or EFOpenError (other modes).
  TFileStream(const std::string& FileName, unsigned Mode);
  ~TFileStream() override;

  /// The full path of the file.
  const std::string& FileName() const { return fFileName; }

 private:
  std::string fFileName;
};

}  // namespace ie
