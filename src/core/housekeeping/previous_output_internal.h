// Internals of previous_output.cpp, shared with its tests: the marker's text, the refusal rules and
// the path forms they compare.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "core/housekeeping/previous_output.h"
#include "core/platform/drive.h"

namespace hakowake::detail {

// The marker's content (UTF-8, CR LF line ends); only its existence carries meaning.
extern const QString MARKER_TEXT;

// Names of the folder's entries other than the marker (hidden ones included).
QStringList contents_other_than_marker(const QString& output_dir);

// The same with a given shell file operation (nothing: the platform offers none).
void send_to_recycle_bin_with(const QString& path, const std::optional<platform::ShellFileOperation>& operation);

// The message raised when a transfer failed: the folder, the detail, and the folders already moved.
QString trash_failure_message(const QString& out, const QString& detail, const QStringList& done);

// The refusal message for (folder, reason) pairs, in order.
QString refusal_message(const std::vector<std::pair<QString, QString>>& refused);

// Path forms for comparing names the way the file system does: absolute, "." and ".." resolved by
// text, no trailing separator; on Windows also case-folded with backslashes, elsewhere exact with
// "/" (names that differ in case are different folders there).
QString norm(const QString& path);
// The normalised form and, when the path exists, its resolved form (links followed).
QSet<QString> path_forms(const QString& path);
// Some form of `child` lies below some form of `folder`; a folder is not inside itself.
bool is_inside(const QString& child, const QString& folder);
// The last component is a symbolic link or a junction (also a dangling one).
bool is_link_or_junction(const QString& path);
// The platform drive type (platform/drive.h) of the absolute path.
platform::DriveType drive_type(const QString& path);
// Why the existing folder of `target` may not be cleared, or nothing when it may. `all_inputs` are
// the inputs of the whole run.
std::optional<QString> refusal_reason(const OutputTarget& target, const QStringList& all_inputs);

}  // namespace hakowake::detail
