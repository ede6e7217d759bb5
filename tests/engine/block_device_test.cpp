// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/block_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/loopfs.h"

namespace fs = std::filesystem;
using tessaly::platform::DeviceKind;
using tessaly::platform::DeviceLookup;
using tessaly::platform::DevicesOfVolume;
using tessaly::platform::DeviceStack;
using tessaly::platform::DevicesUnder;

namespace {

// Checks how a device number is followed down to the disks beneath it, and which kind those disks
// are taken for. The first half builds a sysfs tree in a temporary folder and points the lookup at
// it, with callbacks that answer for files and btrfs members, so whole chains can be compared
// exactly. The second half makes real loop, btrfs, partition and device-mapper volumes as root and
// expects the disks found under /tmp, where the images lie. Where a test attaches a loop device
// itself, it takes the lookup's result first, then detaches, and only then compares.
std::vector<std::string> Names(const std::vector<tessaly::platform::BlockDevice>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name);
    return names;
}

// A sysfs tree as a machine with a SATA disk, an NVMe disk, a USB stick, an SD card, an SSD,
// device-mapper over a partition of each of the first two, md over the SSD and the NVMe disk,
// and loop devices: one over a file on the NVMe partition, one over a file on itself.
class CannedSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char base[] = "/tmp/tessaly-sysfs-XXXXXX";
        ASSERT_TRUE(mkdtemp(base));
        root_ = base;
        const std::string pci = "devices/pci0000:00";
        Device(pci + "/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "1", "0");
        Partition(pci + "/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "8:1");
        Device(pci + "/0000:00:1d.0/nvme/nvme0/nvme0n1", "259:0", "0", "0");
        Partition(pci + "/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
        // This disk and sdd both claim to be rotational, and of the flags only removable differs:
        // 1 is expected to give Flash, 0 a RotationalDisk.
        Device(pci + "/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "8:16", "1", "1");
        Device(pci + "/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd", "8:48", "1", "0");
        // The flags are the same as those of sdc, yet one is expected to be Flash and the other
        // SataSsd, so the flags alone cannot settle the kind.
        Device("devices/platform/soc/mmc0/mmc0:0001/block/mmcblk0", "179:0", "0", "0");
        Device(pci + "/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc", "8:32", "0", "0");
        Device("devices/virtual/block/zram0", "252:0", "0", "0");
        Device("devices/virtual/block/dm-0", "253:0", "1", "0");
        // The slave is a partition, not a disk, so the walk has to go on from sda1 to sda.
        Slave("devices/virtual/block/dm-0", "sda1",
              pci + "/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1");
        Slave("devices/virtual/block/dm-0", "nvme0n1p2", pci + "/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");
        Device("devices/virtual/block/md0", "9:0", "0", "0");
        Slave("devices/virtual/block/md0", "sdc", pci + "/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc");
        Slave("devices/virtual/block/md0", "nvme0n1", pci + "/0000:00:1d.0/nvme/nvme0/nvme0n1");
        Device("devices/virtual/block/loop0", "7:0", "1", "0");
        // The kernel adds " (deleted)" once the backing file is unlinked. The callback below knows
        // only the bare path, so the suffix must be dropped before loop0 can lead to 259:2.
        Write("devices/virtual/block/loop0/loop/backing_file", "/images/vm.img (deleted)");
        Device("devices/virtual/block/loop1", "7:1", "1", "0");
        // The callback places this file on 7:1, which is loop1 itself: a walk that did not notice
        // a device it had already met would never end.
        Write("devices/virtual/block/loop1/loop/backing_file", "/loop1/self.img");
        Device("devices/virtual/block/loop2", "7:2", "1", "0");  // bound to nothing
        lookup_.sysRoot = root_;
        // Answers for paths that need not exist on the machine running the test. An unknown path
        // returns false and leaves the device untouched.
        lookup_.deviceOfFile = [](const std::string& path, dev_t& device) {
            static const std::map<std::string, dev_t> files = {{"/images/vm.img", makedev(259, 2)},
                                                               {"/loop1/self.img", makedev(7, 1)}};
            auto found = files.find(path);
            if (found == files.end()) return false;
            device = found->second;
            return true;
        };
    }
    // remove_all deletes symbolic links without following them, which matters in a tree whose
    // links point back into itself.
    void TearDown() override { fs::remove_all(root_); }

    // The parent folders come first because ofstream creates none. The newline mimics a sysfs
    // attribute, so a reader has to cope with it. The temporary stream is closed at the end of the
    // statement, so the text is in the file when this returns.
    void Write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
        std::ofstream(root_ + "/" + relative) << text << "\n";
    }
    // Makes the way in from a number: dev/block/8:1 leads to the folder of sda1. create_symlink
    // throws if the link exists, so each number can be used only once in a tree.
    void Link(const std::string& dev, const std::string& relative) {
        fs::create_directories(root_ + "/dev/block");
        fs::create_symlink(root_ + "/" + relative, root_ + "/dev/block/" + dev);
    }
    void Device(const std::string& relative, const std::string& dev, const char* rotational, const char* removable) {
        Write(relative + "/dev", dev);
        Write(relative + "/queue/rotational", rotational);
        Write(relative + "/removable", removable);
        Link(dev, relative);
    }
    // Writes no queue or removable entry, so those facts can come only from the disk's folder, in
    // which the partition's folder lies.
    void Partition(const std::string& relative, const std::string& dev) {
        Write(relative + "/dev", dev);
        Write(relative + "/partition", "1");
        Link(dev, relative);
    }
    // The link carries the name of the lower device and leads to its folder, so a holder with
    // several slaves is a branching point of the walk.
    void Slave(const std::string& holder, const std::string& name, const std::string& target) {
        fs::create_directories(root_ + "/" + holder + "/slaves");
        fs::create_symlink(root_ + "/" + target, root_ + "/" + holder + "/slaves/" + name);
    }

    std::string root_;
    DeviceLookup lookup_;
};

TEST_F(CannedSysfs, FollowsEachLayerToItsDisksAndTellsTheirKind) {
    struct Case {
        dev_t device;
        std::vector<std::string> chain;
        std::vector<std::string> disks;
        DeviceKind kind;
        // Kept apart from the kind because neither follows from the other: sdb is Flash with
        // false, zram0 is Unknown with true.
        bool nonRotational;
    };
    // Chains run depth first, with slaves in order of name. For dm-0, sda1 was linked first, yet
    // nvme0n1p2 and its disk nvme0n1 come before sda1 and sda. A folder listing has no order of
    // its own, so the exact comparison relies on that sorting.
    const Case cases[] = {
        {makedev(8, 1), {"sda1", "sda"}, {"sda"}, DeviceKind::RotationalDisk, false},
        {makedev(259, 2), {"nvme0n1p2", "nvme0n1"}, {"nvme0n1"}, DeviceKind::Nvme, true},
        {makedev(8, 16), {"sdb"}, {"sdb"}, DeviceKind::Flash, false},           // a USB stick that says rotational
        {makedev(8, 48), {"sdd"}, {"sdd"}, DeviceKind::RotationalDisk, false},  // a USB disk drive
        {makedev(179, 0), {"mmcblk0"}, {"mmcblk0"}, DeviceKind::Flash, true},
        {makedev(8, 32), {"sdc"}, {"sdc"}, DeviceKind::SataSsd, true},
        {makedev(252, 0), {"zram0"}, {"zram0"}, DeviceKind::Unknown, true},
        // The costliest disk decides a volume over two kinds.
        {makedev(253, 0),
         {"dm-0", "nvme0n1p2", "nvme0n1", "sda1", "sda"},
         {"nvme0n1", "sda"},
         DeviceKind::RotationalDisk,
         false},
        {makedev(9, 0), {"md0", "nvme0n1", "sdc"}, {"nvme0n1", "sdc"}, DeviceKind::SataSsd, true},
        // A loop device costs what the disk under its file costs; its own rotational flag is no disk's.
        {makedev(7, 0), {"loop0", "nvme0n1p2", "nvme0n1"}, {"nvme0n1"}, DeviceKind::Nvme, true},
        {makedev(7, 1), {"loop1"}, {}, DeviceKind::Unknown, false},  // its file lies on itself
        {makedev(7, 2), {"loop2"}, {}, DeviceKind::Unknown, false},
        {makedev(1, 3), {}, {}, DeviceKind::Unknown, false},  // no block device at all
    };
    for (const Case& c : cases) {
        // All cases share the same checks, so a failure needs the number, such as 253:0, to tell
        // which one broke.
        SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)));
        const DeviceStack stack = DevicesUnder(c.device, lookup_);
        EXPECT_EQ(Names(stack.devices), c.chain);
        EXPECT_EQ(Names(stack.disks), c.disks);
        EXPECT_EQ(stack.kind, c.kind);
        EXPECT_EQ(stack.NonRotational(), c.nonRotational);
    }
}

TEST_F(CannedSysfs, ABtrfsIsFoundThroughItsMembers) {
    // The members are given as sdc, then sda1, and the disks are expected in that same order, not
    // sorted as slaves are. The second leads on to sda, whose rotational kind outweighs the SSD.
    lookup_.btrfsMembers = [](int) { return std::vector<dev_t>{makedev(8, 32), makedev(8, 1)}; };
    // A descriptor whose st_dev sysfs does not know stands for a btrfs's anonymous device.
    const int fd = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const DeviceStack stack = DevicesOfVolume(fd, lookup_);
    close(fd);
    EXPECT_EQ(Names(stack.disks), (std::vector<std::string>{"sdc", "sda"}));
    EXPECT_EQ(stack.kind, DeviceKind::RotationalDisk);
}

// Uses st_dev, the device that holds the file. A path that cannot be read gives 0.
dev_t DeviceOfPath(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Strips the line end so the output can be put into a path or another command. Output that is only
// blanks becomes empty, which the callers take as failure.
std::string Capture(const std::string& command) {
    std::string out = tessaly::testing::Capture(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The device a loop device stands for on this machine: its name in /dev without the folder.
std::string LoopName(const std::string& device) { return device.substr(device.rfind('/') + 1); }

TEST(RealDevices, ALoopVolumeLeadsToTheDiskUnderItsImage) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto outer = tessaly::testing::LoopFs::Make("ext4", 64, {}, "", &why);
    if (!outer) GTEST_SKIP() << why;
    // The image lies in /tmp: its disks are the disks under /tmp.
    const DeviceStack tmp = DevicesUnder(DeviceOfPath("/tmp"));
    const int fd = open(outer->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const DeviceStack stack = DevicesOfVolume(fd);
    close(fd);
    ASSERT_FALSE(stack.devices.empty());
    EXPECT_EQ(stack.devices[0].name, LoopName(outer->device()));
    EXPECT_EQ(Names(stack.disks), Names(tmp.disks));
    EXPECT_EQ(stack.kind, tmp.kind);

    // A loop device over a file on that volume: two loops, then the same disks.
    const std::string image = outer->path("inner.img");
    std::ofstream(image).close();
    // Gives the empty file its length without writing data, so the 8 MiB image takes almost
    // nothing of the 64 MiB volume.
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    const std::string inner = Capture("losetup -f --show '" + image + "' 2>/dev/null");
    ASSERT_FALSE(inner.empty());
    struct stat status {};
    ASSERT_EQ(stat(inner.c_str(), &status), 0);
    // st_rdev is the device the node stands for; st_dev would be the file system that holds /dev.
    const DeviceStack nested = DevicesUnder(status.st_rdev);
    // Detached before the checks, since a failed ASSERT leaves the test at once and the loop would
    // keep the outer volume busy.
    tessaly::testing::Run("losetup -d '" + inner + "'");
    ASSERT_GE(nested.devices.size(), 2u);
    EXPECT_EQ(nested.devices[0].name, LoopName(inner));
    EXPECT_EQ(nested.devices[1].name, LoopName(outer->device()));
    EXPECT_EQ(Names(nested.disks), Names(tmp.disks));
}

// btrfs gives its files an anonymous device number: its members lead to the disk.
TEST(RealDevices, ABtrfsVolumeLeadsToItsMember) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto btrfs = tessaly::testing::LoopFs::Make("btrfs", 128, {}, "", &why);
    if (!btrfs) GTEST_SKIP() << why;
    const int fd = open(btrfs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const DeviceStack stack = DevicesOfVolume(fd);
    close(fd);
    ASSERT_FALSE(stack.devices.empty());
    // The chain starts at the member device; the btrfs itself adds no entry.
    EXPECT_EQ(stack.devices[0].name, LoopName(btrfs->device()));
    EXPECT_EQ(Names(stack.disks), Names(DevicesUnder(DeviceOfPath("/tmp")).disks));
}

// An image with an MBR of one partition, on a loop device that shows its partitions.
TEST(RealDevices, APartitionLeadsToItsDisk) {
    TESSALY_REQUIRE_ROOT();
    char base[] = "/tmp/tessaly-part-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    const std::string image = std::string(base) + "/disk.img";
    {
        std::ofstream out(image, std::ios::binary);
        std::string sector(512, '\0');
        // One Linux partition from sector 2048, 8192 sectors long.
        const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x20, 0, 0};
        // The first partition entry of an MBR starts at byte 446. Its numbers are little-endian:
        // 00 08 00 00 is 0x800, or 2048, and 00 20 00 00 is 0x2000, or 8192.
        for (int i = 0; i < 16; ++i) sector[446 + i] = static_cast<char>(entry[i]);
        // Without the signature 55 AA in the last two bytes the kernel does not take the sector
        // for a partition table.
        sector[510] = '\x55';
        sector[511] = '\xaa';
        out << sector;
    }
    // The stream was closed by the block above, so the sector is already written. The partition
    // ends at sector 10240, or 5 MiB, well within the 16 MiB.
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    const std::string disk = Capture("losetup -f -P --show '" + image + "' 2>/dev/null");
    if (disk.empty()) {
        fs::remove_all(base);
        GTEST_SKIP() << "no loop device with partitions";
    }
    // Without udev no node appears in /dev; sysfs has the partition once the kernel reads the table.
    const std::string partition = disk + "p1";
    const std::string devFile = "/sys/block/" + LoopName(disk) + "/" + LoopName(partition) + "/dev";
    // Adds the partition by hand where losetup -P did not make it appear.
    if (access(devFile.c_str(), F_OK) != 0) tessaly::testing::Run("partx -a '" + disk + "' >/dev/null 2>&1");
    unsigned ma = 0, mi = 0;
    // Missing output gives no two numbers, so present stays false and the failure is reported only
    // after the cleanup.
    const bool present = std::sscanf(Capture("cat '" + devFile + "' 2>/dev/null").c_str(), "%u:%u", &ma, &mi) == 2;
    DeviceStack stack;
    // Has to run while the loop device is attached, because detaching takes the partition out of
    // sysfs.
    if (present) stack = DevicesUnder(makedev(ma, mi));
    tessaly::testing::Run("losetup -d '" + disk + "'");
    // The folder must still exist here, as its device is found by its path.
    const DeviceStack tmp = DevicesUnder(DeviceOfPath(base));
    fs::remove_all(base);
    ASSERT_TRUE(present) << partition;
    ASSERT_GE(stack.devices.size(), 2u);
    EXPECT_EQ(stack.devices[0].name, LoopName(partition));
    EXPECT_EQ(stack.devices[1].name, LoopName(disk));
    EXPECT_EQ(Names(stack.disks), Names(tmp.disks));
}

// device-mapper over a loop device, where the kernel has it.
TEST(RealDevices, ADeviceMapperVolumeLeadsToItsSlaves) {
    TESSALY_REQUIRE_ROOT();
    if (!tessaly::testing::HasTool("dmsetup")) GTEST_SKIP() << "dmsetup is not installed";
    char base[] = "/tmp/tessaly-dm-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    const std::string image = std::string(base) + "/dm.img";
    std::ofstream(image).close();
    // 8 MiB is 16384 sectors of 512 bytes, the length the mapping below asks for.
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    const std::string loop = Capture("losetup -f --show '" + image + "' 2>/dev/null");
    ASSERT_FALSE(loop.empty());
    // The process id keeps the mapping's name apart from that of another run at the same time.
    const std::string name = "tessaly-test-" + std::to_string(getpid());
    const bool made = tessaly::testing::Run("dmsetup create " + name + " --table '0 16384 linear " + loop +
                                            " 0' >/dev/null 2>&1") == 0;
    DeviceStack stack;
    if (made) {
        const std::string major_minor = Capture("dmsetup info -c --noheadings -o major,minor " + name);
        unsigned ma = 0, mi = 0;
        if (std::sscanf(major_minor.c_str(), "%u:%u", &ma, &mi) == 2) stack = DevicesUnder(makedev(ma, mi));
        // The mapping holds the loop device open, so it goes before the loop is detached.
        tessaly::testing::Run("dmsetup remove " + name + " >/dev/null 2>&1");
    }
    tessaly::testing::Run("losetup -d '" + loop + "'");
    const DeviceStack tmp = DevicesUnder(DeviceOfPath(base));
    fs::remove_all(base);
    if (!made) GTEST_SKIP() << "the kernel has no device-mapper here";
    ASSERT_GE(stack.devices.size(), 2u);
    // rfind from position 0 can match only at the start, so this tests a prefix. sysfs uses the
    // kernel's name, dm- and a number, not the name given to dmsetup.
    EXPECT_EQ(stack.devices[0].name.rfind("dm-", 0), 0u) << stack.devices[0].name;
    EXPECT_EQ(stack.devices[1].name, LoopName(loop));
    EXPECT_EQ(Names(stack.disks), Names(tmp.disks));
}

}  // namespace
