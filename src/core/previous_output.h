// Output folders made by this program: the marker that proves a folder is ours, the targets a run
// will write, and the clearing of earlier results of the same inputs.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "core/platform/trash.h"

namespace hakowake {

// One output folder that a run will write, and the inputs it is made from.
struct OutputTarget {
    QString output_dir;
    QStringList inputs;
};

// The hidden file that marks an output folder as made by this program.
extern const QString MARKER_NAME;
// Its content (UTF-8, CR LF line ends); only its existence carries meaning.
extern const QString _MARKER_TEXT;

// Creates the folder (with parents) and, when it is new or empty, the marker (hidden on Windows).
// A folder that already holds anything but the marker never receives one.
void create_output_dir(const QString& output_dir);

// The marker exists as a regular file directly in the folder.
bool is_marked(const QString& output_dir);

// Names of the folder's entries other than the marker (hidden ones included).
QStringList _contents_other_than_marker(const QString& output_dir);

// ---- Clearing earlier results ---------------------------------------------------------------
//
// Before a run, every output folder it will write is looked at. Anything this program cannot prove
// to be its own earlier result beside the same input is refused with a reason; otherwise the user
// is asked once, and the earlier folders go to the recycle bin (never deleted for good).

// Receives the folders to be moved, in order; true means yes.
using ConfirmTrashFunction = std::function<bool(const QStringList& folders)>;
// Moves one folder away; raises RecycleBinUnavailable or OsError when it could not.
using TrashFunction = std::function<void(const QString& folder)>;

// Moves one folder, with everything in it, to the recycle bin (the freedesktop trash on Linux).
// Raises RecycleBinUnavailable on any failure; the folder is then left where it was.
void send_to_recycle_bin(const QString& path);
// The same with a given shell file operation (nothing: the platform offers none).
void _send_to_recycle_bin_with(const QString& path, const std::optional<platform::ShellFileOperation>& operation);

// The message raised when a transfer failed: the folder, the detail, and the folders already moved.
QString _trash_failure_message(const QString& out, const QString& detail, const QStringList& done);

// True when the run may start, false when the user answered no. Raises PreviousOutputError when a
// folder is refused or a transfer fails, and OsError when a folder cannot even be examined; the run
// must not start in either case. The caller's targets are not changed.
bool prepare_output_dirs(const std::vector<OutputTarget>& targets, const ConfirmTrashFunction& confirm,
                         const TrashFunction& trash = send_to_recycle_bin);

// The question asked before the folders are moved, and the titles the front ends show.
QString trash_question(const QStringList& folders);
extern const QString TRASH_QUESTION_TITLE;  // "前回の結果があります"
extern const QString REFUSAL_TITLE;         // "前回の結果を片づけられません"

// The refusal message for (folder, reason) pairs, in order.
QString _refusal_message(const std::vector<std::pair<QString, QString>>& refused);

// Path forms for comparing names the way the file system does: absolute, "." and ".." resolved by
// text, no trailing separator; on Windows also case-folded with backslashes, elsewhere exact with
// "/" (names that differ in case are different folders there).
QString _norm(const QString& path);
// The normalised form and, when the path exists, its resolved form (links followed).
QSet<QString> _path_forms(const QString& path);
// Some form of `child` lies below some form of `folder`; a folder is not inside itself.
bool _is_inside(const QString& child, const QString& folder);
// The last component is a symbolic link or a junction (also a dangling one).
bool _is_link_or_junction(const QString& path);
// The platform drive type (platform/drive.h) of the absolute path.
int _drive_type(const QString& path);
// Why the existing folder of `target` may not be cleared, or nothing when it may. `all_inputs` are
// the inputs of the whole run.
std::optional<QString> _refusal_reason(const OutputTarget& target, const QStringList& all_inputs);

}  // namespace hakowake
