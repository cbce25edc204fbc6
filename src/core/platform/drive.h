// What kind of drive a path lies on, with the values GetDriveTypeW returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hakowake::platform {

// Scoped, so that the DRIVE_ macros of the Windows headers never meet these names.
enum class DriveType : int {
    unknown = 0,
    no_root_dir = 1,
    removable = 2,
    fixed = 3,
    remote = 4,
    cdrom = 5,
    ramdisk = 6,
};

// The drive type of an absolute path. Windows: GetDriveTypeW on the drive's root (unknown
// without a drive part or on failure). Linux: from the mount: a local block device is fixed;
// removable (sysfs), network and RAM file systems are not.
DriveType drive_type(const std::string& absolute_path);

// The drive root of a Windows path: "C:\", "\\server\share\", or empty without a drive part. Pure.
std::wstring windows_drive_root(const std::wstring& absolute_path);

#ifndef _WIN32
// The mount point that holds an absolute path (the longest mount point that is a leading part of
// it, by text), or "/" when the mount table cannot be read. Used as the drive key on Linux.
std::string mount_point(const std::string& absolute_path);

// One line of /proc/self/mountinfo, with the mount point unescaped.
struct MountEntry {
    std::string mount_point;
    std::string fs_type;
    std::string source;
    unsigned major = 0;
    unsigned minor = 0;
};
namespace detail {
std::vector<MountEntry> parse_mountinfo(const std::string& text);
// The entry that holds the path: the longest mount point that is a leading part of it; of equal
// ones the last, which covers the earlier. Null when none does.
const MountEntry* mount_for(const std::vector<MountEntry>& mounts, const std::string& absolute_path);
// The drive type of a mount. `removable` answers for the block device major:minor whether its disk
// is removable (sysfs), or nothing when the device is not known there.
DriveType drive_type_of_mount(const MountEntry& mount,
                              const std::function<std::optional<bool>(unsigned, unsigned)>& removable);
}  // namespace detail
#endif

}  // namespace hakowake::platform
