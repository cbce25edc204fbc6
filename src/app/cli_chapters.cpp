// hakowake-cli chapters: the chapter markers and ranges that a template finds in a saved transcript,
// so another template can be tried without recognising the recording again; with --list, as the
// editable chapter list that reading --chapters takes back.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_options.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/chapter_list.h"
#include "core/chapters/marker_recovery.h"
#include "core/chapters/transcript.h"
#include "core/errors.h"

namespace hakowake::cli {

namespace {

int fail(const QString& message) {
    print_error_line(QStringLiteral("エラー: ") + message);
    return EXIT_ERROR;
}

QJsonObject chapters_json(const std::vector<ChapterMarker>& markers, const ChapterSegments& ranges) {
    QJsonArray marker_list;
    for (const ChapterMarker& m : markers)
        marker_list.append(QJsonObject{{QStringLiteral("time"), m.time},
                                       {QStringLiteral("number"), QJsonValue(static_cast<qint64>(m.number))}});
    QJsonArray segment_list;
    for (const ChapterSegment& s : ranges.segments)
        segment_list.append(
            QJsonObject{{QStringLiteral("start"), s.start},
                        {QStringLiteral("end"), s.end},
                        {QStringLiteral("chapter_number"), QJsonValue(static_cast<qint64>(s.chapter_number))}});
    return QJsonObject{{QStringLiteral("markers"), marker_list},
                       {QStringLiteral("segments"), segment_list},
                       {QStringLiteral("warnings"), QJsonArray::fromStringList(ranges.warnings)},
                       {QStringLiteral("needs_review"), ranges.needs_review}};
}

}  // namespace

int run_chapters_command(const QStringList& args) {
    const CommandSpec& spec = command_spec(QStringLiteral("chapters"));
    const auto parsed = parse_arguments(spec, args);
    if (const QString* refusal = std::get_if<QString>(&parsed)) return fail(*refusal);
    const ParsedArguments& a = std::get<ParsedArguments>(parsed);
    const QString chapter_template = a.value(QStringLiteral("--template"), DEFAULT_CHAPTER_TEMPLATE);
    const bool marker_recovery = !a.flag(QStringLiteral("--no-marker-recovery"));
    const QStringList& files = a.operands;
    if (files.size() != 1)
        return fail(QStringLiteral("文字起こしファイルを1つ指定してください。\n使い方:\n%1").arg(command_usage(spec)));

    try {
        // The template first, as a run does: a bad one is reported before any file is read.
        const ChapterPattern pattern = build_chapter_pattern(chapter_template);
        Transcript transcript = read_transcript(QFileInfo(files.front()).absoluteFilePath());
        // The plain detection leaves out what recovery put in and does not judge the order.
        if (!marker_recovery) drop_recovered_markers(transcript);
        if (a.flag(QStringLiteral("--list"))) {
            print_line(chapter_list_text(detected_chapters(transcript, pattern), transcript).chopped(1));
            return EXIT_OK;
        }
        const std::vector<ChapterMarker> markers = detect_chapter_boundaries(transcript.segments, pattern);
        ChapterSegments ranges = build_segments(markers, transcript.duration);
        if (marker_recovery) ranges.warnings += marker_order_warnings(transcript.segments, pattern);
        print_line(
            QString::fromUtf8(QJsonDocument(chapters_json(markers, ranges)).toJson(QJsonDocument::Indented)).trimmed());
        return EXIT_OK;
    } catch (const HakowakeError& e) {
        return fail(e.message());
    }
}

}  // namespace hakowake::cli
