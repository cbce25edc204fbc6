/*
 * Holds the sub-commands' option tables and the two readers of them, the argument parser and the
 * usage printer. The tables are built once, on first use, and handed out by reference, so a spec
 * found there can be kept without copying. A command looks up its spec, passes it to the parser
 * with its arguments, and gets back either the parsed flags, values and operands or a refusal text
 * to print. The parser checks form alone; what a value means and how many operands are allowed is
 * left to the command.
 */
#include "app/cli_options.h"

#include <algorithm>

namespace hakowake::cli {

namespace {

// Usage lines are wrapped before this width, continuing under the first option.
constexpr qsizetype kUsageWidth = 104;

OptionSpec flag(const char* name) { return {QString::fromUtf8(name), {}, {}}; }
OptionSpec valued(const char* name, const char* value_name, const char* label) {
    return {QString::fromUtf8(name), QString::fromUtf8(value_name), QString::fromUtf8(label)};
}

// An entry here makes an option parse and appear in the usage, but it has no effect until the
// command's function asks for it by the same string, as run_music_command does for --reorder.
// Options shared by commands are built once, so their names and labels stay alike.
std::vector<CommandSpec> make_specs() {
    const OptionSpec yes = flag("--yes");
    const OptionSpec templ = valued("--template", "TEXT", "章の合言葉");
    const OptionSpec model = valued("--model", "SIZE", "モデルのサイズ");
    const OptionSpec no_recovery = flag("--no-marker-recovery");
    return {
        {QStringLiteral("music"),
         {flag("--reorder"), yes},
         QStringLiteral("[--] FILE..."),
         {QStringLiteral("曲をまるごとCDフォルダ(最大79分・99曲)に詰めます。--reorder "
                         "は長い曲から詰めてCDの枚数を減らします。"),
          QStringLiteral("前回の結果フォルダをごみ箱へ移すかなどの確認には --yes "
                         "で「はい」と答えます(端末がなければ「いいえ」)。")}},
        {QStringLiteral("reading"),
         {flag("--combine"), flag("--cd-fill"), templ, flag("--announce"), flag("--skip-reencode"), flag("--daisy"),
          flag("--cue"), flag("--prioritize-speed"), no_recovery, model,
          valued("--transcript", "FILE.json", "文字起こしファイル"),
          valued("--chapters", "LIST.txt", "章の一覧ファイル"), yes},
         QStringLiteral("[--] FILE..."),
         {QStringLiteral(
              "録音を章ごとのファイルとCDフォルダにします。--combine は複数の録音をつないでから章を探します。"),
          QStringLiteral("--cd-fill はすきま埋め版も作り、--announce は各ファイルの頭で章番号を読み上げます。"),
          QStringLiteral(
              "--daisy は DAISY 2.02 の録音図書(DAISY版)も作り、--cue は CDフォルダごとに CUE シートを書きます。"),
          QStringLiteral("--transcript は保存された文字起こし(出力フォルダの「文字起こし.json」)を使い、"
                         "聞き取りを省きます。"),
          QStringLiteral("--chapters は(--transcript と一緒に)直した章の一覧(chapters --list の出力)で章を分けます。"),
          QStringLiteral("使った一覧は出力フォルダの「章の一覧.txt」に残り、次の実行の --chapters に使えます。"),
          QStringLiteral("終了コード: 0 完了、2 一部のファイルでエラー、1 エラー、130 中断。")}},
        {QStringLiteral("transcribe"),
         {model, templ, no_recovery, valued("-o", "TRANSCRIPT.json", "書き出す文字起こしファイル")},
         QStringLiteral("FILE"),
         {QStringLiteral("録音を聞き取り、単語ごとの時刻つきの文字起こしをJSONで書き出します(chapters と reading "
                         "--transcript で使えます)。")}},
        {QStringLiteral("chapters"),
         {templ, no_recovery, flag("--list")},
         QStringLiteral("TRANSCRIPT.json"),
         {QStringLiteral(
              "文字起こしのJSONから章の区切りを探し、結果をJSONで表示します(既定のテンプレートは「第N章」)。"),
          QStringLiteral("--list は章を1行に1章の書き直せる一覧で表示し、章が始まるかもしれない所(長い間のあと)も"
                         "「#」の行で添えます(reading --chapters で使えます)。")}},
    };
}

const OptionSpec* find_option(const CommandSpec& spec, const QString& name) {
    const auto it =
        std::find_if(spec.options.begin(), spec.options.end(), [&](const OptionSpec& o) { return o.name == name; });
    return it == spec.options.end() ? nullptr : &*it;
}

QString unknown_option(const CommandSpec& spec, const QString& argument) {
    // The two-argument arg() fills both places in one pass, so a "%2" typed by the user is shown
    // as it is.
    return QStringLiteral("不明なオプションです: %1\n使い方:\n%2").arg(argument, command_usage(spec));
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = make_specs();
    return specs;
}

const CommandSpec& command_spec(const QString& name) {
    const auto& specs = command_specs();
    // The search result is dereferenced directly, so `name` must be in the table; run_command
    // checks a typed name against its own map first.
    return *std::find_if(specs.begin(), specs.end(), [&](const CommandSpec& s) { return s.name == name; });
}

std::variant<ParsedArguments, QString> parse_arguments(const CommandSpec& spec, const QStringList& args) {
    ParsedArguments parsed;
    bool options_done = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (options_done || !a.startsWith(QLatin1Char('-')) || a == QStringLiteral("-")) {
            parsed.operands << a;
            continue;
        }
        if (a == QStringLiteral("--")) {
            options_done = true;
            continue;
        }
        // Only a "--" option is split, at its first "=": --template=a=b gives the value a=b, while
        // -o=x is looked up whole and refused as unknown.
        const qsizetype equals = a.startsWith(QStringLiteral("--")) ? a.indexOf(QLatin1Char('=')) : -1;
        const QString name = equals < 0 ? a : a.left(equals);
        const OptionSpec* option = find_option(spec, name);
        if (option == nullptr) return unknown_option(spec, a);
        if (option->value_name.isEmpty()) {
            if (equals >= 0) return QStringLiteral("%1 は値をとりません: %2").arg(name, a);
            parsed.flags.insert(name);
            continue;
        }
        QString value;
        if (equals >= 0) {
            value = a.mid(equals + 1);
        } else {
            // Steps the loop past the value, which is taken whatever it looks like: in "--template
            // --yes" the value is "--yes" and that flag stays unset.
            if (++i >= args.size())
                return QStringLiteral("%1 の後に%2を指定してください。").arg(name, option->value_label);
            value = args[i];
        }
        // Catches "--model=" as well as an empty next argument, so an empty result from value()
        // without a fallback means the option was not given.
        if (value.isEmpty()) return QStringLiteral("%1 に空の値は指定できません。").arg(name);
        parsed.values.insert(name, value);
    }
    return parsed;
}

QString command_usage(const CommandSpec& spec) {
    const QString start = QStringLiteral("  hakowake-cli %1 ").arg(spec.name);
    QStringList words;
    for (const OptionSpec& o : spec.options) {
        // An option that names the output is part of the command's form, not a choice.
        if (o.name == QStringLiteral("-o")) continue;
        words << (o.value_name.isEmpty() ? QStringLiteral("[%1]").arg(o.name)
                                         : QStringLiteral("[%1 %2]").arg(o.name, o.value_name));
    }
    words << spec.operands;
    // A second pass puts -o after the operands: "FILE -o TRANSCRIPT.json".
    for (const OptionSpec& o : spec.options)
        if (o.name == QStringLiteral("-o")) words << QStringLiteral("%1 %2").arg(o.name, o.value_name);
    QStringList lines;
    QString line = start;
    for (const QString& word : words) {
        // The first test keeps a line from being wrapped while it holds no word yet, so an
        // overlong word gets a line to itself. For reading, the start takes 23 characters and the
        // words up to [--skip-reencode] bring the line to 95; [--daisy] would make it 95 + 9 + 1 =
        // 105, over 104, so it opens the next line.
        if (line.size() > start.size() && line.size() + word.size() + 1 > kUsageWidth) {
            lines << line;
            line = QString(start.size(), QLatin1Char(' '));
        }
        if (line.size() > start.size()) line += QLatin1Char(' ');
        line += word;
    }
    lines << line;
    for (const QString& d : spec.description) lines << QStringLiteral("      ") + d;
    return lines.join(QLatin1Char('\n'));
}

QString full_usage() {
    QStringList parts{QStringLiteral("使い方:")};
    for (const CommandSpec& spec : command_specs()) parts << command_usage(spec);
    // --verbose is in no table, because run_command takes it out before the command parses its
    // arguments; hence this line of its own.
    parts << QStringLiteral(
        "どのコマンドにも --verbose をつけると、エラーの詳しい内容(ffmpeg などの出力)も表示します。");
    return parts.join(QLatin1Char('\n'));
}

}  // namespace hakowake::cli
