// What ieconvert's output survives: a file with several hard links, a full
// disk, a bad input among several, kill -9 and termination signals at any
// moment of an insertion, and another program replacing the file while it
// is being locked. Pages are checked with libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/ieconvert_harness.h"
#include "output_file.h"

namespace ie {

namespace {

namespace fs = std::filesystem;
using clitest::Bytes;
using clitest::TRun;
using convert::EOutputError;

class IEConvertOutputSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    clitest::WriteBytes(Path("grey.pgm"), clitest::Pgm(30, 20));
    clitest::WriteBytes(Path("rgb.ppm"), clitest::Ppm(40, 24));
  }
  std::string Path(const std::string& name) const { return fDir.File(name); }
  TRun Run(const std::string& command) const { return clitest::RunShell(command, fErr.File("err")); }
  // Runs Script in a mount namespace of its own with a tmpfs of Size at
  // Path("disk"): a small disk that fills. False when the system does not
  // allow it.
  bool OnSmallDisk(const std::string& size, const std::string& script, TRun& run) const {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return false;
    fs::create_directories(Path("disk"));
    run = Run("unshare -rm bash -c 'mount -t tmpfs -o size=" + size + " none " + Path("disk") + " && cd " +
              Path("disk") + " && " + script + "'");
    return true;
  }

  tifftest::TTempDir fDir;
  tifftest::TTempDir fErr{"ieconvert-err"};
};

// Starts ieconvert with Args, sends Signal after Delay and returns how it
// ended (the exit status, or 128 + the signal).
int RunAndSignal(const std::vector<std::string>& args, std::chrono::microseconds delay, int signal) {
  const std::string program = std::string(IE_BIN_DIR) + "/ieconvert";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(delay);
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::chrono::microseconds TimeOf(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunAndSignal(args, std::chrono::microseconds(0), 0), 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(IEConvertOutputSafetyTest, HardLinkedFileIsRefusedOrRewrittenInPlaceWhenAsked) {
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("a.tif")).status, 0);
  fs::create_hard_link(Path("a.tif"), Path("b.tif"));
  const Bytes old = clitest::ReadBytes(Path("a.tif"));
  // Refused by default: the message names the file and the two ways on.
  TRun r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("a.tif"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ieconvert: " + Path("a.tif") +
                ": has 2 hard links; left unchanged (--in-place rewrites the file all of them share, which "
                "kill -9 or a crash part way can damage; or remove " +
                Path("a.tif") + " first for a new file under this name alone)\n");
  EXPECT_EQ(clitest::ReadBytes(Path("a.tif")), old);
  EXPECT_EQ(clitest::ReadBytes(Path("b.tif")), old);
  // Asked for: both names see the new content, TIFF and JPEG, longer and
  // shorter than before.
  ASSERT_EQ(Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("ref.tif")).status, 0);
  r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("a.tif") + " --in-place");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::ReadBytes(Path("b.tif")), clitest::ReadBytes(Path("ref.tif")));
  EXPECT_EQ(fs::hard_link_count(Path("a.tif")), 2u);
  r = Run("ieconvert " + Path("grey.pgm") + " -o " + Path("b.tif") + " --in-place");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::ReadBytes(Path("a.tif")), old);
  fs::create_hard_link(Path("grey.pgm"), Path("c.jpg"));
  r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("c.jpg") + " --in-place");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes jpeg = clitest::ReadBytes(Path("grey.pgm"));
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  // Where it means nothing it is bad usage.
  for (const char* extra : {" --insert-at 0", " --format tiff"}) {
    SCOPED_TRACE(extra);
    const std::string out = std::string(extra) == " --format tiff" ? "-" : Path("a.tif");
    r = Run("ieconvert " + Path("rgb.ppm") + " -o " + out + " --in-place" + extra);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ieconvert: --in-place: "), std::string::npos) << r.err;
  }
}

TEST_F(IEConvertOutputSafetyTest, FullDiskLeavesTheOldFile) {
  // The disk holds the new content once (the temporary file) but not twice:
  // an in-place rewrite must fail before it overwrites an old byte.
  clitest::WriteBytes(Path("big.ppm"), clitest::Ppm(600, 400));  // 720 KB
  clitest::WriteBytes(Path("big2.ppm"), clitest::Ppm(600, 401));
  struct TCase {
    const char* name;
    std::string command;  // in the disk's folder, where old.tif (and its link) are
    const char* message;
  };
  const TCase kCases[] = {
      {"in place, two links", "ieconvert " + Path("big.ppm") + " -o old.tif --in-place", "left unchanged"},
      {"insertion, the disk fills on page 2",
       "ieconvert " + Path("big.ppm") + " " + Path("big2.ppm") + " -o old.tif --insert-at 1", "old.tif"},
      {"new file of two pages", "ieconvert " + Path("big.ppm") + " " + Path("big2.ppm") + " -o new.tif",
       "new.tif"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("after"));
    TRun r;
    const std::string script = "ieconvert " + Path("grey.pgm") + " -o old.tif && ln old.tif link.tif && " +
                               "cp old.tif " + Path("before.tif") + " && { " + c.command + "; echo $? > " +
                               Path("status") + "; } && mkdir " + Path("after") + " && cp -p * " +
                               Path("after") + " && stat -c %h old.tif > " + Path("links");
    if (!OnSmallDisk("1m", script, r)) GTEST_SKIP() << "no mount namespace for a small disk";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(clitest::ReadBytes(Path("status")), (Bytes{'1', '\n'}));
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    const Bytes before = clitest::ReadBytes(Path("before.tif"));
    EXPECT_EQ(clitest::ReadBytes(Path("after/old.tif")), before);
    EXPECT_EQ(clitest::ReadBytes(Path("after/link.tif")), before);
    EXPECT_EQ(clitest::ReadBytes(Path("links")), (Bytes{'2', '\n'}));
    // Nothing else was left on the disk.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path("after"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.tif", "old.tif"}));
  }
}

TEST_F(IEConvertOutputSafetyTest, InsertionIsAllPagesOrNone) {
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " " + Path("grey.pgm") + " -o " + Path("old.tif")).status,
            0);
  const Bytes old = clitest::ReadBytes(Path("old.tif"));
  clitest::WriteBytes(Path("short.ppm"), "P6\n40 24\n255\nshort");
  clitest::WriteBytes(Path("junk"), "not an image");
  fs::copy_file(Path("old.tif"), Path("copy.tif"));
  struct TCase {
    const char* name;
    const char* inputs;  // names in the test folder
    const char* message;
  };
  const TCase kCases[] = {
      {"second input cut short", "rgb.ppm short.ppm", "short.ppm: truncated"},
      {"second input not an image", "rgb.ppm junk", "junk: not an image"},
      {"third input missing", "rgb.ppm grey.pgm none.pgm", "none.pgm"},
      {"page asked for is not there", "rgb.ppm copy.tif[5]", "no page 5"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string inputs;
    for (std::string rest = c.inputs; !rest.empty();) {
      const auto space = rest.find(' ');
      inputs += Path(rest.substr(0, space)) + " ";
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    const TRun r = Run("ieconvert " + inputs + "-o " + Path("old.tif") + " --insert-at 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), old);
  }
  // A retry that succeeds gives the pages once, and the file a clean run gives.
  ASSERT_EQ(Run("ieconvert " + Path("rgb.ppm") + " " + Path("rgb.ppm") + " -o " + Path("old.tif") +
                " --insert-at 1")
                .status,
            0);
  fs::copy_file(Path("copy.tif"), Path("clean.tif"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(Run("ieconvert " + Path("rgb.ppm") + " " + Path("rgb.ppm") + " -o " + Path("clean.tif") +
                " --insert-at 1")
                .status,
            0);
  EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), clitest::ReadBytes(Path("clean.tif")));
  const auto pages = clitest::Pages(Path("old.tif"));
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].width, 30u);
  EXPECT_EQ(pages[1].width, 40u);
  EXPECT_EQ(pages[2].width, 40u);
  EXPECT_EQ(pages[3].width, 30u);
}

TEST_F(IEConvertOutputSafetyTest, SignalsDuringAnInsertionLeaveOldPagesOrAllNew) {
  // Three pages of about 2.4 MB each, so that a signal can land while data
  // is written, while it is synced and around the link.
  for (int i = 0; i < 3; ++i)
    clitest::WriteBytes(Path("p" + std::to_string(i) + ".ppm"), clitest::Ppm(1000, 800 + i));
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("old.tif")).status, 0);
  const Bytes old = clitest::ReadBytes(Path("old.tif"));
  const std::vector<std::string> args = {
      Path("p0.ppm"), Path("p1.ppm"), Path("p2.ppm"), "-o", Path("t.tif"), "--insert-at", "0"};
  clitest::WriteBytes(Path("t.tif"), std::string(old.begin(), old.end()));
  const auto took = TimeOf(args);
  const Bytes whole = clitest::ReadBytes(Path("t.tif"));
  ASSERT_EQ(clitest::Pages(Path("t.tif")).size(), 4u);
  std::mt19937 random(24);
  int oldSeen = 0, newSeen = 0;
  for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    for (int trial = 0; trial < (signal == SIGKILL ? 20 : 8); ++trial) {
      SCOPED_TRACE(std::to_string(signal) + " trial " + std::to_string(trial));
      clitest::WriteBytes(Path("t.tif"), std::string(old.begin(), old.end()));
      const auto delay = std::chrono::microseconds(random() % (took.count() * 5 / 4 + 1));
      const int status = RunAndSignal(args, delay, signal);
      const Bytes now = clitest::ReadBytes(Path("t.tif"));
      if (status == 0 || now == whole) {
        EXPECT_EQ(now, whole);
        ++newSeen;
        continue;
      }
      ++oldSeen;
      EXPECT_EQ(status, 128 + signal);
      if (signal != SIGKILL) {
        // A signal that can be caught cuts the file back.
        EXPECT_EQ(now, old);
        continue;
      }
      // kill -9 may come after the link, before the pages are numbered: the
      // new pages are all there.
      const auto pages = clitest::Pages(Path("t.tif"));
      if (pages.size() == 4u) {
        for (std::size_t i = 0; i < 4; ++i) {
          EXPECT_TRUE(pages[i].readable);
          EXPECT_EQ(pages[i].width, i < 3 ? 1000u : 30u);
        }
        continue;
      }
      // Or before it: an unlinked tail past the old bytes, the pages are the
      // old ones.
      ASSERT_GE(now.size(), old.size());
      EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin()));
      EXPECT_EQ(clitest::Pages(Path("t.tif")).size(), 1u);
      // The next insertion overwrites that tail: the file it gives is the
      // one an uninterrupted run gives.
      if (now.size() > old.size() && trial % 4 == 0) {
        ASSERT_EQ(RunAndSignal(args, std::chrono::microseconds(0), 0), 0);
        EXPECT_EQ(clitest::ReadBytes(Path("t.tif")), whole);
      }
    }
  }
  // Both outcomes were met (else the delays missed the run).
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

TEST_F(IEConvertOutputSafetyTest, SignalsDuringAnInPlaceRewriteWaitUntilItIsWhole) {
  clitest::WriteBytes(Path("big.ppm"), clitest::Ppm(1500, 1000));
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("old.tif")).status, 0);
  const Bytes old = clitest::ReadBytes(Path("old.tif"));
  ASSERT_EQ(Run("ieconvert " + Path("big.ppm") + " -o " + Path("new.tif")).status, 0);
  const Bytes whole = clitest::ReadBytes(Path("new.tif"));
  fs::create_hard_link(Path("old.tif"), Path("link.tif"));
  const std::vector<std::string> args = {Path("big.ppm"), "-o", Path("old.tif"), "--in-place"};
  const auto reset = [&] { clitest::WriteBytes(Path("old.tif"), std::string(old.begin(), old.end())); };
  const auto took = TimeOf(args);
  std::mt19937 random(1);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(std::to_string(signal) + " trial " + std::to_string(trial));
      reset();
      RunAndSignal(args, std::chrono::microseconds(random() % (took.count() + 1)), signal);
      const Bytes now = clitest::ReadBytes(Path("link.tif"));
      EXPECT_TRUE(now == old || now == whole) << now.size();
      EXPECT_EQ(clitest::ReadBytes(Path("old.tif")), now);
    }
  }
}

TEST_F(IEConvertOutputSafetyTest, InsertionIntoAFileReplacedBeforeItIsLockedGoesIntoTheNewOne) {
  // The insertion's lock is held back by a second (strace); meanwhile
  // another ieconvert renames a new file over the name. The insertion must
  // notice that it locked the old file and lock the new one.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no usable strace";
  ASSERT_EQ(Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("m.tif")).status, 0);
  const std::string trace = Path("trace.txt");
  const TRun r =
      Run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o " + trace +
          " -e trace=openat,flock -e inject=flock:delay_enter=1500000 ieconvert " + Path("rgb.ppm") + " -o " +
          Path("m.tif") + " --insert-at 1 & p=$!; for i in $(seq 200); do grep -q m.tif " + trace +
          " 2>/dev/null && break; sleep 0.05; done; ieconvert " + Path("grey.pgm") + " -o " + Path("m.tif") +
          " || exit 10; wait $p");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes log = clitest::ReadBytes(trace);
  const std::string text(log.begin(), log.end());
  std::size_t flocks = 0;
  for (std::size_t at = text.find("flock("); at != std::string::npos; at = text.find("flock(", at + 1))
    ++flocks;
  EXPECT_EQ(flocks, 2u) << text;
  const auto pages = clitest::Pages(Path("m.tif"));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 30u);
  EXPECT_EQ(pages[1].width, 40u);
}

TEST_F(IEConvertOutputSafetyTest, FileThatAppearsWhileANewOneIsWrittenIsReplacedOnlyUnderItsLock) {
  // The new file's link into place is held back; meanwhile another program
  // creates the name and locks it. The new file must not be renamed over it.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no usable strace";
  if (std::system("flock -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no flock program";
  const TRun r =
      Run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o /dev/null -e "
          "trace=linkat -e inject=linkat:delay_enter=2000000 ieconvert " +
          Path("rgb.ppm") + " -o " + Path("n.tif") + " & p=$!; sleep 0.8; flock " + Path("n.tif") +
          " sleep 3 & f=$!; sleep 0.3; wait $p; s=$?; kill $f; exit $s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ieconvert: " + Path("n.tif") + ": locked by another process; left unchanged\n");
  EXPECT_EQ(fs::file_size(Path("n.tif")), 0u);
}

TEST_F(IEConvertOutputSafetyTest, LockIsTakenOnTheFileTheNameLeadsTo) {
  const std::string name = Path("n.tif");
  clitest::WriteBytes(name, "first");
  struct stat st {};
  // Replaced once between open and lock: the replacement is locked.
  int fd = convert::OpenLocked(name, O_RDONLY, [&](int attempt) {
    if (attempt == 0) {
      clitest::WriteBytes(Path("second"), "second");
      ASSERT_EQ(rename(Path("second").c_str(), name.c_str()), 0);
    }
  });
  ASSERT_GE(fd, 0);
  struct stat locked {};
  ASSERT_EQ(fstat(fd, &locked), 0);
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(locked.st_ino, st.st_ino);
  // Another process sees it locked.
  const int other = open(name.c_str(), O_RDONLY);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  close(fd);
  // Replaced on every attempt: refused.
  try {
    convert::OpenLocked(name, O_RDONLY, [&](int) {
      clitest::WriteBytes(Path("again"), "again");
      rename(Path("again").c_str(), name.c_str());
    });
    ADD_FAILURE() << "no refusal";
  } catch (const EOutputError& e) {
    EXPECT_EQ(std::string(e.what()), name + ": replaced by another program on each of " +
                                         std::to_string(convert::kLockAttempts) +
                                         " attempts to lock it; left unchanged");
  }
  // Removed in between: there is no file to lock.
  fd = convert::OpenLocked(name, O_RDONLY, [&](int) { fs::remove(name); });
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
}

// A little-endian TIFF of one 2 x 2 grey page: IFD at 8, its strip after it.
// Extra (when set) is one more LONG entry, tag 65000, with that value.
Bytes TinyTIFF(std::int64_t extra = -1) {
  std::vector<std::array<std::uint32_t, 4>> entries = {{256, 3, 1, 2}, {257, 3, 1, 2}, {258, 3, 1, 8},
                                                       {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 0},
                                                       {277, 3, 1, 1}, {278, 3, 1, 2}, {279, 4, 1, 4}};
  if (extra >= 0) entries.push_back({65000, 4, 1, static_cast<std::uint32_t>(extra)});
  const std::uint32_t strip = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  entries[5][3] = strip;
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
    put(e[3], 4);
  }
  put(0, 4);
  b.insert(b.end(), {10, 20, 30, 40});
  return b;
}

Bytes Mark(std::int64_t position) {
  std::uint8_t mark[convert::kBatchMarkSize];
  convert::MakeBatchMark(position, mark);
  return Bytes(std::begin(mark), std::end(mark));
}

TEST_F(IEConvertOutputSafetyTest, UnlinkedTailIsFoundOnlyWhenNothingReachesIt) {
  const Bytes tiff = TinyTIFF();
  const auto s0 = static_cast<std::int64_t>(tiff.size());
  const Bytes garbage(5000, 0xAB);
  const Bytes mark = Mark(s0);
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Bytes bigEndian = cat({tiff, Mark(s0), garbage});
  bigEndian[0] = bigEndian[1] = 'M';
  Bytes looped = cat({tiff, Mark(s0), garbage});
  looped[8 + 2 + 12 * 9] = 8;  // the IFD links to itself
  // A linked page past a mark that was not cleared: the IFD moved past it.
  Bytes linkedPast = {'I', 'I', 42, 0, 0, 0, 0, 0, 10, 20, 30, 40};
  {
    const Bytes mark = Mark(12);
    linkedPast.insert(linkedPast.end(), mark.begin(), mark.end());
    const Bytes t = TinyTIFF();
    const std::uint32_t ifd = static_cast<std::uint32_t>(linkedPast.size());
    Bytes ifdBytes(t.begin() + 8, t.end() - 4);
    for (int i = 0; i < 4; ++i) linkedPast[4 + i] = static_cast<std::uint8_t>(ifd >> (8 * i));
    // StripOffsets (entry 5) point at the 4 bytes after the header.
    ifdBytes[2 + 12 * 5 + 8] = 8;
    for (int i = 1; i < 4; ++i) ifdBytes[2 + 12 * 5 + 8 + i] = 0;
    linkedPast.insert(linkedPast.end(), ifdBytes.begin(), ifdBytes.end());
  }
  const Bytes pointedInto = TinyTIFF(s0 + 12 + 100);  // one entry longer
  const auto s0b = static_cast<std::int64_t>(pointedInto.size());
  struct TCase {
    const char* name;
    Bytes file;
    std::int64_t tail;
  };
  const TCase kCases[] = {
      {"no tail", tiff, -1},
      {"a killed batch", cat({tiff, Mark(s0), garbage}), s0},
      {"a killed batch with no pages yet", cat({tiff, Mark(s0)}), s0},
      {"a killed batch after bytes of the file's own", cat({tiff, Bytes(100, 7), Mark(s0 + 100), garbage}),
       s0 + 100},
      {"bytes of another program", cat({tiff, garbage}), -1},
      {"a mark that names another place", cat({tiff, Mark(s0 + 8), garbage}), -1},
      {"a mark cut short", cat({tiff, Bytes(mark.begin(), mark.begin() + 20)}), -1},
      {"big-endian", bigEndian, -1},
      {"a chain that loops", looped, -1},
      {"a linked page past a mark left behind", linkedPast, -1},
      {"a tag that may point into the tail", cat({pointedInto, Mark(s0b), garbage}), -1},
      {"a tag that points before the tail", cat({TinyTIFF(4), Mark(s0b), garbage}), s0b},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    clitest::WriteBytes(Path("f.tif"), std::string(c.file.begin(), c.file.end()));
    const int fd = open(Path("f.tif").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(convert::FindUnlinkedTail(fd, static_cast<std::int64_t>(c.file.size())), c.tail);
    close(fd);
  }
}

TEST_F(IEConvertOutputSafetyTest, RefusalsNameTheFileAndTheReason) {
  // An ICC profile a JPEG file cannot hold (255 segments of 32000 bytes).
  std::string icc(9 << 20, '\0');
  const std::uint32_t size = static_cast<std::uint32_t>(icc.size());
  for (int i = 0; i < 4; ++i) icc[static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
  icc.replace(36, 4, "acsp");
  clitest::WriteBytes(Path("big.icc"), icc);
  TRun r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("x.jpg") + " --icc " + Path("big.icc"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ieconvert: " + Path("x.jpg") + ": the ICC profile of " + Path("big.icc") +
                " (9437184 bytes) does not fit in a JPEG file (at most 8160000 bytes); write a TIFF\n");
  EXPECT_FALSE(fs::exists(Path("x.jpg")));
  // A TIFF takes it.
  r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("x.tif") + " --icc " + Path("big.icc"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The input's own profile: --strip is the way out.
  r = Run("ieconvert " + Path("x.tif") + " -o " + Path("x.jpg"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(Path("x.jpg") + ": the ICC profile of " + Path("x.tif") + " (9437184 bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("leave it out with --strip"), std::string::npos) << r.err;
  EXPECT_EQ(Run("ieconvert " + Path("x.tif") + " -o " + Path("x.jpg") + " --strip").status, 0);

  // A page that would reach 4 GiB: the file (sparse here) and the input are
  // named, and the file is left as it was.
  ASSERT_EQ(Run("ieconvert " + Path("grey.pgm") + " -o " + Path("big.tif")).status, 0);
  const std::uintmax_t near = (std::uintmax_t{1} << 32) - 1000;
  std::error_code ec;
  fs::resize_file(Path("big.tif"), near, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 4 GiB here";
  r = Run("ieconvert " + Path("rgb.ppm") + " -o " + Path("big.tif") + " --insert-at 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ieconvert: " + Path("big.tif") + ": writing the page from " + Path("rgb.ppm") +
                ": TIFF: the file would grow to 4 GiB or more, past what the 32-bit offsets of a classic "
                "TIFF can address\n");
  EXPECT_EQ(fs::file_size(Path("big.tif")), near);
}

}  // namespace

}  // namespace ie
