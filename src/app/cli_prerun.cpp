#include "app/cli_prerun.h"

#include "core/errors.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace hakowake::cli {

namespace {

void write(std::FILE* out, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
    std::fflush(out);
}

bool stdin_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) != 0;
#endif
}

// One line from the terminal, without its line end; nothing at the end of input.
std::optional<QString> read_line(std::FILE* in) {
    QByteArray line;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n') return QString::fromUtf8(line);
        line.append(static_cast<char>(c));
    }
    if (line.isEmpty()) return std::nullopt;
    return QString::fromUtf8(line);
}

}  // namespace

bool ask_yes_no(const QString& title, const QString& text, bool assume_yes, const Terminal& terminal) {
    write(terminal.out, QStringLiteral("\n【%1】\n%2\n").arg(title, text));
    if (assume_yes) {
        write(terminal.out, QStringLiteral("はい (--yes)\n"));
        return true;
    }
    const bool interactive = terminal.interactive.value_or(terminal.in == stdin && stdin_is_terminal());
    if (!interactive) {
        write(terminal.out, QStringLiteral("いいえ (端末から答えられないため。はいと答えるには --yes を付けてください)\n"));
        return false;
    }
    write(terminal.out, QStringLiteral("よろしいですか？ [はい=y / いいえ=N]: "));
    const auto answer = read_line(terminal.in);
    if (!answer) {
        write(terminal.out, QStringLiteral("\n"));
        return false;
    }
    const QString a = answer->trimmed().toLower();
    return a == QStringLiteral("y") || a == QStringLiteral("yes") || a == QStringLiteral("はい");
}

bool prepare_run(const QStringList& files, const std::vector<OutputTarget>& targets, const PrerunChoices& choices,
                 const Terminal& terminal, const FreeBytesFunction& free_bytes) {
    const std::vector<Shortfall> shortfalls = check_free_space(files, choices.music_mode, choices.combine,
                                                               choices.skip_reencode, choices.cd_fill, free_bytes,
                                                               choices.cancel_event);
    if (!shortfalls.empty() &&
        !ask_yes_no(SHORTFALL_TITLE, shortfall_question(shortfalls), choices.assume_yes, terminal)) {
        write(terminal.out, QStringLiteral("処理を始めませんでした。\n"));
        return false;
    }
    try {
        const auto confirm = [&](const QStringList& folders) {
            return ask_yes_no(TRASH_QUESTION_TITLE, trash_question(folders), choices.assume_yes, terminal);
        };
        if (prepare_output_dirs(targets, confirm)) return true;
        write(terminal.out, QStringLiteral("処理を始めませんでした。\n"));
    } catch (const PreviousOutputError& e) {
        write(terminal.out, QStringLiteral("\n【%1】\n%2\n").arg(REFUSAL_TITLE, e.message()));
    } catch (const OsError& e) {
        write(terminal.out, QStringLiteral("エラー: %1\n").arg(e.message()));
    }
    return false;
}

void start_sweep() { start_background_sweep(); }

}  // namespace hakowake::cli
