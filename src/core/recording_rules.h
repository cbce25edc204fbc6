// The recording runs' rules that the checks before a run must apply the same way: which run a
// selection makes, and when audio inputs are used directly instead of a WAV extracted from them.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/audio/audio_io.h"

namespace hakowake {

// The mode the person chose: readings and lectures cut into chapters, or whole music tracks.
enum class RunMode { reading, music };

enum class RunKind { music, joined, one_by_one };

// Music in music mode; one joined run when joining is chosen and more than one file is selected;
// otherwise one run per file.
RunKind run_kind(RunMode mode, bool combine_option, qsizetype file_count);

namespace detail {

// The extensions (lower case, no dot) of the audio files that may be used directly.
extern const QStringList SKIPPABLE_AUDIO_EXTENSIONS;

// The file's extension, in lower case, is one of them.
bool can_skip_reencode(const QString& path);

}  // namespace detail

// Whether a joined run uses its inputs directly, and why not.
enum class JoinedDirectUse {
    direct,            // all usable, one extension, one format
    not_requested,     // the option is off, or an input's kind is never used directly (said nowhere)
    mixed_extensions,  // the inputs' extensions differ
    mixed_formats,     // a format differs or cannot be read
};

// The decision for the inputs in list order. `format_of(i)` gives input i's audio format
// (probe_audio_format); it is asked in order, only when the extensions agree, and not after the
// first difference.
JoinedDirectUse joined_direct_use(const QStringList& inputs, bool skip_reencode,
                                  const std::function<std::optional<AudioFormat>(qsizetype index)>& format_of);

// The report line of a joined run that converts after all; empty for the other decisions.
QString joined_direct_use_message(JoinedDirectUse decision);

}  // namespace hakowake
