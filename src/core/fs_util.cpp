#include "core/fs_util.h"

#include <QDir>

#include "core/errors.h"

namespace hakowake {

void replace_file(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (ec) {
        throw OsError(QStringLiteral("ファイルを置き換えられません: %1 → %2 (%3)")
                          .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to),
                               QString::fromLocal8Bit(ec.message().c_str())),
                      ec.value());
    }
}

void remove_file_quietly(const QString& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(fs_path(path), ec);
}

}  // namespace hakowake
