/*
 * Makes two decisions about a selection of inputs: which kind of run it becomes, and whether a
 * joined run may use its files as they are. joined_direct_use asks the cheap questions first, the
 * option and the suffixes, and only then reaches for the formats through the caller's callback.
 * joined_direct_use_message turns that answer into a report line. No state is kept, so the same
 * arguments lead to the same questions.
 */
#include "core/recording_rules.h"

#include <algorithm>

#include "core/fs_util.h"

namespace hakowake {

namespace {

QString lower_suffix(const QString& path) { return file_extension(path).toLower(); }

}  // namespace

RunKind run_kind(RunMode mode, bool combine_option, qsizetype file_count) {
    if (mode == RunMode::music) return RunKind::music;
    // With the option on, a single file still gives one_by_one; two are the fewest that join.
    return combine_option && file_count > 1 ? RunKind::joined : RunKind::one_by_one;
}

const QStringList detail::SKIPPABLE_AUDIO_EXTENSIONS{QStringLiteral("aac"),  QStringLiteral("m4a"),
                                                     QStringLiteral("mp3"),  QStringLiteral("ogg"),
                                                     QStringLiteral("flac"), QStringLiteral("wav")};

bool detail::can_skip_reencode(const QString& path) { return SKIPPABLE_AUDIO_EXTENSIONS.contains(lower_suffix(path)); }

JoinedDirectUse joined_direct_use(const QStringList& inputs, bool skip_reencode,
                                  const std::function<std::optional<AudioFormat>(qsizetype index)>& format_of) {
    // The empty list is caught here because all_of is true for no elements and inputs.front()
    // below needs one.
    if (!skip_reencode || inputs.isEmpty() || !std::all_of(inputs.begin(), inputs.end(), detail::can_skip_reencode))
        return JoinedDirectUse::not_requested;
    const QString ext = lower_suffix(inputs.front());
    if (!std::all_of(inputs.begin(), inputs.end(), [&](const QString& f) { return lower_suffix(f) == ext; }))
        return JoinedDirectUse::mixed_extensions;
    std::optional<AudioFormat> first;
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const std::optional<AudioFormat> format = format_of(i);
        // An unreadable format counts as a difference even for the first input. The i > 0 test
        // keeps *first from being read before it is set.
        if (!format || (i > 0 && !(*format == *first))) return JoinedDirectUse::mixed_formats;
        if (i == 0) first = format;
    }
    return JoinedDirectUse::direct;
}

QString joined_direct_use_message(JoinedDirectUse decision) {
    switch (decision) {
        case JoinedDirectUse::mixed_extensions:
            return QStringLiteral("結合対象の拡張子が揃っていないため、WAVに変換して結合します。");
        case JoinedDirectUse::mixed_formats:
            return QStringLiteral("結合対象の音声フォーマットが揃っていないため、WAVに変換して結合します。");
        case JoinedDirectUse::direct:
        case JoinedDirectUse::not_requested:
            break;
    }
    return {};
}

}  // namespace hakowake
