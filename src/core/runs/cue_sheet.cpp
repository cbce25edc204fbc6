/*
 * Gives each CD folder a CUE sheet beside it, or a reason why it has none. For each folder the
 * display names and track entries are built together, the real files are checked, and then the
 * text is formatted and written. One unsuitable file costs its whole CD the sheet, while the other
 * CDs go on.
 */
#include "core/runs/cue_sheet.h"

#include <QDir>
#include <QFileInfo>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

// The two lists are paired by index, so `shown` must be at least as long as `files`. The first
// unsuitable file ends the check; an empty list is accepted.
std::optional<QString> cue_sheet_refusal(const QStringList& files, const QStringList& shown) {
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString& name = shown[i];
        if (QFileInfo(files[i]).fileName().contains(QLatin1Char('"')))
            return QStringLiteral("%1 は名前に「\"」を含むため、CUEシートに書けません").arg(name);
        QString form;
        try {
            const WavInfo info = read_wav_info(files[i]);
            // The sample width counts bytes, so 2 means 16 bits; the message multiplies by 8 for
            // the same reason.
            if (info.sample_rate == 44100 && info.channels == 2 && info.sample_width == 2) continue;
            form = QStringLiteral("%1Hz・%2チャンネル・%3ビット")
                       .arg(info.sample_rate)
                       .arg(info.channels)
                       .arg(info.sample_width * 8);
        } catch (const HakowakeError&) {
            form = QStringLiteral("WAVではありません");
        }
        return QStringLiteral("%1 が音楽CDの形式(44.1kHz・16ビット・ステレオのWAV)ではありません(%2)").arg(name, form);
    }
    return std::nullopt;
}

QString cue_title(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            out += QChar(0x201D);
        else if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            out += QLatin1Char(' ');
        else
            out += c;
    }
    // Trimmed after the replacements, so a line end at either edge disappears, and before the cut,
    // so edge blanks do not use up the limit.
    out = out.trimmed();
    // Cut on a whole character: never between the halves of a surrogate pair.
    if (out.size() > CUE_TITLE_MAX_CHARS) {
        qsizetype keep = CUE_TITLE_MAX_CHARS;
        // With a limit of 80 and a pair at positions 79 and 80, the last kept unit would be the
        // first half, so 79 units are kept.
        if (out[keep - 1].isHighSurrogate()) --keep;
        out.truncate(keep);
    }
    return out;
}

QString cue_sheet_text(const QString& album_title, const std::vector<CueTrack>& tracks) {
    QStringList lines{QStringLiteral("TITLE \"%1\"").arg(cue_title(album_title))};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Each track has a file of its own, which is why each index starts at zero. Track numbers
        // are padded to two digits: 1 becomes 01.
        lines << QStringLiteral("FILE \"%1\" WAVE").arg(QDir::toNativeSeparators(tracks[i].file))
              << QStringLiteral("  TRACK %1 AUDIO").arg(i + 1, 2, 10, QLatin1Char('0'))
              << QStringLiteral("    TITLE \"%1\"").arg(cue_title(tracks[i].title))
              << QStringLiteral("    INDEX 01 00:00:00");
    }
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QStringList write_cue_sheets(const QString& album_title, const CdFolders& cds, const QString& shown_prefix) {
    QStringList refused;
    QString first_reason;
    for (const auto& [folder, files] : cds) {
        const QString cd = QFileInfo(folder).fileName();
        QStringList shown;
        std::vector<CueTrack> tracks;
        for (const QString& f : files) {
            const QFileInfo info(f);
            shown << shown_prefix + cd + QLatin1Char('/') + info.fileName();
            tracks.push_back({cd + QLatin1Char('/') + info.fileName(), info.completeBaseName()});
        }
        if (const auto reason = cue_sheet_refusal(files, shown)) {
            refused << shown_prefix + cd;
            // The result is a single line, so it names every refused folder but gives just the
            // first reason.
            if (first_reason.isEmpty()) first_reason = *reason;
            continue;
        }
        // The sheet goes into the CD folder's parent, which is why the track paths begin with the
        // folder name. A failed write throws and leaves the sheets already written.
        const QString sheet = QFileInfo(folder).dir().filePath(cd + QStringLiteral(".cue"));
        write_file_atomically(sheet, cue_sheet_text(album_title, tracks).toUtf8(),
                              QStringLiteral("CUEシートを書き込めませんでした"));
    }
    if (refused.isEmpty()) return {};
    return {QStringLiteral("%1 のCUEシートは作りませんでした: %2。チャプターファイルはそのままにしてあります。")
                .arg(refused.join(QStringLiteral("・")), first_reason)};
}

}  // namespace hakowake
