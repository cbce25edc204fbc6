#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/tree.h"

namespace hakowake::platform {

std::optional<NodeInfo> node_info(const std::string& path_utf8) {
    struct stat st {};
    if (::lstat(path_utf8.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return NodeInfo{};
        return std::nullopt;
    }
    NodeInfo info;
    info.exists = true;
    info.is_link = S_ISLNK(st.st_mode);
    info.is_dir = S_ISDIR(st.st_mode);
    info.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return info;
}

namespace {

// Reads all names of an open directory; takes ownership of a duplicate of `dir_fd` only.
std::optional<std::vector<std::string>> names_of(int dir_fd) {
    const int own = ::dup(dir_fd);
    if (own < 0) return std::nullopt;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    if (!ok) return std::nullopt;
    return names;
}

// Removes everything inside the open directory, never opening a link. Names are read first and
// removed afterwards, so the listing is not disturbed by the removals.
bool remove_contents(int dir_fd) {
    const auto names = names_of(dir_fd);
    if (!names) return false;
    bool ok = true;
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            const bool inner = remove_contents(sub);
            ::close(sub);
            if (!inner || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

std::optional<std::vector<std::string>> list_directory(const std::string& path_utf8) {
    const int fd = ::open(path_utf8.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto names = names_of(fd);
    ::close(fd);
    return names;
}

bool remove_tree(const std::string& path_utf8) noexcept {
    try {
        struct stat st {};
        if (::lstat(path_utf8.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) return ::unlink(path_utf8.c_str()) == 0;
        // O_NOFOLLOW: should a link have been put in the folder's place meanwhile, we stop here.
        const int fd = ::open(path_utf8.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        const bool inner = remove_contents(fd);
        ::close(fd);
        return inner && ::rmdir(path_utf8.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace hakowake::platform
