// The Linux halves of drive types and link-safe tree walking: the mount table read as text, the
// classification of mounts, and the real mounts and files of this machine.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/platform/drive.h"
#include "core/platform/tree.h"
#include "support/test_support.h"

using namespace hakowake::platform;
using hakowake::test::TempDirTest;

namespace {

const char* const MOUNTINFO =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24683588k\n"
    "40 28 8:17 / /media/user/USB\\040STICK rw,nosuid shared:5 master:1 - vfat /dev/sdb1 rw,uid=1000\n"
    "41 28 0:50 / /mnt/share rw,relatime shared:7 - cifs //server/share rw,vers=3.0\n"
    "42 28 0:51 / /home/user/remote rw - fuse.sshfs user@host:/ rw\n"
    "43 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "44 28 0:52 / /data rw - btrfs /dev/nvme0n1p3 rw\n"
    "45 28 254:0 / /data rw - ext4 /dev/vda rw\n"
    "46 28 0:53 / / rw - overlay overlay rw,lowerdir=/x\n"
    "not a mount line\n";

TEST(MountTableTest, ParsesFieldsAndEscapes) {
    const auto mounts = detail::parse_mountinfo(MOUNTINFO);
    ASSERT_EQ(mounts.size(), 10u);
    EXPECT_EQ(mounts[1].mount_point, "/");
    EXPECT_EQ(mounts[1].fs_type, "ext4");
    EXPECT_EQ(mounts[1].source, "/dev/vda");
    EXPECT_EQ(mounts[1].major, 254u);
    EXPECT_EQ(mounts[1].minor, 0u);
    // Optional fields before the dash, and a blank escaped in the mount point.
    EXPECT_EQ(mounts[3].mount_point, "/media/user/USB STICK");
    EXPECT_EQ(mounts[3].fs_type, "vfat");
    EXPECT_EQ(mounts[3].source, "/dev/sdb1");
    EXPECT_EQ(mounts[4].fs_type, "cifs");
}

TEST(MountTableTest, MountForAPathTable) {
    const auto mounts = detail::parse_mountinfo(MOUNTINFO);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/shm/x", "/dev/shm"},       {"/dev/shmx", "/"},
        {"/dev/shm", "/dev/shm"},         {"/media/user/USB STICK/a", "/media/user/USB STICK"},
        {"/mnt/share/b/c", "/mnt/share"}, {"/home/user/file", "/"},
        {"/proc/self", "/proc"},
    };
    for (const auto& [path, mount] : cases) {
        const MountEntry* found = detail::mount_for(mounts, path);
        ASSERT_NE(found, nullptr) << path;
        EXPECT_EQ(found->mount_point, mount) << path;
    }
    // Of equal mount points the later covers the earlier.
    EXPECT_EQ(detail::mount_for(mounts, "/data/x")->fs_type, "ext4");
    EXPECT_EQ(detail::mount_for(mounts, "/etc")->fs_type, "overlay");
    EXPECT_EQ(detail::mount_for({}, "/etc"), nullptr);
}

TEST(MountTableTest, DriveTypeOfAMountTable) {
    const auto mounts = detail::parse_mountinfo(MOUNTINFO);
    // Block devices: 8:16 is a removable stick, 254:0 a fixed disk; others unknown to sysfs.
    const auto removable = [](unsigned major, unsigned minor) -> std::optional<bool> {
        if (major == 8 && minor == 17) return true;
        if (major == 254 && minor == 0) return false;
        return std::nullopt;
    };
    const std::vector<std::pair<std::size_t, DriveType>> cases = {
        {0, DriveType::unknown},
        {1, DriveType::fixed},
        {2, DriveType::ramdisk},
        {3, DriveType::removable},
        {4, DriveType::remote},
        {5, DriveType::remote},
        {6, DriveType::cdrom},
        {7, DriveType::unknown},  // an anonymous device number: drive_type looks up the
                                  // source's device first
        {8, DriveType::fixed},
        {9, DriveType::fixed},
    };
    for (const auto& [index, type] : cases)
        EXPECT_EQ(detail::drive_type_of_mount(mounts[index], removable), type) << mounts[index].mount_point;
}

class RealDrivesTest : public TempDirTest {};

TEST_F(RealDrivesTest, ThisMachinesMounts) {
    EXPECT_EQ(drive_type("/proc/self"), DriveType::unknown);
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir()) {
        EXPECT_EQ(drive_type("/dev/shm/x"), DriveType::ramdisk);
        EXPECT_EQ(mount_point("/dev/shm/x"), "/dev/shm");
    }
    // The temporary folder of the tests lies on a local disk here.
    const std::string temp = QFile::encodeName(temp_.path()).toStdString();
    EXPECT_EQ(drive_type(temp), DriveType::fixed) << temp << " on " << mount_point(temp);
}

TEST_F(RealDrivesTest, NodeInfoNeverFollows) {
    QDir().mkpath(path(QStringLiteral("dir")));
    QFile(path(QStringLiteral("file"))).open(QIODevice::WriteOnly);
    QFile::link(path(QStringLiteral("dir")), path(QStringLiteral("dir_link")));
    QFile::link(path(QStringLiteral("none")), path(QStringLiteral("dangling")));
    struct Case {
        const char* name;
        bool exists, is_link, is_dir;
    };
    const Case cases[] = {{"dir", true, false, true},       {"file", true, false, false},
                          {"dir_link", true, true, false},  {"dangling", true, true, false},
                          {"nothing", false, false, false}, {"file/below", false, false, false}};
    for (const Case& c : cases) {
        const auto info = node_info(QFile::encodeName(path(QString::fromUtf8(c.name))).toStdString());
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(info->exists, c.exists) << c.name;
        EXPECT_EQ(info->is_link, c.is_link) << c.name;
        EXPECT_EQ(info->is_dir, c.is_dir) << c.name;
    }
    EXPECT_FALSE(node_info(std::string(5000, 'a')).has_value());
}

TEST_F(RealDrivesTest, ListingRefusesALinkAndFindsHiddenNames) {
    QDir().mkpath(path(QStringLiteral("dir")));
    QFile(path(QStringLiteral("dir/.hidden"))).open(QIODevice::WriteOnly);
    QFile(path(QStringLiteral("dir/名前"))).open(QIODevice::WriteOnly);
    QFile::link(path(QStringLiteral("dir")), path(QStringLiteral("dir_link")));
    auto names = list_directory(QFile::encodeName(path(QStringLiteral("dir"))).toStdString());
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "名前"}));
    EXPECT_FALSE(list_directory(QFile::encodeName(path(QStringLiteral("dir_link"))).toStdString()).has_value());
    EXPECT_FALSE(list_directory(QFile::encodeName(path(QStringLiteral("missing"))).toStdString()).has_value());
}

TEST_F(RealDrivesTest, RemovingALinkRemovesOnlyTheLink) {
    QDir().mkpath(path(QStringLiteral("dir/inner")));
    QFile(path(QStringLiteral("dir/inner/keep"))).open(QIODevice::WriteOnly);
    QFile::link(path(QStringLiteral("dir")), path(QStringLiteral("dir_link")));
    EXPECT_TRUE(remove_tree(QFile::encodeName(path(QStringLiteral("dir_link"))).toStdString()));
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("dir_link"))).isSymLink());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("dir/inner/keep"))).isFile());
}

}  // namespace
#endif
