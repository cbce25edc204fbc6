// What kind of drive a path lies on, with the values GetDriveTypeW returns.
#pragma once

#include <string>

namespace hakowake::platform {

enum DriveType : int {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

// The drive type of an absolute path. Windows: GetDriveTypeW on the drive's root (DRIVE_UNKNOWN
// without a drive part or on failure). Linux: from the mount: a local block device is fixed;
// removable (sysfs), network and RAM file systems are not.
int drive_type(const std::string& absolute_path);

// The drive root of a Windows path: "C:\", "\\server\share\", or empty without a drive part. Pure.
std::wstring windows_drive_root(const std::wstring& absolute_path);

}  // namespace hakowake::platform
