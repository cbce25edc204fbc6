// hakowake-cli: the runs of the window, from a terminal, with the same report lines and results.
#include <QCoreApplication>
#include <QStringList>
#include <map>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_prerun.h"
#include "core/failure_text.h"
#include "core/run_messages.h"

namespace {

const char* const kUsage =
    "使い方:\n"
    "  hakowake-cli music [--reorder] [--yes] [--] FILE...\n"
    "      曲をまるごとCDフォルダ(最大79分・99曲)に詰めます。--reorder は長い曲から詰めてCDの枚数を減らします。\n"
    "      前回の結果フォルダをごみ箱へ移すかなどの確認には --yes で「はい」と答えます(端末がなければ「いいえ」)。\n"
    "  hakowake-cli reading [--combine] [--cd-fill] [--template TEXT] [--announce] [--skip-reencode]\n"
    "                       [--prioritize-speed] [--model SIZE] [--transcript FILE.json] [--yes] [--] FILE...\n"
    "      録音を章ごとのファイルとCDフォルダにします。--combine は複数の録音をつないでから章を探します。\n"
    "      --cd-fill はすきま埋め版も作り、--announce は各ファイルの頭で章番号を読み上げます。\n"
    "      --transcript は保存された文字起こし(出力フォルダの「文字起こし.json」)を使い、聞き取りを省きます。\n"
    "      終了コード: 0 完了、2 一部のファイルでエラー、1 エラー、130 中断。\n"
    "  hakowake-cli transcribe [--model SIZE] FILE -o TRANSCRIPT.json\n"
    "      録音を聞き取り、単語ごとの時刻つきの文字起こしをJSONで書き出します(chapters と reading --transcript "
    "で使えます)。\n"
    "  hakowake-cli chapters [--template TEXT] TRANSCRIPT.json\n"
    "      文字起こしのJSONから章の区切りを探し、結果をJSONで表示します(既定のテンプレートは「第N章」)。\n";

}  // namespace

namespace {

int run_command(int argc, char** argv) {
    using namespace hakowake::cli;
    const std::map<QString, int (*)(const QStringList&)> commands = {
        {QStringLiteral("music"), run_music_command},
        {QStringLiteral("chapters"), run_chapters_command},
        {QStringLiteral("reading"), run_reading_command},
        {QStringLiteral("transcribe"), run_transcribe_command},
    };
    QStringList args = command_line_arguments(argc, argv);
    if (args.isEmpty() || !commands.contains(args.front())) {
        print_error_line(QString::fromUtf8(kUsage).trimmed());
        return args.isEmpty() ? EXIT_OK : EXIT_ERROR;
    }
    const QString command = args.takeFirst();
    return commands.at(command)(args);
}

}  // namespace

int main(int argc, char** argv) {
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
