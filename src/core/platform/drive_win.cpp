// Own header first: winbase.h defines the DRIVE_ values as macros.
#include "core/platform/drive.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

int drive_type(const std::string& absolute_path) {
    const std::wstring root = windows_drive_root(win::widen(absolute_path));
    if (root.empty()) return DRIVE_UNKNOWN;
    // GetDriveTypeW reports its own failures as DRIVE_UNKNOWN or DRIVE_NO_ROOT_DIR.
    const UINT type = ::GetDriveTypeW(root.c_str());
    return type <= DRIVE_RAMDISK ? static_cast<int>(type) : DRIVE_UNKNOWN;
}

}  // namespace hakowake::platform
