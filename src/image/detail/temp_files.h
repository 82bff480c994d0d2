// What the file buffer asks of the temporary-file machinery beside its
// public calls.
#pragma once

#include <imaging/image/file_buffer.h>

namespace ie {

/// errno of this thread's last temporary file creation; 0 when it worked.
int LastTemporaryFileError();

/// The store factory installed on this thread (TIEScopedFileStoreFactory),
/// or null.
const TIEFileStoreFactory* ThreadStoreFactory();

}  // namespace ie
