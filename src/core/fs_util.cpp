#include "core/fs_util.h"

#include <QDir>
#include <QStringDecoder>

#include "core/errors.h"

namespace hakowake {

QString from_native_bytes(const QByteArray& bytes) {
    QString out;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length > 0 && i + length <= bytes.size()) {
            const QByteArray piece = bytes.mid(i, length);
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder(piece);
            if (!decoder.hasError() && !text.contains(QChar::ReplacementCharacter)) {
                out += text;
                i += length;
                continue;
            }
        }
        out += QChar(static_cast<char16_t>(0xDC00 + lead));
        ++i;
    }
    return out;
}

bool has_undecodable_bytes(const QString& name) {
    for (const QChar c : name)
        if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF) return true;
    return false;
}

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
