/*
 * Decodes, splits and shortens file names, and writes files so that the final name appears only
 * once the content is complete. An AtomicFile derives a temporary path from the final one, clears
 * a leftover there, and lets its owner write to it. commit() then checks the result and renames
 * it, while the destructor removes it if that did not happen. write_file_atomically runs this
 * whole path for data in memory, with write_new_file doing the writing.
 */
#include "core/fs_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <system_error>

#include "core/errors.h"

namespace hakowake {

// Works one sequence at a time so that a bad byte spoils only itself: the bytes 61 FF 62 become
// "a", U+DCFF, "b".
QString from_native_bytes(const QByteArray& bytes) {
    QString out;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The top bits of the lead byte give the length: E3 shifted right by 4 is 14, so three
        // bytes. A continuation byte such as 80 matches no case and gets 0, which sends it to the
        // escape below.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length > 0 && i + length <= bytes.size()) {
            const QByteArray piece = bytes.mid(i, length);
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder(piece);
            // U+FFFD is refused even when the name really holds it, so its bytes EF BF BD are
            // escaped one by one like invalid ones.
            if (!decoder.hasError() && !text.contains(QChar::ReplacementCharacter)) {
                out += text;
                i += length;
                continue;
            }
        }
        out += QChar(static_cast<char16_t>(0xDC00 + lead));
        // Moves on by one byte, not by the expected length, because the next byte may start a
        // valid sequence.
        ++i;
    }
    return out;
}

bool has_undecodable_bytes(const QString& name) {
    for (const QChar c : name)
        if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF) return true;
    return false;
}

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

QString system_text(const std::error_code& ec) { return QString::fromLocal8Bit(ec.message().c_str()); }

}  // namespace

QString file_stem(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    qsizetype leading = 0;
    while (leading < name.size() && name.at(leading) == QLatin1Char('.')) ++leading;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Without a dot lastIndexOf gives -1, which is below `leading`, so the name stays whole. For
    // "..wav" `leading` is 2 and the last dot is at 1, with the same result.
    return dot >= leading ? name.left(dot) : name;
}

QString file_extension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype stem = file_stem(path).size();
    // The stem is shorter than the name only when a dot was dropped, and the + 1 steps over that
    // dot.
    return stem < name.size() ? name.mid(stem + 1) : QString();
}

void replace_file(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (ec) {
        throw OsError(
            QStringLiteral("ファイルを置き換えられません: %1 → %2 (%3)").arg(native(from), native(to), system_text(ec)),
            ec.value());
    }
}

void remove_file_quietly(const QString& path) noexcept {
    std::error_code ec;
    const std::filesystem::path p = fs_path(path);
    // The type is read without following links, so a link to a folder is itself removed. The check
    // is needed because std::filesystem::remove would also delete an empty folder.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) std::filesystem::remove(p, ec);
}

// The name depends only on the final name and the kind. Two AtomicFiles alive at once for one
// target therefore need different kinds, or the second deletes the temporary of the first.
QString temporary_path_for(const QString& dest_path, const QString& kind) {
    constexpr qsizetype HASH_DIGITS = 16;
    constexpr qsizetype LONGEST_EXTENSION = 16;
    const QFileInfo info(dest_path);
    const QString token = QString::fromLatin1(
        QCryptographicHash::hash(info.fileName().toUtf8(), QCryptographicHash::Sha256).toHex().left(HASH_DIGITS));
    const QString extension = file_extension(dest_path);
    const QString ending =
        extension.isEmpty() || extension.size() > LONGEST_EXTENSION ? QString() : QLatin1Char('.') + extension;
    return info.dir().filePath(QStringLiteral(".tmp_") + kind + token + ending);
}

qsizetype name_length(const QString& name, NameRule rule) {
    return rule == NameRule::utf16_units ? name.size() : name.toUtf8().size();
}

// In UTF-8 bytes with a limit of 10, "1_" + "あいう" + ".mp3" takes 15. The head and tail leave room
// for 4, "あ" takes 3 and "あい" 6, so the result is "1_あ.mp3".
QString fit_file_name(const QString& head, const QString& stem, const QString& tail, NameRule rule, qsizetype limit) {
    QString whole = head + stem + tail;
    if (name_length(whole, rule) <= limit) return whole;
    const qsizetype room = limit - name_length(head, rule) - name_length(tail, rule);
    // The longest run of whole characters from the start of the stem that fits the room.
    qsizetype keep = 0;
    if (room > 0) {
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, stem);
        // toNextBoundary() returns -1 past the end, which ends the loop.
        for (qsizetype at = characters.toNextBoundary(); at > 0; at = characters.toNextBoundary()) {
            if (name_length(stem.left(at), rule) > room) break;
            keep = at;
        }
    }
    return head + stem.left(keep) + tail;
}

QString shortened_name_warning(const QString& original, const QString& shortened, NameRule rule) {
    const QString limit = rule == NameRule::utf16_units ? QStringLiteral("%1文字").arg(NAME_LIMIT)
                                                        : QStringLiteral("%1バイト").arg(NAME_LIMIT);
    // One arg() call fills all the places in a single pass, so a "%1" inside a file name is not
    // taken for a place marker.
    return QStringLiteral("名前が長すぎる(ファイル名は%1まで)ため、「%2」を「%3」に縮めました。")
        .arg(limit, original, shortened);
}

// temp_path_ is built from the member final_path_, since the parameter has been moved from. This
// relies on final_path_ being declared first in the class.
AtomicFile::AtomicFile(QString final_path, const QString& kind)
    : final_path_(std::move(final_path)), temp_path_(temporary_path_for(final_path_, kind)) {
    remove_file_quietly(temp_path_);
}

AtomicFile::~AtomicFile() {
    if (!committed_) remove_file_quietly(temp_path_);
}

void AtomicFile::commit(std::optional<qint64> expected_size) {
    std::error_code ec;
    const std::filesystem::path temp = fs_path(temp_path_);
    // The link itself is examined, so a symbolic link under the temporary name is refused even if
    // it leads to a regular file.
    const std::filesystem::file_status status = std::filesystem::symlink_status(temp, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        throw OsError(QStringLiteral("書き込んだはずのファイルがありません: %1").arg(native(temp_path_)),
                      ec ? ec.value() : 0);
    }
    if (expected_size) {
        const std::uintmax_t size = std::filesystem::file_size(temp, ec);
        if (ec || size != static_cast<std::uintmax_t>(*expected_size)) {
            throw OsError(QStringLiteral("ファイルを最後まで書き込めませんでした: %1 (%2 / %3 バイト)")
                              .arg(native(final_path_), ec ? QStringLiteral("?") : QString::number(size),
                                   QString::number(*expected_size)),
                          ec ? ec.value() : 0);
        }
    }
    replace_file(temp_path_, final_path_);
    // Set only after the rename has worked; when replace_file throws, the destructor still removes
    // the temporary.
    committed_ = true;
}

std::optional<QString> write_new_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    // Qt's flush hands the bytes to the system; a disk that fills up shows here or at the close.
    const bool written =
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(data) == data.size() && file.flush();
    // Read before close(), which resets the error text of the device.
    const QString reason = file.errorString();
    file.close();
    if (!written) return reason;
    if (file.error() != QFileDevice::NoError) return file.errorString();
    return std::nullopt;
}

void write_file_atomically(const QString& path, const QByteArray& data, const QString& failure_text) {
    AtomicFile out(path);
    // A short write that the system did not report shows in the size that commit() checks.
    if (const std::optional<QString> reason = write_new_file(out.temp_path(), data))
        throw OsError(QStringLiteral("%1: %2 (%3)").arg(failure_text, native(path), *reason));
    try {
        out.commit(data.size());
    } catch (const OsError& e) {
        // Puts the caller's wording and the final path in front, and keeps the system's error
        // code.
        throw OsError(QStringLiteral("%1: %2 (%3)").arg(failure_text, native(path), e.message()), e.code());
    }
}

}  // namespace hakowake
