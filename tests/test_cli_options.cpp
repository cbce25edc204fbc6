// The option tables of hakowake-cli: one set of rules for every command, and usage texts made from
// the same tables that parse.
#include <gtest/gtest.h>

#include "app/cli_options.h"

namespace hakowake::cli {
namespace {

// The parse of `args` for `command` as one line: "flags|name=value,…|operands", or "! refusal".
QString parsed(const char* command, const QStringList& args) {
    const auto result = parse_arguments(command_spec(QString::fromUtf8(command)), args);
    if (const QString* refusal = std::get_if<QString>(&result))
        return QStringLiteral("! ") + refusal->section('\n', 0, 0);
    const ParsedArguments& a = std::get<ParsedArguments>(result);
    QStringList flags(a.flags.begin(), a.flags.end());
    flags.sort();
    QStringList values;
    for (auto it = a.values.begin(); it != a.values.end(); ++it) values << it.key() + "=" + it.value();
    values.sort();
    return flags.join(',') + "|" + values.join(',') + "|" + a.operands.join(',');
}

TEST(CliOptions, EveryCommandParsesByTheSameRules) {
    const struct {
        const char* command;
        QStringList args;
        const char* expected;
    } cases[] = {
        {"reading", {"--combine", "a.wav", "--template", "第N話", "b.wav"}, "--combine|--template=第N話|a.wav,b.wav"},
        {"reading", {"--model=base", "--", "--yes", "-h"}, "|--model=base|--yes,-h"},
        {"reading", {"--template", "第N章", "--template=第N回", "a"}, "|--template=第N回|a"},  // the last one counts
        {"reading", {"-", "a"}, "||-,a"},
        {"reading", {"--template"}, "! --template の後に章の合言葉を指定してください。"},
        {"chapters", {"--template"}, "! --template の後に章の合言葉を指定してください。"},
        {"transcribe", {"--template="}, "! --template に空の値は指定できません。"},
        {"chapters", {"--template", ""}, "! --template に空の値は指定できません。"},
        {"reading", {"--model", ""}, "! --model に空の値は指定できません。"},
        {"music", {"--reorder=yes"}, "! --reorder は値をとりません: --reorder=yes"},
        {"music", {"--template", "x"}, "! 不明なオプションです: --template"},
        {"chapters", {"-x", "t.json"}, "! 不明なオプションです: -x"},
        {"transcribe", {"a.mp4", "-o", "t.json"}, "|-o=t.json|a.mp4"},
        {"transcribe", {"-o"}, "! -o の後に書き出す文字起こしファイルを指定してください。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.command, c.args), QString::fromUtf8(c.expected))
            << c.command << " " << c.args.join(' ').toStdString();
}

// Every option a command parses is in its usage, and every option in the usage is parsed.
TEST(CliOptions, UsageIsMadeFromTheTableThatParses) {
    const QString full = full_usage();
    EXPECT_TRUE(full.startsWith("使い方:\n  hakowake-cli music [--reorder] [--yes] [--] FILE...\n"));
    for (const CommandSpec& spec : command_specs()) {
        const QString usage = command_usage(spec);
        EXPECT_TRUE(full.contains(usage)) << spec.name.toStdString();
        for (const OptionSpec& o : spec.options) {
            EXPECT_TRUE(usage.contains(o.name + (o.value_name.isEmpty() ? QString() : " " + o.value_name)))
                << spec.name.toStdString() << " " << o.name.toStdString();
            QStringList args{o.name};
            if (!o.value_name.isEmpty()) args << "x";
            EXPECT_FALSE(std::holds_alternative<QString>(parse_arguments(spec, args))) << o.name.toStdString();
        }
        // The usage lines (not the descriptions) are wrapped to fit a terminal.
        for (const QString& line : usage.split('\n')) {
            if (line.contains("hakowake-cli") || line.trimmed().startsWith('[') || line.trimmed().startsWith('-')) {
                EXPECT_LE(line.size(), 104) << line.toStdString();
            }
        }
    }
    EXPECT_TRUE(command_usage(command_spec("reading")).contains("                       [--transcript FILE.json]"));
}

}  // namespace
}  // namespace hakowake::cli
