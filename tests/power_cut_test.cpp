// Power cuts and failing disks, made with file systems in files mounted
// through loop devices: a file's bytes, copied at a moment, are what the
// disk held then, and mounting the copy replays its journal as a boot after
// the cut would. A TIFF the program called finished must be there whole
// once the file system has committed its name (ext4 every 5 s, XFS and
// btrfs every 30 s), never empty or partly zeros; at any moment before, the
// old TIFF stays (a new name has none). A slow disk (a cgroup's write limit
// on the loop device, which slows the program's own writes but not the
// journal's) must change nothing of that, and a write the disk fails must
// fail the conversion and keep the old TIFF.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "messages.h"
#include "support.h"

namespace {

// Runs a shell command quietly; whether it succeeded.
bool Shell(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

// What a shell command prints, its last line feed taken off.
std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A file system in the file image, on a loop device of its own and mounted
// at `at` for the object's life, once the shell command prepare has made the
// file; options go to mount.
class LoopMount {
 public:
  LoopMount(const std::string& prepare, const std::string& image, const std::string& at,
            const std::string& options = "")
      : at_(at) {
    MakeFolder(at);
    if (!Shell(prepare)) return;
    device_ = ShellOutput("losetup -f --show '" + image + "'");
    if (device_.rfind("/dev/", 0) != 0) {
      device_.clear();
      return;
    }
    mounted_ = Shell("mount " + (options.empty() ? "" : "-o " + options + " ") + device_ + " '" + at + "'");
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount() {
    if (mounted_) Shell("umount '" + at_ + "'");
    if (!device_.empty()) Shell("losetup -d " + device_);
  }
  bool mounted() const { return mounted_; }
  const std::string& device() const { return device_; }

 private:
  std::string at_, device_;
  bool mounted_ = false;
};

// A new, empty 300 MiB file system of type fs in image, with its default options.
LoopMount Fresh(const std::string& fs, const std::string& image, const std::string& at) {
  return LoopMount("truncate -s 300M '" + image + "' && mkfs." + fs + " -q " + (fs == "ext4" ? "-F" : "-f") + " '" +
                       image + "'",
                   image, at);
}
LoopMount Ext4(const std::string& image, const std::string& at) { return Fresh("ext4", image, at); }

// The disk as a power cut now would leave it: image copied to copy, and
// the copy mounted (its journal replayed). XFS mounts a copy beside its
// original only when told to overlook their shared identity; a btrfs copy
// is given an identity of its own.
LoopMount CutNow(const std::string& image, const std::string& copy, const std::string& at,
                 const std::string& fs = "ext4") {
  const std::string copied = "cp --sparse=always '" + image + "' '" + copy + "'";
  if (fs == "btrfs") return LoopMount(copied + " && btrfstune -f -m '" + copy + "'", copy, at);
  return LoopMount(copied, copy, at, fs == "xfs" ? "nouuid" : "");
}

// How many transactions the journal of the file system mounted at `at`
// has committed, or -1 when that cannot be told.
long Commits(const std::string& at) {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point != at || device.rfind("/dev/", 0) != 0) continue;
    std::ifstream info("/proc/fs/jbd2/" + device.substr(5) + "-8/info");
    long count = -1;
    return info >> count ? count : -1;
  }
  return -1;
}

// Why the case cannot be made here, or empty.
std::string WhyNoPowerCut(const TempDir& dir) {
  if (geteuid() != 0) return "mounting a file system needs root";
  if (!Shell("command -v mkfs.ext4 && command -v losetup")) return "mkfs.ext4 or losetup is missing (e2fsprogs, mount)";
  const LoopMount probe = Ext4(dir / "probe.img", dir / "probe");
  return probe.mounted() ? "" : "no loop device could be mounted here (a container without them?)";
}

// A cgroup whose members write to one block device at a limited rate, for
// the object's life: cgroup v1's blkio controller, or v2's io. Folder()
// is empty when neither can be had (why() says why).
class WriteThrottle {
 public:
  WriteThrottle(const std::string& device, uint64_t bytesPerSecond) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      why_ = device + " is not a block device";
      return;
    }
    const std::string id = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string name = "/corvalin-test-" + std::to_string(getpid()) + "-" + id;
    std::ifstream mounts("/proc/mounts");
    std::string what, point, type, options, rest;
    std::string v1, v2;
    while (mounts >> what >> point >> type >> options && std::getline(mounts, rest)) {
      if (type == "cgroup" && ("," + options + ",").find(",blkio,") != std::string::npos) v1 = point;
      if (type == "cgroup2") v2 = point;
    }
    if (!v1.empty() && Make(v1 + name, "blkio.throttle.write_bps_device", id + " " + std::to_string(bytesPerSecond)))
      return;
    if (!v2.empty() && Write(v2 + "/cgroup.subtree_control", "+io") &&
        Make(v2 + name, "io.max", id + " wbps=" + std::to_string(bytesPerSecond)))
      return;
    why_ = "no cgroup here limits a device's writes (cgroup v1 blkio, or v2 with the io controller)";
  }
  WriteThrottle(const WriteThrottle&) = delete;
  WriteThrottle& operator=(const WriteThrottle&) = delete;
  ~WriteThrottle() {
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  const std::string& folder() const { return folder_; }
  const std::string& why() const { return why_; }

 private:
  static bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    return static_cast<bool>(out << text << std::flush);
  }
  bool Make(const std::string& folder, const std::string& file, const std::string& limit) {
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    if (Write(folder + "/" + file, limit)) {
      folder_ = folder;
      return true;
    }
    rmdir(folder.c_str());
    return false;
  }
  std::string folder_, why_;
};

std::string WhyNoFileSystem(const std::string& fs) {
  const std::string package = fs == "xfs" ? "xfsprogs" : fs == "btrfs" ? "btrfs-progs" : "e2fsprogs";
  return Shell("command -v mkfs." + fs) ? "" : "mkfs." + fs + " is missing (" + package + ")";
}

TEST(PowerCutTest, FinishedTiffIsWholeAndEarlierTheOldOneStays) {
  TempDir dir;
  const std::string why = WhyNoPowerCut(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  const Bytes hdr = GradientHdr(2048, 1024);
  WriteFile(dir / "p.hdr", hdr);
  ASSERT_EQ(RunCorvalin(dir.path(), {"p.hdr"}).status, 0);
  const Bytes want = Contents(dir / "p.tif");
  const Bytes old(want.size() / 2, 'o');  // an old TIFF, on the disk before the run
  for (int trial = 0; trial < 3; ++trial) {
    const std::string t = std::to_string(trial);
    const LoopMount disk = Ext4(dir / ("disk" + t), dir / ("mnt" + t));
    ASSERT_TRUE(disk.mounted());
    const std::string mnt = dir / ("mnt" + t);
    WriteFile(mnt + "/new.hdr", hdr);
    WriteFile(mnt + "/over.hdr", hdr);
    WriteFile(mnt + "/over.tif", old);
    // All on the disk, and the journal just committed: the next commit is
    // 5 s after the runs begin, unless something else syncs meanwhile.
    sync();
    const long before = Commits(mnt);
    for (const char* name : {"new.hdr", "over.hdr"}) {
      const RunResult run = RunCorvalin(mnt, {name});
      ASSERT_EQ(run.status, 0) << name << "\n" << run.output;
    }
    {
      const LoopMount atOnce = CutNow(dir / ("disk" + t), dir / ("now" + t), dir / ("now" + t + "m"));
      ASSERT_TRUE(atOnce.mounted());
      const std::string m = dir / ("now" + t + "m");
      const Bytes created = FileExists(m + "/new.tif") ? Contents(m + "/new.tif") : Bytes{};
      const Bytes replaced = Contents(m + "/over.tif");
      if (before >= 0 && Commits(mnt) == before) {
        EXPECT_TRUE(created.empty()) << "trial " << t << ": a new TIFF of " << created.size() << " bytes before the journal committed";
        EXPECT_EQ(replaced, old) << "trial " << t << ": the old TIFF must stay until the journal commits";
      } else {  // committed already (the machine is busy, or another program synced): whole, or as before
        std::printf("trial %s: the journal committed before the copy; whole or old is checked\n", t.c_str());
        EXPECT_TRUE(created.empty() || created == want) << "trial " << t << ": new.tif has " << created.size() << " bytes";
        EXPECT_TRUE(replaced == old || replaced == want) << "trial " << t << ": over.tif has " << replaced.size() << " bytes";
      }
    }
    sleep(8);  // after the journal's commit, before the writeback (30 s)
    const LoopMount later = CutNow(dir / ("disk" + t), dir / ("later" + t), dir / ("later" + t + "m"));
    ASSERT_TRUE(later.mounted());
    const std::string m = dir / ("later" + t + "m");
    for (const char* name : {"/new.tif", "/over.tif"}) {
      const Bytes tif = Contents(m + name);
      EXPECT_TRUE(tif == want) << "trial " << t << ": " << name << " has " << tif.size() << " bytes";
    }
  }
}

// A slow disk: the program's writes limited to rate bytes a second, over
// an old TIFF and (where newName) at a new name. A copy taken at once
// holds the old TIFF or the whole new one (none or the whole one for a new
// name); one taken cutAfter seconds later, once the file system has
// committed the names, the whole new ones. Without waiting for its data
// the program would end long before the disk had it, and the name would be
// committed first: on ext4 a TIFF of the full size, mostly zeros, on XFS a
// TIFF cut short.
struct SlowDisk {
  const char* fs;
  uint64_t rate;
  bool newName;
  int cutAfter;
};

class SlowDiskTest : public testing::TestWithParam<SlowDisk> {};

TEST_P(SlowDiskTest, FinishedTiffIsOnTheDisk) {
  const SlowDisk& c = GetParam();
  TempDir dir;
  std::string why = WhyNoPowerCut(dir);
  if (why.empty()) why = WhyNoFileSystem(c.fs);
  if (!why.empty()) GTEST_SKIP() << why;
  const Bytes hdr = GradientHdr(2048, 1024);
  WriteFile(dir / "p.hdr", hdr);
  ASSERT_EQ(RunCorvalin(dir.path(), {"p.hdr"}).status, 0);
  const Bytes want = Contents(dir / "p.tif");
  const Bytes old(want.size() / 2, 'o');

  const LoopMount disk = Fresh(c.fs, dir / "disk", dir / "mnt");
  ASSERT_TRUE(disk.mounted()) << c.fs;
  const std::string mnt = dir / "mnt";
  std::vector<std::string> names = {"over"};
  if (c.newName) names.push_back("new");
  for (const std::string& name : names) WriteFile(mnt + "/" + name + ".hdr", hdr);
  WriteFile(mnt + "/over.tif", old);
  sync();
  // Kept until the last copy: writes a cgroup still holds back go out at
  // once when it is removed.
  const WriteThrottle slow(disk.device(), c.rate);
  if (slow.folder().empty()) GTEST_SKIP() << slow.why();
  RunOptions options;
  options.cgroup = slow.folder();
  for (const std::string& name : names) {
    const RunResult run = RunCorvalin(mnt, {name + ".hdr"}, options);
    ASSERT_EQ(run.status, 0) << c.fs << " " << name << "\n" << run.output;
  }
  auto check = [&](const std::string& when, int after) {
    const LoopMount cut = CutNow(dir / "disk", dir / ("cut" + when), dir / ("cut" + when + "m"), c.fs);
    ASSERT_TRUE(cut.mounted()) << c.fs << " " << when;
    const std::string m = dir / ("cut" + when + "m");
    for (const std::string& name : names) {
      const std::string tif = m + "/" + name + ".tif";
      const Bytes got = FileExists(tif) ? Contents(tif) : Bytes{};
      const Bytes before = name == "over" ? old : Bytes{};
      if (after == 0) {
        EXPECT_TRUE(got == before || got == want)
            << c.fs << ", cut at once: " << name << ".tif has " << got.size() << " bytes, neither the old nor the new";
      } else {
        EXPECT_TRUE(got == want) << c.fs << ", cut " << after << " s after: " << name << ".tif has " << got.size()
                                 << " bytes, not the whole new TIFF";
      }
    }
  };
  check("now", 0);
  sleep(static_cast<unsigned>(c.cutAfter));
  check("later", c.cutAfter);
}

INSTANTIATE_TEST_SUITE_P(Disks, SlowDiskTest,
                         testing::Values(SlowDisk{"ext4", 2000000, true, 7}, SlowDisk{"xfs", 500000, false, 35},
                                         SlowDisk{"btrfs", 500000, false, 35}),
                         [](const testing::TestParamInfo<SlowDisk>& info) { return std::string(info.param.fs); });

TEST(FailingDiskTest, WriteTheDiskFailsKeepsTheOldTiff) {
  // An ext4 file system in a sparse file on a small tmpfs that fills up: the
  // file system has room, the disk under it does not, so the TIFF's data
  // fails only on its way to the disk, after every write call succeeded.
  TempDir dir;
  const std::string why = WhyNoPowerCut(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  const SmallFileSystem small(dir / "small", "size=48m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const LoopMount disk("truncate -s 200M '" + dir / "small/disk" + "' && mkfs.ext4 -q -F '" + dir / "small/disk" + "'",
                       dir / "small/disk", dir / "mnt");
  ASSERT_TRUE(disk.mounted());
  const std::string mnt = dir / "mnt";
  const Bytes old(5 << 20, 'o');
  WriteFile(mnt + "/p.hdr", GradientHdr(2048, 1024));
  WriteFile(mnt + "/p.tif", old);
  sync();
  // All but 3 MiB of the tmpfs taken: the 25 MB TIFF cannot reach the disk.
  ASSERT_TRUE(Shell("fallocate -l $(( $(df -k --output=avail '" + dir / "small" + "' | tail -n 1) * 1024 - 3145728 )) '" +
                    dir / "small/filler" + "'"));
  const RunResult run = RunCorvalin(mnt, {"p.hdr"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(EndsWith(run.output, text::kProcessed + text::kWriteError)) << run.output;
  EXPECT_EQ(Contents(mnt + "/p.tif"), old);
  EXPECT_EQ(FilesIn(mnt), (std::vector<std::string>{"lost+found", "p.hdr", "p.tif"}));
}

}  // namespace
