// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "engine/volumes.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using platform::DriveType;

// A machine described by hand: what each call returns, and a log of the calls made.
class FakeMachine final : public VolumeServices {
public:
    // The two flags default to the working case, so a row names them just to make something fail:
    // {Fixed, "", false} does not open, {Fixed, "", true, false} opens but cannot analyse folders.
    struct Disk {
        DriveType type;
        std::string label;
        bool opens = true;
        bool folders = true;
    };
    std::map<std::string, Disk> disks;  // ordered like mount points
    // CloseVolume is left out of calls, which counts questions to the system; enumerations counts
    // LogicalDrives alone.
    int enumerations = 0, calls = 0;
    // Lives outside the machine because the registry owns and destroys the machine, while the test
    // reads the log afterwards. It must be set before anything can be closed.
    std::vector<int>* closed = nullptr;

    // Hands over drives of every type; leaving out the removable ones is the registry's work.
    std::vector<platform::Drive> LogicalDrives() override {
        ++enumerations;
        ++calls;
        std::vector<platform::Drive> drives;
        for (const auto& [root, disk] : disks) drives.push_back({root, disk.type});
        return drives;
    }
    std::string VolumeLabel(const std::string& root) override {
        ++calls;
        // at() throws for a root that was never listed, so a question about an unknown mount point
        // fails the test.
        return disks.at(root).label;
    }
    int OpenVolume(const std::string& root) override {
        ++calls;
        // The handle is 100 plus the root's position in the sorted map, so with the five disks of
        // the first test "/" is 100, /mnt/data/ would be 103 and /srv/ is 104. Adding or erasing a
        // disk shifts the numbers of those after it.
        return disks.at(root).opens ? 100 + static_cast<int>(std::distance(disks.begin(), disks.find(root))) : -1;
    }
    bool AnalysesFolders(int handle) override {
        ++calls;
        for (const auto& [root, disk] : disks) {
            // The reverse of OpenVolume: recomputes each disk's number until one matches, so the
            // disks must not change between opening and asking.
            if (100 + std::distance(disks.begin(), disks.find(root)) == handle) return disk.folders;
        }
        return false;
    }
    void CloseVolume(int handle) override { closed->push_back(handle); }
};

TEST(VolumeRegistry, ListsFixedDrivesOnceWithTheirNames) {
    // Declared outside the block so that it outlives the registry and also catches whatever is
    // closed on destruction.
    std::vector<int> closed;
    {
        auto machine = std::make_unique<FakeMachine>();
        // Taken before the move below; it stays valid as long as the registry, the new owner,
        // lives.
        FakeMachine* m = machine.get();
        m->closed = &closed;
        m->disks = {{"/", {DriveType::Fixed, "System"}},
                    {"/media/card/", {DriveType::Removable, "Card"}},
                    {"/media/cdrom/", {DriveType::CdRom, "Disc"}},
                    {"/mnt/data/", {DriveType::Fixed, "", false}},
                    {"/srv/", {DriveType::Fixed, "", true, false}}};
        VolumeRegistry registry(std::move(machine));

        // Values only: the mount point as the root's name, the label (if any) with its volume.
        std::vector<std::pair<std::string, std::string>> names;
        for (FolderNode* root : registry.GetRoots()) {
            names.emplace_back(root->GetDisplayName(), registry.FindVolume(root).label);
        }
        // Display names drop the trailing slash of the mount point, except for "/" itself. The
        // removable card and the disc are missing, while the fixed drive that cannot be opened is
        // present.
        EXPECT_EQ(names,
                  (std::vector<std::pair<std::string, std::string>>{{"/", "System"}, {"/mnt/data", ""}, {"/srv", ""}}));

        // Taken after the roots and labels have been read, so any further call would come from
        // listing them again.
        int calls = m->calls;
        EXPECT_EQ(&registry.GetRoots(), &registry.GetRoots());
        EXPECT_EQ(m->calls, calls) << "a second call asks the system nothing";

        // A copy of the list, whose iterator steps through the three roots in mount point order:
        // "/", /mnt/data/, /srv/.
        auto roots = registry.GetRoots();
        auto it = roots.begin();
        // /mnt/data/ would have been 103, but its opening failed and left nothing to close. The
        // removable drives were not opened at all.
        EXPECT_EQ(closed, (std::vector<int>{100, 104})) << "opened to be probed, closed at once";
        EXPECT_EQ(registry.FindVolume(*it).volumeHandle, -1) << "no descriptor while no work runs";
        {
            VolumeHold work(registry, *it);
            // A second hold on the same volume shares the descriptor. It is closed when the last
            // hold ends, which is why the final log gains a single 100.
            VolumeHold more(registry, *it);
            EXPECT_EQ(registry.FindVolume(*it).volumeHandle, 100);
        }
        EXPECT_EQ(registry.FindVolume(*it).volumeHandle, -1);
        EXPECT_TRUE(registry.FindVolume(*it).analyseFolders);
        ++it;
        {
            // A hold on a volume that cannot be opened is allowed; it leaves the handle at -1 and
            // closes nothing when it ends.
            VolumeHold work(registry, *it);
            EXPECT_EQ(registry.FindVolume(*it).volumeHandle, -1) << "listed although its volume did not open";
        }
        // False because the probe could not open the volume. The next root is false for another
        // reason: it opened, but AnalysesFolders said no.
        EXPECT_FALSE(registry.FindVolume(*it).analyseFolders);
        ++it;
        EXPECT_FALSE(registry.FindVolume(*it).analyseFolders) << "btrfs folders have no extent map";

        // A node the registry did not make gets harmless defaults instead of an error.
        FolderNode stranger("x", "/nowhere/", nullptr);
        EXPECT_EQ(registry.FindVolume(&stranger).volumeHandle, -1);
        EXPECT_FALSE(registry.FindVolume(&stranger).analyseFolders);
        registry.DeleteRoots();
    }
    // 100 and 104 come from the probes while listing, the last 100 from the end of the two holds.
    EXPECT_EQ(closed, (std::vector<int>{100, 104, 100})) << "every opened handle closed once, failed ones never";
}

TEST(VolumeRegistry, RefreshAddsMountedDrivesInOrderAndHandsOverUnmountedOnes) {
    std::vector<int> closed;
    auto machine = std::make_unique<FakeMachine>();
    FakeMachine* m = machine.get();
    m->closed = &closed;
    m->disks = {{"/", {DriveType::Fixed, "System"}}, {"/srv/", {DriveType::Fixed, ""}}};
    VolumeRegistry registry(std::move(machine));
    // Asks for the list anew on each use, so it shows the state after a refresh; its first use is
    // also what fills the registry.
    const auto paths = [&] {
        std::vector<std::string> result;
        for (FolderNode* root : registry.GetRoots()) result.push_back(root->GetPath());
        return result;
    };
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/srv/"}));
    // Kept to compare addresses later: other code may hold pointers to a root, so a refresh must
    // not replace a node whose drive is still mounted.
    FolderNode* system = registry.GetRoots().front();

    // One drive goes and two come, of which the removable card must stay out of both the roots and
    // the added list.
    m->disks.erase("/srv/");
    m->disks.emplace("/mnt/usb/", FakeMachine::Disk{DriveType::Fixed, "Stick"});
    m->disks.emplace("/media/card/", FakeMachine::Disk{DriveType::Removable, "Card"});
    VolumeRegistry::RootChanges changes = registry.RefreshRoots();
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/mnt/usb/"}));
    EXPECT_EQ(registry.GetRoots().front(), system) << "a drive still there keeps its root";
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(changes.added[0]->GetDisplayName(), "/mnt/usb");
    EXPECT_EQ(registry.FindVolume(changes.added[0]).label, "Stick");
    ASSERT_EQ(changes.removed.size(), 1u);
    EXPECT_EQ(changes.removed[0]->GetPath(), "/srv/");
    // A root that was handed over can still be asked about and has no open descriptor.
    EXPECT_EQ(registry.FindVolume(changes.removed[0]).volumeHandle, -1);
    // Removed roots belong to the caller from here on. They are freed after the checks that still
    // read them, and DeleteRoots below deals with those still listed.
    for (FolderNode* gone : changes.removed) delete gone;

    // Nothing changed in between, so both lists are empty. The assignment also drops the pointers
    // to the nodes just deleted.
    changes = registry.RefreshRoots();
    EXPECT_TRUE(changes.added.empty() && changes.removed.empty());
    registry.DeleteRoots();
}

// An empty list is not remembered as an answer, so a drive mounted later is found by simply asking
// again. The closed log can stay null because no fixed drive is there to be opened.
TEST(VolumeRegistry, MachineWithoutFixedDrivesEnumeratesEachTime) {
    auto machine = std::make_unique<FakeMachine>();
    FakeMachine* m = machine.get();
    m->disks = {{"/media/usb/", {DriveType::Removable, "Stick"}}};
    VolumeRegistry registry(std::move(machine));
    EXPECT_TRUE(registry.GetRoots().empty());
    EXPECT_TRUE(registry.GetRoots().empty());
    EXPECT_EQ(m->enumerations, 2);
}

// mountinfo and sysfs made by hand: what kind of drive each mount is, and which show once.
class MountTable : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char base[] = "/tmp/tessaly-mounts-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = base;
        Disk("8:0", "devices/pci0000:00/ata1/block/sda", "0");
        Partition("8:1", "devices/pci0000:00/ata1/block/sda", "sda1");
        Partition("8:2", "devices/pci0000:00/ata1/block/sda", "sda2");
        // Says removable=0 like a built-in disk; what tells it apart is the usb1 in its device
        // path.
        Disk("8:16", "devices/pci0000:00/usb1/1-1/block/sdb", "0");
        Partition("8:17", "devices/pci0000:00/usb1/1-1/block/sdb", "sdb1");
        Disk("179:0", "devices/platform/mmc/block/mmcblk0", "1");
        Disk("11:0", "devices/pci0000:00/ata2/block/sr0", "1");
        Disk("7:0", "devices/virtual/block/loop0", "0");
    }
    // remove_all deletes symbolic links without following them, so the links under dev/block do no
    // harm.
    void TearDown() override { fs::remove_all(base_); }

    // A whole disk carries the removable flag itself. Partitions get no such file, so their kind
    // has to be looked up in the directory above.
    void Disk(const std::string& devno, const std::string& dir, const std::string& removable) {
        fs::create_directories(base_ + "/sys/" + dir);
        std::ofstream(base_ + "/sys/" + dir + "/removable") << removable << "\n";
        Link(devno, dir);
    }
    void Partition(const std::string& devno, const std::string& disk, const std::string& name) {
        fs::create_directories(base_ + "/sys/" + disk + "/" + name);
        std::ofstream(base_ + "/sys/" + disk + "/" + name + "/partition") << "1\n";
        Link(devno, disk + "/" + name);
    }
    // Mirrors sysfs, where dev/block/major:minor points to the device's directory. create_symlink
    // throws if the link exists, so a device number can be used once per test.
    void Link(const std::string& devno, const std::string& dir) {
        fs::create_directories(base_ + "/sys/dev/block");
        fs::create_symlink(base_ + "/sys/" + dir, base_ + "/sys/dev/block/" + devno);
    }
    std::vector<platform::Drive> Drives(const std::string& mountinfo) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the next line reads it.
        std::ofstream(base_ + "/mountinfo") << mountinfo;
        return platform::LogicalDrivesFrom(base_ + "/mountinfo", base_ + "/sys");
    }
    std::string base_;
};

TEST_F(MountTable, KindsOfDriveAndDuplicates) {
    // Mount 27 shows the folder /alice of a disk already seen whole at /home, and mount 28 shows
    // 8:1 a second time; neither adds files, so both are left out. The proc, sysfs and overlay
    // mounts are left out too.
    auto drives = Drives(
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "22 21 0:21 / /proc rw,nosuid - proc proc rw\n"
        "23 21 0:22 / /sys rw - sysfs sysfs rw\n"
        "24 21 0:23 / /run rw - tmpfs tmpfs rw\n"
        "25 21 0:24 / /merged rw - overlay overlay rw,lowerdir=/a\n"
        "26 21 8:2 / /home rw - xfs /dev/sda2 rw\n"
        "27 21 8:2 /alice /srv/alice rw - xfs /dev/sda2 rw\n"
        "28 21 8:1 / /mnt/again rw - ext4 /dev/sda1 rw\n"
        "29 21 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
        "30 21 179:0 / /media/card rw - exfat /dev/mmcblk0 rw\n"
        "31 21 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
        "32 21 7:0 / /mnt/my\\040disk rw - ext4 /dev/loop0 rw\n"
        "33 21 0:40 / /net rw - nfs4 server:/export rw\n");
    // operator[] inserts a missing root with a zero value, so the hidden mounts are tested further
    // down with count() instead.
    std::map<std::string, DriveType> byRoot;
    std::vector<std::string> order;
    for (const auto& d : drives) {
        byRoot[d.root] = d.type;
        order.push_back(d.root);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.front(), "/");
    EXPECT_EQ(byRoot["/"], DriveType::Fixed);
    EXPECT_EQ(byRoot["/home/"], DriveType::Fixed) << "a partition takes its disk's removable flag";
    EXPECT_EQ(byRoot["/mnt/my disk/"], DriveType::Fixed) << "escaped mount points are decoded; loops are fixed";
    EXPECT_EQ(byRoot["/media/stick/"], DriveType::Removable) << "USB disks that say removable=0";
    EXPECT_EQ(byRoot["/media/card/"], DriveType::Removable);
    // Which kind a disc gets is left open; what matters is that it is not listed among the fixed
    // drives.
    EXPECT_NE(byRoot["/media/cdrom/"], DriveType::Fixed);
    EXPECT_EQ(byRoot["/net/"], DriveType::Remote);
    EXPECT_EQ(byRoot["/run/"], DriveType::RamDisk);
    for (const char* hidden : {"/proc/", "/sys/", "/merged/", "/srv/alice/", "/mnt/again/"}) {
        EXPECT_EQ(byRoot.count(hidden), 0u) << hidden;
    }
}

TEST_F(MountTable, BtrfsSubvolumeMountsEachShow) {
    // Distributions mount subvolumes of one btrfs at / and /home: both hold files nobody else shows.
    Disk("8:32", "devices/pci0000:00/ata3/block/sdc", "0");
    // All three mounts have the device number 0:41, so the number alone would hide /home. The
    // fourth field decides: /@ and /@home are different trees, while /@home/bob lies inside one
    // already shown.
    auto drives = Drives(
        "21 1 0:41 /@ / rw - btrfs /dev/sdc rw,subvol=/@\n"
        "22 21 0:41 /@home /home rw - btrfs /dev/sdc rw,subvol=/@home\n"
        "23 21 0:41 /@home/bob /srv/bob rw - btrfs /dev/sdc rw,subvol=/@home\n");
    std::vector<std::string> roots;
    for (const auto& d : drives) roots.push_back(d.root);
    EXPECT_EQ(roots, (std::vector<std::string>{"/", "/home/"}));
}

// The registry on a mount table made by hand: what each named path's mount is.
class CannedMounts final : public VolumeServices {
public:
    CannedMounts(std::string mountinfo, std::string sys, std::map<std::string, uint64_t> ids)
        : mountinfo_(std::move(mountinfo)), sys_(std::move(sys)), ids_(std::move(ids)) {}
    std::vector<platform::Drive> LogicalDrives() override { return platform::LogicalDrivesFrom(mountinfo_, sys_); }
    std::string VolumeLabel(const std::string&) override { return ""; }
    // Handles run 101, 102 and so on, so they differ from one another and cannot be mistaken for
    // the -1 of a failure.
    int OpenVolume(const std::string&) override { return ++opened; }
    bool AnalysesFolders(int) override { return true; }
    void CloseVolume(int) override { ++closed; }
    std::vector<platform::Mount> Mounts() override { return platform::MountsFrom(mountinfo_, sys_); }
    // Fails for a path that is not in the table, as for one that does not exist.
    bool MountIdOf(const std::string& path, uint64_t& id) override {
        const auto found = ids_.find(path);
        if (found == ids_.end()) return false;
        id = found->second;
        return true;
    }
    // opened is both the last handle given out and, less 100, the number of volumes opened.
    int opened = 100, closed = 0;

private:
    std::string mountinfo_, sys_;
    std::map<std::string, uint64_t> ids_;
};

// A chroot: "/" is no mount point (the kernel lists no mount for it), and the data lies on bind
// mounts of one disk, /host showing all of it. Named paths on the disk are read on the mount that
// holds them; with or without /sys, the rest is refused.
TEST_F(MountTable, AChrootsDataOnBindMountsIsReadAsPartOfItsDisk) {
    // The second field is the parent mount. 56 is the root the chroot sees, and it has no line of
    // its own, as the kernel would show it. Mount 81 is a folder of 8:1, mount 83 the whole of it.
    std::ofstream(base_ + "/mountinfo") << "81 56 8:1 /srv/data /data rw - ext4 /dev/sda1 rw\n"
                                           "82 56 0:46 / /proc rw - proc proc rw\n"
                                           "83 56 8:1 / /host rw - ext4 /dev/sda1 rw\n"
                                           "84 56 0:50 / /tmp rw - tmpfs tmpfs rw\n"
                                           "85 81 8:17 / /data/stick rw - vfat /dev/sdb1 rw\n"
                                           "86 56 0:60 / /net rw - nfs4 srv:/x rw\n"
                                           "87 56 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
                                           "88 56 8:2 /c/hosts " +
                                               base_ + "/hosts rw - ext4 /dev/sda2 rw\n";
    // A file of another disk bound over one of the chroot's, as containers bind /etc/hosts.
    std::ofstream(base_ + "/hosts") << "127.0.0.1 localhost\n";
    // Which mount holds each path, as the kernel would answer. /etc/ lies on 56, which the table
    // does not list, and /nowhere/ is absent altogether.
    std::map<std::string, uint64_t> ids = {
        {"/data/photos/", 81}, {"/data/photos/a.jpg", 81}, {"/data/", 81},  {"/host/srv/", 83},
        {"/etc/", 56},         {"/proc/self/", 82},        {"/tmp/x/", 84}, {"/data/stick/", 85},
        {"/net/a/", 86},       {"/media/cdrom/", 87}};
    ids[base_ + "/hosts"] = 88;
    const struct {
        std::string sys;  // "" for a chroot without /sys: no disk's kind is known
        std::vector<std::string> roots;
        // An empty value means refused. With sysfs the stick is known to be removable; without it
        // nothing speaks against the vfat mount, so it is read.
        std::string stick;  // where /data/stick/ is read: a USB disk, unless sysfs cannot tell
    } cases[] = {{"/sys", {"/host/"}, ""}, {"", {}, "/data/stick/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sys);
        // With an empty sys the base directory itself stands in for sysfs. It has no dev/block, so
        // no device can be looked up.
        auto services = std::make_unique<CannedMounts>(base_ + "/mountinfo", base_ + c.sys, ids);
        CannedMounts* machine = services.get();
        VolumeRegistry registry(std::move(services));
        // Turns a null root into a word, so that a refusal and a path compare and print alike.
        const auto at = [&](const std::string& path) {
            const FolderNode* node = registry.VolumeRootOf(path);
            return node ? node->GetPath() : std::string("refused");
        };
        EXPECT_EQ(at("/data/photos/"), "/data/");
        EXPECT_EQ(at("/data/photos/a.jpg"), "/data/") << "a file, by the mount that holds it";
        EXPECT_EQ(at("/host/srv/"), "/host/");
        EXPECT_EQ(at("/data/stick/"), c.stick.empty() ? "refused" : c.stick);
        // The root's path ends in a slash even though the mount point is a file.
        EXPECT_EQ(at(base_ + "/hosts"), base_ + "/hosts/") << "a file bound over another is read on its mount";
        // The reasons differ: a mount not in the table, proc, tmpfs, a network share, an optical
        // disc, and a path with no mount ID.
        for (const char* refused : {"/etc/", "/proc/self/", "/tmp/x/", "/net/a/", "/media/cdrom/", "/nowhere/"}) {
            EXPECT_EQ(at(refused), "refused") << refused;
        }

        std::vector<std::string> roots;
        // Asked after the lookups above on purpose: places found for a named path must not turn up
        // among the roots. Without sysfs no disk is known to be fixed, so the list is empty.
        for (const FolderNode* root : registry.GetRoots()) roots.push_back(root->GetPath());
        EXPECT_EQ(roots, c.roots) << "the tree shows each disk once, no bind mount and no file";
        FolderNode* data = registry.VolumeRootOf("/data/");
        ASSERT_NE(data, nullptr);
        // A second lookup returns the same node, so work on two paths of one mount shares its
        // volume and its descriptor.
        EXPECT_EQ(data, registry.VolumeRootOf("/data/photos/")) << "one node for each place";
        EXPECT_EQ(data->GetDisplayName(), "/data");
        EXPECT_EQ(registry.FindVolume(data).label, "");
        EXPECT_TRUE(registry.FindVolume(data).analyseFolders) << "the disk's volume, probed at its place";
        {
            const VolumeHold work(registry, data);
            // The exact number depends on how many probes came before, so the test asks merely for
            // a handle above the starting value of 100.
            EXPECT_GT(registry.FindVolume(data).volumeHandle, 100);
        }
        EXPECT_EQ(registry.FindVolume(data).volumeHandle, -1);
        // Compares closings with openings, probes included. The machine belongs to the registry,
        // so this has to run before the block ends.
        EXPECT_EQ(machine->closed, machine->opened - 100) << "every descriptor closed once";
        registry.DeleteRoots();
    }
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

TEST(VolumeLabels, FromUdevLinksWhenTheFileSystemHasNoLabelRequest) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (makes device nodes)";
    char base[] = "/tmp/tessaly-labels-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base;
    // Links as udev writes them: the label's unsafe bytes escaped, pointing at the device node.
    ASSERT_EQ(mknod((dir + "/disk").c_str(), S_IFBLK | 0600, makedev(259, 7)), 0);
    // A second device with its own label, so the right link must be found by device number and not
    // by being the first in the directory.
    ASSERT_EQ(mknod((dir + "/other").c_str(), S_IFBLK | 0600, makedev(259, 8)), 0);
    fs::create_directory(dir + "/by-label");
    fs::create_symlink(dir + "/other", dir + "/by-label/Backup");
    // The link's name holds a literal backslash followed by x20, which has to come back as a
    // space.
    fs::create_symlink(dir + "/disk", dir + "/by-label/My\\x20Photos");
    EXPECT_EQ(platform::LabelFromByLabelLinks(dir + "/by-label", makedev(259, 7)), "My Photos");
    // No link points to 259:9, and the next check has no directory to search; both mean an empty
    // label, not an error.
    EXPECT_EQ(platform::LabelFromByLabelLinks(dir + "/by-label", makedev(259, 9)), "");
    EXPECT_EQ(platform::LabelFromByLabelLinks(dir + "/missing", makedev(259, 7)), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaly
