#include "core/inputs.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

CheckedInputs check_input_files(const QStringList& files) {
    CheckedInputs checked;
    QSet<QString> seen;
    for (const QString& given : files) {
        // Before any Qt path function, which would turn the undecodable bytes into U+FFFD.
        if (has_undecodable_bytes(given)) {
            throw OperationFailure(
                QStringLiteral(
                    "ファイル名に文字化けした(UTF-8 ではない)文字が含まれているため、このファイルは扱えません。"
                    "名前を付け直してからもう一度お試しください: %1")
                    .arg(QDir::toNativeSeparators(given)));
        }
        const QString path = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
        const QString shown = QDir::toNativeSeparators(path);
        const QFileInfo info(path);
        if (info.isDir()) throw OperationFailure(QStringLiteral("ファイルではなくフォルダです: %1").arg(shown));
        if (!info.exists()) throw OperationFailure(QStringLiteral("ファイルが見つかりません: %1").arg(shown));
        // The same file under two spellings (a link, "..") is still the same file.
        const QString canonical = info.canonicalFilePath().isEmpty() ? path : info.canonicalFilePath();
#ifdef _WIN32
        const QString key = canonical.toCaseFolded();
#else
        const QString& key = canonical;
#endif
        if (seen.contains(key)) {
            checked.warnings << QStringLiteral("同じファイルが2回以上指定されたため、1回だけ使います: %1").arg(shown);
            continue;
        }
        seen.insert(key);
        checked.files << path;
    }
    return checked;
}

}  // namespace hakowake
