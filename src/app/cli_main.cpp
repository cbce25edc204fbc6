// hakowake-cli: the runs of the window, from a terminal, with the same report lines and results.
#include <QCoreApplication>
#include <QStringList>
#include <map>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_prerun.h"
#include "core/failure_text.h"
#include "core/run_messages.h"
#include "core/startup.h"

namespace {

const char* const kUsage =
    "使い方:\n"
    "  hakowake-cli music [--reorder] [--yes] [--] FILE...\n"
    "      曲をまるごとCDフォルダ(最大79分・99曲)に詰めます。--reorder は長い曲から詰めてCDの枚数を減らします。\n"
    "      前回の結果フォルダをごみ箱へ移すかなどの確認には --yes で「はい」と答えます(端末がなければ「いいえ」)。\n"
    "  hakowake-cli reading [--combine] [--cd-fill] [--template TEXT] [--announce] [--skip-reencode]\n"
    "                       [--prioritize-speed] [--no-marker-recovery] [--model SIZE] [--transcript FILE.json]\n"
    "                       [--yes] [--] FILE...\n"
    "      録音を章ごとのファイルとCDフォルダにします。--combine は複数の録音をつないでから章を探します。\n"
    "      --cd-fill はすきま埋め版も作り、--announce は各ファイルの頭で章番号を読み上げます。\n"
    "      --transcript は保存された文字起こし(出力フォルダの「文字起こし.json」)を使い、聞き取りを省きます。\n"
    "      終了コード: 0 完了、2 一部のファイルでエラー、1 エラー、130 中断。\n"
    "  hakowake-cli transcribe [--model SIZE] [--template TEXT] [--no-marker-recovery] FILE -o TRANSCRIPT.json\n"
    "      録音を聞き取り、単語ごとの時刻つきの文字起こしをJSONで書き出します(chapters と reading --transcript "
    "で使えます)。\n"
    "  hakowake-cli chapters [--template TEXT] TRANSCRIPT.json\n"
    "      文字起こしのJSONから章の区切りを探し、結果をJSONで表示します(既定のテンプレートは「第N章」)。\n"
    "どのコマンドにも --verbose をつけると、エラーの詳しい内容(ffmpeg などの出力)も表示します。\n";

// The lines of `usage` that describe `command`: its "hakowake-cli COMMAND" line and the indented
// lines after it; empty for a command it does not name.
QString command_usage(const QString& usage, const QString& command) {
    QStringList block;
    for (const QString& line : usage.split(QLatin1Char('\n'))) {
        const bool opens = line.startsWith(QStringLiteral("  hakowake-cli "));
        if (!block.isEmpty() && !line.startsWith(QLatin1Char(' '))) break;
        if (opens) {
            if (!block.isEmpty()) break;
            if (line.startsWith(QStringLiteral("  hakowake-cli %1 ").arg(command))) block << QStringLiteral("使い方:");
        }
        if (!block.isEmpty()) block << line;
    }
    return block.join(QLatin1Char('\n'));
}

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
    const QString usage = QString::fromUtf8(kUsage).trimmed();
    if (args.isEmpty()) {
        print_error_line(usage);
        return EXIT_OK;
    }
    const auto is_help = [](const QString& a) {
        return a == QStringLiteral("--help") || a == QStringLiteral("-h") || a == QStringLiteral("help");
    };
    // Help is asked for, not an error: standard output and status 0.
    if (is_help(args.front())) {
        const QString block = args.size() > 1 ? command_usage(usage, args[1]) : QString();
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
            print_line(command_usage(usage, command));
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
