#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/platform/drive.h"

namespace hakowake::platform {

namespace {

// File systems whose folders live on another machine (or a host system shared into this one).
const std::set<std::string>& network_fs_types() {
    static const std::set<std::string> types = {
        "nfs",        "nfs4",        "cifs",      "smb3",         "smbfs",          "ncpfs",       "afs",
        "coda",       "9p",          "virtiofs",  "ceph",         "glusterfs",      "lustre",      "davfs",
        "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.glusterfs", "fuse.davfs2", "fuse.gvfsd-fuse",
        "fuse.ceph",  "fuse.cephfs",
    };
    return types;
}

const std::set<std::string>& ram_fs_types() {
    static const std::set<std::string> types = {"tmpfs", "ramfs", "devtmpfs"};
    return types;
}

const std::set<std::string>& optical_fs_types() {
    static const std::set<std::string> types = {"iso9660", "udf"};
    return types;
}

// Local file systems that need not sit on one block device of their own: a layered root and
// pooled volumes. Their data is on the machine's own disks.
const std::set<std::string>& local_poolish_fs_types() {
    static const std::set<std::string> types = {"overlay", "zfs"};
    return types;
}

// "\040" and the like stand for blanks and other bytes in mountinfo's paths.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool is_leading_part(const std::string& mount, const std::string& path) {
    if (mount == "/") return !path.empty() && path.front() == '/';
    if (path.compare(0, mount.size(), mount) != 0) return false;
    return path.size() == mount.size() || path[mount.size()] == '/';
}

std::vector<MountEntry> read_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return detail::parse_mountinfo(text.str());
}

std::optional<std::string> read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// sysfs: /sys/dev/block/M:m is the partition or the disk; a partition's disk is its parent.
std::optional<bool> sysfs_removable(unsigned major, unsigned minor) {
    const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char* resolved = ::realpath(link.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string device = resolved;
    ::free(resolved);
    if (::access((device + "/partition").c_str(), F_OK) == 0) device = device.substr(0, device.rfind('/'));
    const auto flag = read_first_line(device + "/removable");
    if (!flag) return std::nullopt;
    return *flag == "1";
}

}  // namespace

std::vector<MountEntry> detail::parse_mountinfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 2 >= f.size()) continue;
        MountEntry entry;
        const auto colon = f[2].find(':');
        if (colon == std::string::npos) continue;
        try {
            entry.major = static_cast<unsigned>(std::stoul(f[2].substr(0, colon)));
            entry.minor = static_cast<unsigned>(std::stoul(f[2].substr(colon + 1)));
        } catch (const std::exception&) {
            continue;
        }
        entry.mount_point = unescape_mount_field(f[4]);
        entry.fs_type = f[dash + 1];
        entry.source = unescape_mount_field(f[dash + 2]);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

const MountEntry* detail::mount_for(const std::vector<MountEntry>& mounts, const std::string& absolute_path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        if (!is_leading_part(m.mount_point, absolute_path)) continue;
        if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    return best;
}

DriveType detail::drive_type_of_mount(const MountEntry& mount,
                                      const std::function<std::optional<bool>(unsigned, unsigned)>& removable) {
    if (ram_fs_types().count(mount.fs_type)) return DriveType::ramdisk;
    if (network_fs_types().count(mount.fs_type)) return DriveType::remote;
    if (optical_fs_types().count(mount.fs_type)) return DriveType::cdrom;
    if (mount.major != 0) {
        if (const auto r = removable(mount.major, mount.minor)) return *r ? DriveType::removable : DriveType::fixed;
    }
    if (local_poolish_fs_types().count(mount.fs_type)) return DriveType::fixed;
    return DriveType::unknown;
}

DriveType drive_type(const std::string& absolute_path) {
    try {
        const auto mounts = read_mounts();
        const MountEntry* found = detail::mount_for(mounts, absolute_path);
        if (found == nullptr) return DriveType::unknown;
        MountEntry mount = *found;
        // Btrfs and some others show an anonymous device number; the source names the real disk.
        if (mount.major == 0 && mount.source.rfind("/dev/", 0) == 0) {
            struct stat st {};
            if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                mount.major = ::major(st.st_rdev);
                mount.minor = ::minor(st.st_rdev);
            }
        }
        return detail::drive_type_of_mount(mount, sysfs_removable);
    } catch (...) {
        return DriveType::unknown;
    }
}

std::string mount_point(const std::string& absolute_path) {
    try {
        const auto mounts = read_mounts();
        const MountEntry* found = detail::mount_for(mounts, absolute_path);
        return found == nullptr ? std::string("/") : found->mount_point;
    } catch (...) {
        return "/";
    }
}

}  // namespace hakowake::platform
