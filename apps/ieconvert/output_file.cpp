#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ie::convert {

namespace {

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace

void WriteFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Data) {
  std::string pattern = FileName + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw EOutputError(FileName + ": cannot create (" + ErrorText(errno) + ")");
  const std::string tempName(name.data());

  int err = 0;
  std::size_t done = 0;
  while (err == 0 && done < Data.size()) {
    const ssize_t n = write(fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; give it the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  if (err == 0 && fchmod(fd, 0666 & ~mask) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tempName.c_str(), FileName.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tempName.c_str());
    throw EOutputError(FileName + ": cannot write (" + ErrorText(err) + ")");
  }
}

}  // namespace ie::convert
