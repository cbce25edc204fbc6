// hakowake-cli: the runs of the window, from a terminal, with the same report lines and results.
#include <QCoreApplication>
#include <QStringList>
#include <map>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_options.h"
#include "app/cli_prerun.h"
#include "core/failure_text.h"
#include "core/run_messages.h"
#include "core/startup.h"

namespace {

// Takes "--verbose" out of the options (before "--", and not as another option's value) and turns
// the whole error detail on for the terminal.
void take_verbose_option(QStringList& args) {
    static const QStringList with_value = {QStringLiteral("--template"), QStringLiteral("--model"),
                                           QStringLiteral("--transcript"), QStringLiteral("-o")};
    for (qsizetype i = 0; i < args.size() && args[i] != QStringLiteral("--");) {
        if (args[i] == QStringLiteral("--verbose") && (i == 0 || !with_value.contains(args[i - 1]))) {
            args.removeAt(i);
            hakowake::cli::set_verbose(true);
        } else {
            ++i;
        }
    }
}

int run_command(int argc, char** argv) {
    using namespace hakowake::cli;
    const std::map<QString, int (*)(const QStringList&)> commands = {
        {QStringLiteral("music"), run_music_command},
        {QStringLiteral("chapters"), run_chapters_command},
        {QStringLiteral("reading"), run_reading_command},
        {QStringLiteral("transcribe"), run_transcribe_command},
    };
    QStringList args = command_line_arguments(argc, argv);
    const QString usage = full_usage();
    // One command's own usage, or nothing for a name that is no command.
    const auto usage_of = [&commands](const QString& name) {
        return commands.contains(name) ? QStringLiteral("使い方:\n") + command_usage(command_spec(name)) : QString();
    };
    if (args.isEmpty()) {
        print_error_line(usage);
        return EXIT_OK;
    }
    const auto is_help = [](const QString& a) {
        return a == QStringLiteral("--help") || a == QStringLiteral("-h") || a == QStringLiteral("help");
    };
    // Help is asked for, not an error: standard output and status 0.
    if (is_help(args.front())) {
        const QString block = args.size() > 1 ? usage_of(args[1]) : QString();
        print_line(block.isEmpty() ? usage : block);
        return EXIT_OK;
    }
    if (args.front() == QStringLiteral("--verbose")) {
        set_verbose(true);
        args.removeFirst();
        if (args.isEmpty()) {
            print_error_line(usage);
            return EXIT_ERROR;
        }
    }
    if (!commands.contains(args.front())) {
        print_error_line(QStringLiteral("エラー: 不明なコマンドです: %1\n").arg(args.front()) + usage);
        return EXIT_ERROR;
    }
    const QString command = args.takeFirst();
    take_verbose_option(args);
    const qsizetype options_end =
        args.contains(QStringLiteral("--")) ? args.indexOf(QStringLiteral("--")) : args.size();
    for (qsizetype i = 0; i < options_end; ++i) {
        if (args[i] == QStringLiteral("--help") || args[i] == QStringLiteral("-h")) {
            print_line(usage_of(command));
            return EXIT_OK;
        }
    }
    return commands.at(command)(args);
}

}  // namespace

int main(int argc, char** argv) {
    hakowake::prepare_process();
    QCoreApplication app(argc, argv);
    using namespace hakowake::cli;
    install_interrupt_handler();
    start_sweep();
    // Whatever escapes a command (running out of memory included) still ends with the two error
    // lines and status 1, never with an abort.
    try {
        return run_command(argc, argv);
    } catch (...) {
        for (const QString& line : hakowake::error_lines(hakowake::current_exception_message())) print_error_line(line);
        return EXIT_ERROR;
    }
}
