/*
 * Builds the closing texts of a run as plain strings for the caller to print. For a failure,
 * current_error_kind sorts the exception being handled, and error_lines turns its message and kind
 * into a headline, at most one shortened detail and an advice line. error_detail_lines returns the
 * fuller text when that short form left something out; both take their details from
 * all_detail_lines, so they agree on what counts as a line.
 */
#include "core/run_messages.h"

#include "core/build_config.h"
#include "core/errors.h"

namespace hakowake {

namespace {
// The short detail line's length; the whole text stays in the detail lines.
constexpr qsizetype MAX_DETAIL_CHARACTERS = 120;

// The message's lines after its first, without blank ones.
QStringList all_detail_lines(const QString& message) {
    QStringList lines;
    const QStringList all = message.split(QLatin1Char('\n'));
    // Index 0 is the headline that error_lines prints itself, so a message without a line break
    // gives an empty list.
    for (qsizetype i = 1; i < all.size(); ++i) {
        const QString line = all[i].trimmed();
        if (!line.isEmpty()) lines << line;
    }
    return lines;
}
}  // namespace

QString support_contact_address() { return QStringLiteral(HAKOWAKE_SUPPORT_CONTACT); }

QString audio_cd_note() {
#ifdef _WIN32
    return QStringLiteral(
        "書き込むときは「オーディオCD」の形式を選んでください(Windowsなら「Windows Media Player "
        "Legacy」の「書き込み」タブで選べます)。エクスプローラーの「ディスクに書き込む」はデータCDになり、"
        "CDプレイヤーでは再生できません。");
#else
    // The Linux desktops burn with a disc-burning program; a file manager's "write to disc" makes a data CD.
    return QStringLiteral(
        "書き込むときは「オーディオCD」の形式を選んでください(Linuxなら Brasero や K3b などの"
        "ディスク書き込みソフトで「オーディオCD」のプロジェクトを作り、ファイルを入れて書き込みます)。"
        "ファイルマネージャーからそのまま書き込むとデータCDになり、CDプレイヤーでは再生できません。");
#endif
}

QString cd_burn_guidance(const QString& cd_fill_output_dir, const QString& prefix) {
    const QString folders =
        cd_fill_output_dir.isEmpty()
            ? QStringLiteral(
                  "→ CDに焼くときは、出力フォルダの中にある「CD1」「CD2」…フォルダの中身を、"
                  "フォルダごとに1枚のCD-Rへ書き込んでください。")
            : QStringLiteral(
                  "→ CDに焼くときは、通常版・「すきま埋め版」いずれかの中にある「CD1」「CD2」…フォルダの中身を、"
                  "フォルダごとに1枚のCD-Rへ書き込んでください。枚数を減らしたいなら「すきま埋め版」、"
                  "章を割りたくないなら通常版を選び、両方焼く必要はありません。");
    const QString audio_cd = audio_cd_note();
    return prefix + folders + audio_cd;
}

// Rethrows the exception in flight so that the catch clauses can sort it by type. With no
// exception being handled, the bare throw would end the process through std::terminate.
ErrorKind current_error_kind() {
    try {
        throw;
    } catch (const OsError&) {
        return ErrorKind::system;
    } catch (const OperationFailure&) {
        return ErrorKind::operation;
    } catch (...) {
        return ErrorKind::unknown;
    }
}

QStringList error_lines(const QString& message, const QString& prefix, ErrorKind kind, const QString& contact) {
    QString advice;
    switch (kind) {
        case ErrorKind::system:
            advice = QStringLiteral(
                "→ 保存先のドライブの空き容量と、そのフォルダに書き込めるかを確かめてから、もう一度実行してください。");
            break;
        case ErrorKind::operation:
            advice = QStringLiteral("→ 上の内容を確かめてから、もう一度実行するか、別のファイルでお試しください。");
            break;
        case ErrorKind::unknown:
            advice = QStringLiteral("→ もう一度実行してください。");
            break;
    }
    // The contact sentence joins the advice line instead of adding one, so the number of lines
    // does not depend on the contact.
    if (!contact.isEmpty())
        advice += QStringLiteral("改善しない場合は、このエラー内容を控えて %1 までお問い合わせください。").arg(contact);
    QStringList lines{prefix + QStringLiteral("エラー: ") + message.section(QLatin1Char('\n'), 0, 0)};
    const QStringList detail = all_detail_lines(message);
    if (!detail.isEmpty()) {
        // The last line of a program's output or of a nested reason is the one that names the fault.
        QString shown = detail.last();
        // The label is 4 characters long with its space. It is taken off here because the next
        // step puts it on again, and it would otherwise appear twice.
        if (shown.startsWith(QStringLiteral("詳細: "))) shown.remove(0, 4);
        // One place is kept for the ellipsis: 200 characters become 119 plus the ellipsis, 120 in
        // all, while exactly 120 stay untouched.
        if (shown.size() > MAX_DETAIL_CHARACTERS) shown = shown.left(MAX_DETAIL_CHARACTERS - 1) + QChar(0x2026);
        lines << prefix + QStringLiteral("詳細: ") + shown;
    }
    lines << prefix + advice;
    return lines;
}

QStringList error_detail_lines(const QString& message) {
    QStringList lines = all_detail_lines(message);
    // Two short lines are both returned, since error_lines showed only the last; a single line of
    // 121 characters is returned because it was cut there.
    const bool shown_whole = lines.size() == 1 && lines.front().size() <= MAX_DETAIL_CHARACTERS;
    return shown_whole ? QStringList{} : lines;
}

}  // namespace hakowake
