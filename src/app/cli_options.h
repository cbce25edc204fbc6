// The commands of hakowake-cli as tables: each command's options, its operands and its description.
// One table parses a command's arguments (with the same rules for every command) and prints its
// usage, so that the two cannot disagree.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>
#include <vector>

namespace hakowake::cli {

struct OptionSpec {
    QString name;        // "--template", or "-o"
    QString value_name;  // the value in the usage ("TEXT"); empty: a flag without a value
    QString value_label;  // the value in Japanese, for "--template の後に章の合言葉を指定してください。"
};

struct CommandSpec {
    QString name;
    std::vector<OptionSpec> options;
    QString operands;         // after the options in the usage: "[--] FILE...", "TRANSCRIPT.json"
    QStringList description;  // lines under the usage line
};

// What the arguments of a command said.
struct ParsedArguments {
    QSet<QString> flags;             // the flags given
    QHash<QString, QString> values;  // option name → value (the last one given)
    QStringList operands;            // in order

    bool flag(const QString& name) const { return flags.contains(name); }
    QString value(const QString& name, const QString& fallback = {}) const { return values.value(name, fallback); }
};

// The commands: music, reading, transcribe, chapters, in the order the usage lists them.
const std::vector<CommandSpec>& command_specs();
const CommandSpec& command_spec(const QString& name);  // one of the names above

// Parses `args` (after the command's name). An argument that starts with "-" (other than "-"
// itself) is an option until "--", after which everything is an operand. A value follows its
// option as the next argument or after "=". Refused, with the message to show after "エラー: ": an
// unknown option, a missing or empty value, a value given to a flag.
std::variant<ParsedArguments, QString> parse_arguments(const CommandSpec& spec, const QStringList& args);

// "  hakowake-cli NAME [--flag] [--option VALUE] … OPERANDS", wrapped under its start, then the
// description lines.
QString command_usage(const CommandSpec& spec);
// "使い方:" and every command's usage, then the options every command takes.
QString full_usage();

}  // namespace hakowake::cli
