// Small file-system helpers over std::filesystem that keep Japanese paths intact on every system
// (paths travel as UTF-8, which std::filesystem converts to UTF-16 on Windows).
#pragma once

#include <QString>
#include <filesystem>

namespace hakowake {

inline std::filesystem::path fs_path(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
}

inline QString from_fs_path(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

// A file name as the system gave it (bytes on Linux). Valid UTF-8 decodes as usual; each byte of
// an invalid sequence becomes U+DC80 + byte, a lone surrogate, so the name is still told apart and
// `has_undecodable_bytes` can say that the name cannot be used.
QString from_native_bytes(const QByteArray& bytes);
bool has_undecodable_bytes(const QString& name);

// Moves `from` onto `to` in one step, replacing an existing file. Raises OsError on failure.
void replace_file(const QString& from, const QString& to);

// Removes a file if it exists; never raises (a missing file is no error).
void remove_file_quietly(const QString& path) noexcept;

}  // namespace hakowake
