// Looking at and removing folder trees without ever following a symbolic link or a junction:
// what a name is, when it changed, what a folder holds, and removal that stops at links.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hakowake::platform {

// The name itself, never what a link points to.
struct NodeInfo {
    bool exists = false;   // false: nothing at all is there, not even a dangling link
    bool is_link = false;  // a symbolic link or a junction (directory mount point)
    bool is_dir = false;   // a directory in its own right; false for a link to one
    double mtime = 0.0;    // modification time of the name itself, seconds since the epoch
};

// Nothing when the name cannot be examined (permission, I/O); a missing name is no error.
std::optional<NodeInfo> node_info(const std::string& path_utf8);

// The names in a directory (without "." and ".."), or nothing when it cannot be listed
// completely. A link or junction at `path_utf8` itself is not followed: listing it fails.
std::optional<std::vector<std::string>> list_directory(const std::string& path_utf8);

// Removes the tree at `path_utf8`: a link, junction or file is removed as itself, a directory
// with everything in it; what any link inside points to is never touched. Goes on past entries
// that cannot be removed and leaves them in place. True when nothing is left at the path.
bool remove_tree(const std::string& path_utf8) noexcept;

}  // namespace hakowake::platform
