/*
 * Puts the questions and notices of the checks before a run on a terminal and reads the answers.
 * The checks themselves are in the core prepare_run, which gets a Prompter whose two callbacks
 * write to the chosen output stream and, for a question, read one line from the input stream.
 * Unless --yes was given, whatever is not a clear yes counts as no, including the end of input.
 */
#include "app/cli_prerun.h"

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
    // The question ends without a newline, so it must be flushed to be visible before the read
    // blocks.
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
    // Collects bytes and decodes them together, since a character such as "は" is three bytes in
    // UTF-8.
    QByteArray line;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n') return QString::fromUtf8(line);
        line.append(static_cast<char>(c));
    }
    // An empty line returned above is an answer; only input that ends before any byte gives
    // nothing.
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
    // An explicit setting wins; otherwise an input stream other than stdin counts as not
    // interactive.
    const bool interactive = terminal.interactive.value_or(terminal.in == stdin && stdin_is_terminal());
    if (!interactive) {
        write(terminal.out,
              QStringLiteral("いいえ (端末から答えられないため。はいと答えるには --yes を付けてください)\n"));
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

Prompter terminal_prompter(bool assume_yes, const Terminal& terminal) {
    // The callbacks hold `terminal` by value, as they outlive this call and possibly the default
    // argument it refers to.
    return {[assume_yes, terminal](const QString& title, const QString& text) {
                return ask_yes_no(title, text, assume_yes, terminal);
            },
            [terminal](const QString& title, const QString& text) {
                write(terminal.out, QStringLiteral("\n【%1】\n%2\n").arg(title, text));
            }};
}

bool prepare_run(const QStringList& files, const std::vector<OutputTarget>& targets, const TerminalChoices& choices,
                 const Terminal& terminal, const FreeBytesFunction& free_bytes) {
    Prompter prompter = terminal_prompter(choices.assume_yes, terminal);
    bool told = false;
    // Copied first, because the wrapper below replaces prompter.tell and would otherwise call
    // itself.
    const auto tell = prompter.tell;
    prompter.tell = [&](const QString& title, const QString& text) {
        told = true;
        tell(title, text);
    };
    if (hakowake::prepare_run(files, targets, choices, prompter, free_bytes)) return true;
    // A refusal explains itself; a "no" gets a word that nothing was started.
    if (!told) write(terminal.out, QStringLiteral("処理を始めませんでした。\n"));
    return false;
}

void start_sweep() { start_background_sweep(); }

}  // namespace hakowake::cli
