#include "core/platform/drive.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

DriveType drive_type(const std::string& absolute_path) {
    const std::wstring root = windows_drive_root(win::widen(absolute_path));
    if (root.empty()) return DriveType::unknown;
    // GetDriveTypeW reports its own failures as DRIVE_UNKNOWN or DRIVE_NO_ROOT_DIR.
    const UINT type = ::GetDriveTypeW(root.c_str());
    return type <= DRIVE_RAMDISK ? static_cast<DriveType>(type) : DriveType::unknown;
}

}  // namespace hakowake::platform
