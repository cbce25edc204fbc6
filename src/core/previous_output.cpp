/*
 * Creates an output folder and puts a hidden marker in it if nothing else is there, so that the
 * folder can be recognised later. create_output_dir has to run before results are written, because
 * a result already present keeps the marker from being added.
 */
#include "core/previous_output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/platform/files.h"

namespace hakowake {

const QString MARKER_NAME = QStringLiteral(".Hakowakeの出力フォルダ");
const QString _MARKER_TEXT = QStringLiteral(
    "このフォルダはHakowakeが作った出力フォルダです。\r\n"
    "同じファイルをもう一度処理すると、確認のうえでこのフォルダごとごみ箱へ移してから作り直します。\r\n"
    "このファイルを消すと、自動では片づけなくなります。\r\n");

QStringList _contents_other_than_marker(const QString& output_dir) {
    QStringList names = QDir(output_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(MARKER_NAME);
    return names;
}

bool is_marked(const QString& output_dir) {
    const QFileInfo marker(QDir(output_dir).filePath(MARKER_NAME));
    // isFile() follows links, so a link to a regular file would pass without the separate test.
    return marker.exists() && marker.isFile() && !marker.isSymLink();
}

void create_output_dir(const QString& output_dir) {
    if (!QDir().mkpath(output_dir))
        throw OsError(QStringLiteral("出力フォルダを作れません: %1").arg(QDir::toNativeSeparators(output_dir)));
    if (is_marked(output_dir) || !_contents_other_than_marker(output_dir).isEmpty()) return;
    const QString marker_path = QDir(output_dir).filePath(MARKER_NAME);
    QFile marker(marker_path);
    // Opened without the Text flag, so the CR LF pairs are written unchanged; with it, Windows
    // would get CR CR LF.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate) || marker.write(_MARKER_TEXT.toUtf8()) < 0) {
        throw OsError(QStringLiteral("出力フォルダの目印ファイルを書けません: %1 (%2)")
                          .arg(QDir::toNativeSeparators(marker_path), marker.errorString()));
    }
    marker.close();
    platform::set_hidden(QDir::toNativeSeparators(marker_path).toStdString());
}

}  // namespace hakowake
