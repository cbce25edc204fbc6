// Japanese causes for the failures users meet most (a full disk, a name too long, no access, a
// missing file), with the system's own text kept after them, and the reading of ffmpeg's complaints.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <system_error>

namespace hakowake {

// The Japanese cause of a system error, or an empty text when it is none of the common ones.
QString system_error_cause(const std::error_code& ec);
// The same, read from the system's English text (what Qt's errorString() gives on Linux).
QString system_error_cause(const QString& system_text);

// The system's own text of an error code, as it describes it (UTF-8 or the local code page).
QString system_error_text(const std::error_code& ec);

// "{action}({cause}): {target}" for a common cause with the system text on a line of its own after
// "詳細: ", else "{action}: {target} ({system text})".
QString system_failure_message(const QString& action, const QString& target, const std::error_code& ec);
QString system_failure_message(const QString& action, const QString& target, const QString& system_text);

// The message for the "エラー: " line of any error: ours as written, running out of memory in
// Japanese, anything else with its own text.
QString exception_message(const std::exception& e);
// The same for the exception being handled (inside a catch block), whatever its type.
QString current_exception_message();
// A model folder or file that cannot be loaded: "{headline}: {path}" in Japanese, then the
// engine's technical reason (English) on a line of its own after "詳細: ".
QString model_load_failure_message(const QString& headline, const QString& path, const QString& technical);

namespace detail {

// The first line of an ffmpeg failure: the file concerned and, where ffmpeg's output shows it, the
// cause (no audio stream, not a media file, a full disk, no access, a missing file, a name too long).
// `args` are the arguments after the program; the inputs follow "-i", the output is the last one.
QString ffmpeg_failure_headline(const QStringList& args, const QString& error_text);

}  // namespace detail

}  // namespace hakowake
