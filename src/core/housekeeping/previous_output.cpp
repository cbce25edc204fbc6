/*
 * Finds out whether the folders a run will write still hold earlier results, moves those to the
 * recycle bin once the user agrees, and then creates and marks the new ones. prepare_output_dirs
 * is the first step: it gathers a refusal or a go-ahead for every existing folder before it moves
 * one. create_output_dir comes next and leaves behind the marker file that a later run's
 * refusal_reason looks for. Paths are compared through detail::norm or detail::path_forms, while
 * messages and file operations keep the caller's spelling. Both steps use the lock from
 * try_lock_folder to keep away from a folder another run is writing.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/housekeeping/previous_output_internal.h"
#include "core/platform/drive.h"
#include "core/platform/files.h"
#include "core/platform/recycle_bin.h"
#include "core/platform/tree.h"

namespace hakowake {

// The name is the proof of ownership: folders marked under a different name would be refused with
// REASON_NO_MARKER. The leading dot hides the file on Linux; on Windows create_output_dir sets the
// hidden attribute.
const QString MARKER_NAME = QStringLiteral(".Hakowakeの出力フォルダ");
const QString detail::MARKER_TEXT = QStringLiteral(
    "このフォルダはHakowakeが作った出力フォルダです。\r\n"
    "同じファイルをもう一度処理すると、確認のうえでこのフォルダごとごみ箱へ移してから作り直します。\r\n"
    "このファイルを消すと、自動では片づけなくなります。\r\n");

QStringList detail::contents_other_than_marker(const QString& output_dir) {
    // Hidden and System are needed so that dot files and, on Linux, dangling links count as
    // content too; without them such a folder would pass for empty.
    QStringList names =
        QDir(output_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(MARKER_NAME);
    return names;
}

void remove_if_only_marker(const QString& output_dir) {
    if (!is_marked(output_dir) || !detail::contents_other_than_marker(output_dir).isEmpty()) return;
    // rmdir removes only an empty folder, so the marker has to go first, and an entry that appears
    // in the meantime keeps the folder in place.
    if (QFile::remove(QDir(output_dir).filePath(MARKER_NAME))) QDir().rmdir(output_dir);
}

bool is_marked(const QString& output_dir) {
    const QFileInfo marker(QDir(output_dir).filePath(MARKER_NAME));
    // isFile follows links, so a link named like the marker that leads to a regular file would
    // pass without the isSymLink test.
    return marker.exists() && marker.isFile() && !marker.isSymLink();
}

QString folder_in_use_message(const QString& output_dir) {
    return QStringLiteral(
               "出力先フォルダ「%1」は別の処理で使用中です。その処理が終わってから、もう一度実行してください。")
        .arg(QDir::toNativeSeparators(output_dir));
}

// Tries once and hands the result back either way; the caller must ask busy() and keep the object
// for as long as it needs the lock.
platform::FolderLock try_lock_folder(const QString& folder) {
    return platform::FolderLock::try_lock(
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(folder)).toUtf8().toStdString());
}

platform::FolderLock create_output_dir(const QString& output_dir) {
    if (!QDir().mkpath(output_dir))
        throw OsError(QStringLiteral("出力フォルダを作れません: %1").arg(QDir::toNativeSeparators(output_dir)));
    // The lock comes before the look at the contents, so the decision about the marker is not made
    // while another run holds the folder. Every throw below releases it again.
    platform::FolderLock lock = try_lock_folder(output_dir);
    if (lock.busy()) throw OperationFailure(folder_in_use_message(output_dir));
    // An existing marker is kept as it is, and a folder with unmarked content stays unmarked, so a
    // later run refuses to clear it.
    if (is_marked(output_dir) || !detail::contents_other_than_marker(output_dir).isEmpty()) return lock;
    const QString marker_path = QDir(output_dir).filePath(MARKER_NAME);
    QFile marker(marker_path);
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate) || marker.write(detail::MARKER_TEXT.toUtf8()) < 0) {
        throw OsError(QStringLiteral("出力フォルダの目印ファイルを書けません: %1 (%2)")
                          .arg(QDir::toNativeSeparators(marker_path), marker.errorString()));
    }
    marker.close();
    platform::set_hidden(QDir::toNativeSeparators(marker_path).toStdString());
    return lock;
}

// ---- Clearing earlier results ---------------------------------------------------------------

namespace {

#ifdef Q_OS_WIN
constexpr QChar SEPARATOR = u'\\';
#else
constexpr QChar SEPARATOR = u'/';
#endif

// Absolute, with "." and ".." resolved by text and no trailing separator; links are not resolved.
QString absolute_path(const QString& path) {
    // Separators are converted first because cleanPath works on "/". With the current folder
    // /home/a, "out/../b/" becomes /home/a/b.
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

// The comparison form of an already absolute and clean path.
QString comparison_form(const QString& absolute) {
#ifdef Q_OS_WIN
    // "C:/Music/Out" and "c:\music\out" both become "c:\music\out".
    return QDir::toNativeSeparators(absolute).toCaseFolded();
#else
    return absolute;
#endif
}

std::string native_utf8(const QString& path) { return QDir::toNativeSeparators(path).toUtf8().toStdString(); }

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

// What stands at the path, links not followed. Raises OsError when it cannot be examined, which
// keeps the run from starting.
platform::NodeInfo examine(const QString& path) {
    // No value means the examination failed; a path where nothing stands still gives a value, with
    // exists false, which prepare_output_dirs relies on.
    const auto info = platform::node_info(native_utf8(absolute_path(path)));
    if (!info)
        throw OsError(
            QStringLiteral("前回の結果フォルダを調べられないため、処理を始めませんでした: %1").arg(shown(path)));
    return *info;
}

// Entry names other than the marker; unlike detail::contents_other_than_marker a folder that cannot be
// listed is an error here, never an empty folder.
bool holds_only_marker(const QString& folder) {
    const auto names = platform::list_directory(native_utf8(absolute_path(folder)));
    if (!names)
        throw OsError(QStringLiteral("前回の結果フォルダの中身を確かめられないため、処理を始めませんでした: %1")
                          .arg(shown(folder)));
    const std::string marker = MARKER_NAME.toUtf8().toStdString();
    for (const std::string& name : *names)
        if (name != marker) return false;
    // An empty folder gets here as well and counts as holding only the marker.
    return true;
}

QString folder_of(const QString& file) { return QFileInfo(absolute_path(file)).path(); }

// The reasons are set in parentheses inside a longer message, hence no closing full stop.
const QString REASON_NOT_A_FOLDER = QStringLiteral("フォルダではないか、別の場所へのリンクです");
const QString REASON_NO_MARKER = QStringLiteral("このアプリが作ったフォルダか確認できません");
const QString REASON_NO_INPUTS = QStringLiteral("元のファイルが分かりません");
const QString REASON_NOT_BESIDE_INPUT = QStringLiteral("元のファイルと同じ場所のサブフォルダではありません");
const QString REASON_HOLDS_INPUT = QStringLiteral("処理するファイルがこのフォルダの中にあります");
const QString REASON_IN_USE =
    QStringLiteral("別の処理がこのフォルダに書き込んでいます。その処理が終わってから、もう一度実行してください");
const QString REASON_NO_RECYCLE_BIN =
    QStringLiteral("ごみ箱の無い場所(USBメモリ・ネットワーク上のフォルダ等)のため、ごみ箱へ移せません");

}  // namespace

QString detail::norm(const QString& path) { return comparison_form(absolute_path(path)); }

QSet<QString> detail::path_forms(const QString& path) {
    QSet<QString> forms{detail::norm(path)};
    // canonicalFilePath is empty for a path that does not exist, which then has only its textual
    // form. When both forms are equal the set keeps one.
    const QString resolved = QFileInfo(absolute_path(path)).canonicalFilePath();
    if (!resolved.isEmpty()) forms.insert(comparison_form(QDir::cleanPath(resolved)));
    return forms;
}

bool detail::is_inside(const QString& child, const QString& folder) {
    const QSet<QString> child_forms = detail::path_forms(child);
    for (QString f : detail::path_forms(folder)) {
        while (f.endsWith(SEPARATOR)) f.chop(1);
        // The separator keeps sibling names apart: "/a/out/" is no prefix of "/a/out2/x.wav",
        // though "/a/out" would be. Trailing separators are cut beforehand so that the root gives
        // "/" and not "//".
        const QString prefix = f + SEPARATOR;
        for (const QString& c : child_forms)
            if (c.startsWith(prefix)) return true;
    }
    return false;
}

bool detail::is_link_or_junction(const QString& path) { return examine(path).is_link; }

platform::DriveType detail::drive_type(const QString& path) {
    return platform::drive_type(native_utf8(absolute_path(path)));
}

std::optional<QString> detail::refusal_reason(const OutputTarget& target, const QStringList& all_inputs) {
    const QString& folder = target.output_dir;
    // The tests run in order and the first that fails gives the reason. Links are ruled out first,
    // so the lock and marker tests below look at the folder itself and not at a link's target.
    const platform::NodeInfo node = examine(folder);
    if (node.is_link || !node.is_dir) return REASON_NOT_A_FOLDER;
    // This lock is a temporary, released when the condition has been evaluated;
    // prepare_output_dirs takes its own for the move.
    if (try_lock_folder(folder).busy()) return REASON_IN_USE;
    if (!is_marked(folder)) return REASON_NO_MARKER;
    if (target.inputs.isEmpty()) return REASON_NO_INPUTS;

    const QString input_dir = detail::norm(folder_of(target.inputs.front()));
    const QString folder_norm = detail::norm(folder);
    // For the input /m/a.wav, /m/a passes, while /m/x/a and /m are refused. The first comparison
    // matters at the root, which is its own parent and would pass the second. Only the first input
    // of the target sets the expected place.
    if (folder_norm == input_dir || detail::norm(QFileInfo(absolute_path(folder)).path()) != input_dir)
        return REASON_NOT_BESIDE_INPUT;

    // Inputs of the other targets count too: moving this folder would take them away before the
    // run reads them.
    for (const QString& input : all_inputs)
        if (detail::is_inside(input, folder)) return REASON_HOLDS_INPUT;

    // Both forms must be on a fixed drive, since a link higher up in the path can lead to another
    // drive than the name suggests.
    const QString resolved = QFileInfo(absolute_path(folder)).canonicalFilePath();
    if ((!resolved.isEmpty() && detail::drive_type(resolved) != platform::DriveType::fixed) ||
        detail::drive_type(folder) != platform::DriveType::fixed)
        return REASON_NO_RECYCLE_BIN;
    return std::nullopt;
}

const QString TRASH_QUESTION_TITLE = QStringLiteral("前回の結果があります");
const QString REFUSAL_TITLE = QStringLiteral("前回の結果を片づけられません");

QString trash_question(const QStringList& folders) {
    QStringList lines{QStringLiteral("前回の結果が残っています。"), QString()};
    for (const QString& folder : folders) lines << shown(folder);
    lines << QString()
          << QStringLiteral(
                 "「はい」を選ぶと、このフォルダを丸ごとごみ箱へ移してから作り直します(ごみ箱から元に戻せます)。")
          << QStringLiteral("「いいえ」を選ぶと、処理しません。");
    return lines.join(QLatin1Char('\n'));
}

QString detail::refusal_message(const std::vector<std::pair<QString, QString>>& refused) {
    QStringList lines{
        QStringLiteral(
            "前回の結果と同じ名前のフォルダがありますが、自動では片づけられないため、処理を始めませんでした。"),
        QString()};
    for (const auto& [folder, reason] : refused) {
        lines << shown(folder);
        lines << QStringLiteral("  (") + reason + QStringLiteral(")");
    }
    lines << QString()
          << QStringLiteral(
                 "中身を確かめ、不要ならご自身でごみ箱へ移すか別の場所へ移してから、もう一度実行してください。");
    return lines.join(QLatin1Char('\n'));
}

QString detail::trash_failure_message(const QString& out, const QString& detail, const QStringList& done) {
    QStringList lines{
        QStringLiteral("前回の結果フォルダをごみ箱へ移せなかったため、処理を始めませんでした。"),
        QString(),
        shown(out),
        QStringLiteral("  (") + detail + QStringLiteral(")"),
        QString(),
        QStringLiteral(
            "フォルダは消していません。ご自身でごみ箱へ移すか別の場所へ移してから、もう一度実行してください。")};
    // Earlier moves are not undone when a later one fails, so the user is told which folders are
    // already in the bin.
    if (!done.isEmpty()) {
        lines << QString() << QStringLiteral("次のフォルダは既にごみ箱へ移しました(ごみ箱から元に戻せます):");
        for (const QString& folder : done) lines << shown(folder);
    }
    return lines.join(QLatin1Char('\n'));
}

void detail::send_to_recycle_bin_with(const QString& path,
                                      const std::optional<platform::ShellFileOperation>& operation) {
    // Links are not resolved: the folder the user was asked about is the one that goes.
    if (const auto failure = platform::detail::recycle_bin_failure(operation, native_utf8(absolute_path(path))))
        throw RecycleBinUnavailable(QString::fromStdString(*failure));
}

void send_to_recycle_bin(const QString& path) {
    detail::send_to_recycle_bin_with(path, platform::detail::load_shell_file_operation());
}

bool prepare_output_dirs(const std::vector<OutputTarget>& targets, const ConfirmTrashFunction& confirm,
                         const TrashFunction& trash) {
    // Targets that name the same folder are one folder, made from all their inputs.
    std::vector<OutputTarget> merged;
    // Runs parallel to merged: the form at an index belongs to the target at the same index.
    // "/m/out" and "/m/out/" share one form, so their inputs are joined under the spelling that
    // came first.
    QStringList merged_forms;
    for (const OutputTarget& target : targets) {
        const QString form = detail::norm(target.output_dir);
        const qsizetype at = merged_forms.indexOf(form);
        if (at < 0) {
            merged.push_back(target);
            merged_forms << form;
        } else {
            merged[static_cast<std::size_t>(at)].inputs += target.inputs;
        }
    }
    QStringList all_inputs;
    for (const OutputTarget& target : merged) all_inputs += target.inputs;

    std::vector<std::pair<QString, QString>> refused;
    QStringList to_move;
    for (const OutputTarget& target : merged) {
        const platform::NodeInfo node = examine(target.output_dir);
        if (!node.exists) continue;
        // Nothing worth keeping is in such a folder, so it needs no question and create_output_dir
        // uses it again. The link test stands before the listing so that a link is not listed
        // through; it goes on to refusal_reason instead.
        if (node.is_dir && !node.is_link && holds_only_marker(target.output_dir)) continue;
        if (const auto reason = detail::refusal_reason(target, all_inputs))
            refused.emplace_back(target.output_dir, *reason);
        else
            to_move << target.output_dir;
    }
    // One refused folder stops the whole run, and since this comes before the question and the
    // moves, every folder is still in its place.
    if (!refused.empty()) throw PreviousOutputError(detail::refusal_message(refused));
    if (to_move.isEmpty()) return true;
    if (!confirm(to_move)) return false;

    // Folders are moved one at a time, and the first failure ends the loop; done carries the
    // finished ones into the message.
    QStringList done;
    for (const QString& folder : to_move) {
        // Held while the folder moves, so that no run can start writing it half-way.
        const platform::FolderLock lock = try_lock_folder(folder);
        if (lock.busy()) throw PreviousOutputError(detail::trash_failure_message(folder, REASON_IN_USE, done));
        try {
            trash(folder);
        } catch (const RecycleBinUnavailable& e) {
            throw PreviousOutputError(detail::trash_failure_message(folder, e.message(), done));
        } catch (const OsError& e) {
            throw PreviousOutputError(detail::trash_failure_message(folder, e.message(), done));
        }
        // A transfer that said yes but left anything behind (also a dangling link) did not happen.
        const auto after = platform::node_info(native_utf8(absolute_path(folder)));
        // A folder that can no longer be examined counts as not moved, just like one that is still
        // there.
        if (!after || after->exists)
            throw PreviousOutputError(
                detail::trash_failure_message(folder, QStringLiteral("フォルダが残っています"), done));
        done << folder;
    }
    return true;
}

}  // namespace hakowake
