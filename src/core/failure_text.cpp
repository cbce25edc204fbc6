#include "core/failure_text.h"

#include <QDir>
#include <new>

#include "core/errors.h"

namespace hakowake {

namespace {

const QString CAUSE_NO_SPACE = QStringLiteral("保存先のディスクの空き容量が足りません");
const QString CAUSE_NAME_TOO_LONG = QStringLiteral("ファイル名が長すぎます");
const QString CAUSE_NO_ACCESS = QStringLiteral("アクセス権がありません");
const QString CAUSE_NOT_FOUND = QStringLiteral("ファイルかフォルダが見つかりません");

// The English texts of the C library and of ffmpeg for the same causes.
struct TextCause {
    const char* text;
    const QString* cause;
};
const TextCause TEXT_CAUSES[] = {
    {"No space left on device", &CAUSE_NO_SPACE},    {"Disk quota exceeded", &CAUSE_NO_SPACE},
    {"File name too long", &CAUSE_NAME_TOO_LONG},    {"Permission denied", &CAUSE_NO_ACCESS},
    {"Operation not permitted", &CAUSE_NO_ACCESS},   {"Read-only file system", &CAUSE_NO_ACCESS},
    {"No such file or directory", &CAUSE_NOT_FOUND},
};

}  // namespace

QString system_error_cause(const std::error_code& ec) {
    if (!ec) return {};
    if (ec == std::errc::no_space_on_device) return CAUSE_NO_SPACE;
    if (ec == std::errc::filename_too_long) return CAUSE_NAME_TOO_LONG;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system)
        return CAUSE_NO_ACCESS;
    if (ec == std::errc::no_such_file_or_directory) return CAUSE_NOT_FOUND;
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        switch (ec.value()) {
            case 39:   // ERROR_HANDLE_DISK_FULL
            case 112:  // ERROR_DISK_FULL
                return CAUSE_NO_SPACE;
            case 206:  // ERROR_FILENAME_EXCED_RANGE
                return CAUSE_NAME_TOO_LONG;
            case 5:   // ERROR_ACCESS_DENIED
            case 19:  // ERROR_WRITE_PROTECT
                return CAUSE_NO_ACCESS;
            case 2:  // ERROR_FILE_NOT_FOUND
            case 3:  // ERROR_PATH_NOT_FOUND
                return CAUSE_NOT_FOUND;
            default:
                break;
        }
    }
#endif
    return system_error_cause(system_error_text(ec));
}

QString system_error_cause(const QString& system_text) {
    for (const TextCause& c : TEXT_CAUSES)
        if (system_text.contains(QLatin1String(c.text), Qt::CaseInsensitive)) return *c.cause;
    return {};
}

QString system_error_text(const std::error_code& ec) {
    const std::string text = ec.message();
    // The C library speaks the local code page on Windows; elsewhere it is UTF-8 (or plain ASCII).
    return QString::fromLocal8Bit(text.c_str()).trimmed();
}

QString system_failure_message(const QString& action, const QString& target, const std::error_code& ec) {
    const QString text = system_error_text(ec);
    const QString cause = system_error_cause(ec);
    if (cause.isEmpty()) return QStringLiteral("%1: %2 (%3)").arg(action, target, text);
    return QStringLiteral("%1(%2): %3\n詳細: %4").arg(action, cause, target, text);
}

QString system_failure_message(const QString& action, const QString& target, const QString& system_text) {
    const QString cause = system_error_cause(system_text);
    if (cause.isEmpty()) return QStringLiteral("%1: %2 (%3)").arg(action, target, system_text);
    return QStringLiteral("%1(%2): %3\n詳細: %4").arg(action, cause, target, system_text);
}

QString exception_message(const std::exception& e) {
    if (const auto* ours = dynamic_cast<const HakowakeError*>(&e)) return ours->message();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return QStringLiteral("メモリが足りなくなったため、処理を続けられません(%1)。")
            .arg(QString::fromLocal8Bit(e.what()));
    return QString::fromLocal8Bit(e.what());
}

QString current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return exception_message(e);
    } catch (...) {
        return QStringLiteral("予期しないエラーが起きました。");
    }
}

namespace detail {

namespace {

// The inputs (after "-i") and the output (the last argument, when it is not an option's value).
struct FfmpegFiles {
    QStringList inputs;
    QString output;
};

FfmpegFiles files_of(const QStringList& args) {
    FfmpegFiles files;
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i] == QStringLiteral("-i")) files.inputs << args[i + 1];
    // Every command names its output last; "-" (no output) and a lone "-i" input are not outputs.
    const bool last_is_input = args.size() >= 2 && args[args.size() - 2] == QStringLiteral("-i");
    if (!args.isEmpty() && !last_is_input && args.back() != QStringLiteral("-")) files.output = args.back();
    return files;
}

// The line of `text` in which ffmpeg reports `needle`, searched from the end.
QString line_with(const QString& text, const QString& needle) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (lines[i].contains(needle, Qt::CaseInsensitive)) return lines[i];
    return {};
}

// The file among `candidates` that `line` names, or nothing.
QString named_in(const QString& line, const QStringList& candidates) {
    for (const QString& c : candidates)
        if (!c.isEmpty() && line.contains(c)) return c;
    return {};
}

}  // namespace

QString ffmpeg_failure_headline(const QStringList& args, const QString& error_text) {
    const FfmpegFiles files = files_of(args);
    QStringList all = files.inputs;
    if (!files.output.isEmpty()) all << files.output;
    const QString first_input = files.inputs.isEmpty() ? files.output : files.inputs.front();
    const auto headline = [](const QString& cause, const QString& file) {
        return QStringLiteral("%1: %2").arg(cause, QDir::toNativeSeparators(file));
    };

    // Causes of the system, in the words ffmpeg takes from the C library.
    for (const TextCause& c : TEXT_CAUSES) {
        const QString line = line_with(error_text, QLatin1String(c.text));
        if (line.isEmpty()) continue;
        QString file = named_in(line, all);
        if (file.isEmpty()) file = *c.cause == CAUSE_NO_SPACE && !files.output.isEmpty() ? files.output : first_input;
        return headline(*c.cause, file);
    }
    if (error_text.contains(QStringLiteral("does not contain any stream")) ||
        error_text.contains(QStringLiteral("matches no streams")))
        return headline(QStringLiteral("音声が入っていないため、処理できません"), first_input);
    // An input that cannot be opened as media: "{input}: Invalid data found ..." or, for a file
    // that the extension misled ffmpeg about, "{input}: Invalid argument" / "End of file".
    for (const QString& input : files.inputs) {
        if (error_text.contains(input + QStringLiteral(": ")))
            return headline(QStringLiteral("音声や動画のファイルとして読めません(空のファイル、壊れたファイル、"
                                           "別の種類のファイルなど)"),
                            input);
    }
    if (error_text.contains(QStringLiteral("Invalid data found when processing input")))
        return headline(QStringLiteral("音声や動画のファイルとして読めません(空のファイル、壊れたファイル、"
                                       "別の種類のファイルなど)"),
                        first_input);
    return headline(QStringLiteral("ffmpeg で処理できませんでした"), first_input);
}

}  // namespace detail

QString model_load_failure_message(const QString& headline, const QString& path, const QString& technical) {
    QString message = headline + QStringLiteral(": ") + QDir::toNativeSeparators(path);
    if (!technical.isEmpty()) message += QStringLiteral("\n詳細: ") + technical;
    return message;
}

}  // namespace hakowake
