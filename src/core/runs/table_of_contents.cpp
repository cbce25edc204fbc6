/*
 * Builds the text in one pass over the editions, adding a header line whenever the CD number
 * changes and one line per file below it. A CD's total is known only after its last file, so the
 * header's index is remembered and the total is added to that line afterwards. The talking book,
 * when there is one, follows the editions.
 */
#include "core/runs/table_of_contents.h"

#include <QDir>
#include <cmath>

#include "core/cd_pack.h"
#include "core/errors.h"
#include "core/runs/daisy_book.h"

namespace hakowake {

// Fractions are cut off, not rounded, and negative input counts as 0. For example, 3723.9 becomes
// 3723 whole seconds: 1 hour, 62 % 60 = 2 minutes and 3 seconds, so "1:02:03".
QString clock_text(double seconds) {
    const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2:%3")
        .arg(whole / 3600)
        .arg(whole / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString table_of_contents_text(const QString& title, double recording_seconds,
                               const std::vector<ContentsEdition>& editions, const std::optional<ContentsBook>& book) {
    QStringList lines;
    lines << QStringLiteral("目次: %1").arg(title);
    lines << QStringLiteral("録音の長さ: %1").arg(format_duration(recording_seconds));
    lines << QStringLiteral("各ファイルの「録音の位置」は、元の録音の中でその内容が始まる位置(時:分:秒)です。");
    for (const ContentsEdition& edition : editions) {
        lines << QString() << QStringLiteral("■ %1").arg(edition.title);
        int current_cd = 0;
        double cd_total = 0.0;
        qsizetype cd_header = -1;
        // Before an edition's first CD, cd_header is -1 and nothing is written.
        const auto close_cd = [&] {
            if (cd_header >= 0) lines[cd_header] += QStringLiteral("(合計 %1)").arg(format_duration(cd_total));
        };
        for (const ContentsEntry& e : edition.entries) {
            // CD numbers start at 1, so the 0 set for each edition makes its first entry open a
            // header. Entries must be grouped by CD, or a returning number would get a second
            // header.
            if (e.cd != current_cd) {
                close_cd();
                current_cd = e.cd;
                cd_total = 0.0;
                const QString folder = edition.folder.isEmpty()
                                           ? QStringLiteral("CD%1").arg(e.cd)
                                           : QStringLiteral("%1/CD%2").arg(edition.folder).arg(e.cd);
                lines << QStringLiteral("%1 フォルダ").arg(folder);
                cd_header = lines.size() - 1;
            }
            cd_total += e.length;
            lines << QStringLiteral("  %1  長さ %2  録音の位置 %3")
                         .arg(e.file_name, format_duration(e.length), clock_text(e.recording_start));
        }
        close_cd();
    }
    if (book) {
        lines << QString()
              << QStringLiteral("■ DAISY版(%1 フォルダ、%2)").arg(book->folder, book_size_text(book->bytes));
        lines << (book->bytes > CD_R_DATA_BYTES
                      ? QStringLiteral("CD-R 1枚(700MB)には収まりません。フォルダごとDVD-RやSDカード、USBメモリーに"
                                       "入れてください(分けずに1冊のままお使いください)。")
                      : QStringLiteral(
                            "フォルダごとデータCDとして書き込むか、SDカードやUSBメモリーに入れてください。"));
        for (const auto& [text, start] : book->headings)
            lines << QStringLiteral("  %1  録音の位置 %2").arg(text, clock_text(start));
    }
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

}  // namespace hakowake
