// The freedesktop trash stands in for the recycle bin here. QFile::moveToTrash only ever renames
// (never copies and deletes), but with Qt 6.4 it reports success and puts "files/" and "info/"
// into the current directory when the XDG data folder is missing; so the home trash is made first
// and the place the item went to is checked against the trash folders it may lie in.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include "core/platform/trash.h"

namespace hakowake::platform {

namespace {

constexpr QFileDevice::Permissions OWNER_ONLY =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Reported when the move said yes but the item is not in a trash folder.
constexpr int OUTSIDE_TRASH_CODE = QFileDevice::UnspecifiedError;

QString home_trash_dir() {
    const QString data_home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data_home.isEmpty()) return {};
    return QDir::cleanPath(data_home + QStringLiteral("/Trash"));
}

// Makes the home trash with its two folders, readable by the owner alone as the trash wants it.
bool ensure_home_trash(const QString& trash) {
    if (trash.isEmpty()) return false;
    const QString data_home = QFileInfo(trash).path();
    if (!QDir().mkpath(data_home)) return false;
    for (const QString& dir : QStringList{trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info")}) {
        const QFileInfo info(dir);
        if (info.isDir() && !info.isSymLink()) continue;
        if (!QDir().mkdir(dir, OWNER_ONLY)) return false;
    }
    return true;
}

bool lies_inside(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return false;
    return path.startsWith(QDir::cleanPath(folder) + QLatin1Char('/'));
}

// The trash folders an item at `path` may go to: the home trash, and for another volume the
// volume's own ($topdir/.Trash/$uid or $topdir/.Trash-$uid).
QStringList allowed_trash_files_dirs(const QString& path, const QString& home_trash) {
    QStringList dirs{home_trash + QStringLiteral("/files")};
    const QStorageInfo storage(QFileInfo(path).path());
    if (storage.isValid()) {
        const QString root = storage.rootPath() == QStringLiteral("/") ? QString() : storage.rootPath();
        const QString uid = QString::number(::getuid());
        dirs << root + QStringLiteral("/.Trash/") + uid + QStringLiteral("/files")
             << root + QStringLiteral("/.Trash-") + uid + QStringLiteral("/files");
    }
    return dirs;
}

ShellFileOperationResult move_to_freedesktop_trash(const std::string& path_utf8, unsigned /*flags*/) {
    // The flags ask for the recycle bin; this operation cannot do anything else in any case.
    const QString path = QFile::decodeName(QByteArray::fromStdString(path_utf8));
    const QString home_trash = home_trash_dir();
    if (!ensure_home_trash(home_trash)) return {QFileDevice::PermissionsError, false};

    QFile item(path);
    if (!item.moveToTrash()) {
        const int code = item.error() == QFileDevice::NoError ? QFileDevice::UnspecifiedError : item.error();
        return {code, false};
    }
    const QString landed = QDir::cleanPath(QFileInfo(item.fileName()).absoluteFilePath());
    for (const QString& dir : allowed_trash_files_dirs(path, home_trash)) {
        if (lies_inside(landed, dir)) return {0, false};
    }
    // It went somewhere that is no trash: bring it back, so that the folder stays where the user
    // left it, and report the failure.
    QDir().rename(landed, path);
    return {OUTSIDE_TRASH_CODE, false};
}

}  // namespace

std::optional<ShellFileOperation> detail::load_shell_file_operation() {
    return ShellFileOperation(move_to_freedesktop_trash);
}

}  // namespace hakowake::platform
