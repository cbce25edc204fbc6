// Output folders made by this program: the marker that proves a folder is ours, the targets a run
// will write, and the clearing of earlier results of the same inputs.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/platform/folder_lock.h"
#include "core/platform/trash.h"

namespace hakowake {

// One output folder that a run will write, and the inputs it is made from.
struct OutputTarget {
    QString output_dir;
    QStringList inputs;
};

// The hidden file that marks an output folder as made by this program.
extern const QString MARKER_NAME;

// Creates the folder (with parents), takes the run's lock on it before anything is written into
// it and, when it is new or empty, writes the marker (hidden on Windows). A folder that already
// holds anything but the marker never receives one. The lock is held as long as the returned object
// lives; a folder locked by another run raises OperationFailure (folder_in_use_message) at once.
// Where the file system offers no lock the run goes on without one.
[[nodiscard]] platform::FolderLock create_output_dir(const QString& output_dir);

// Takes away an output folder of ours that holds nothing but its marker (a run that stopped before
// writing anything): in a file manager it would look empty and only puzzle. Anything else stays.
void remove_if_only_marker(const QString& output_dir);

// remove_if_only_marker when the run that made the folder ends, however it ends.
class EmptyOutputFolderGuard {
public:
    explicit EmptyOutputFolderGuard(QString output_dir) : output_dir_(std::move(output_dir)) {}
    ~EmptyOutputFolderGuard() { remove_if_only_marker(output_dir_); }
    EmptyOutputFolderGuard(const EmptyOutputFolderGuard&) = delete;
    EmptyOutputFolderGuard& operator=(const EmptyOutputFolderGuard&) = delete;

private:
    QString output_dir_;
};

// "出力先フォルダ「…」は別の処理で使用中です。..." for a folder another run holds.
QString folder_in_use_message(const QString& output_dir);

// The lock of `folder`, tried once; see platform::FolderLock.
platform::FolderLock try_lock_folder(const QString& folder);

// The marker exists as a regular file directly in the folder.
bool is_marked(const QString& output_dir);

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

// True when the run may start, false when the user answered no. Raises PreviousOutputError when a
// folder is refused or a transfer fails, and OsError when a folder cannot even be examined; the run
// must not start in either case. The caller's targets are not changed.
bool prepare_output_dirs(const std::vector<OutputTarget>& targets, const ConfirmTrashFunction& confirm,
                         const TrashFunction& trash = send_to_recycle_bin);

// The question asked before the folders are moved, and the titles the front ends show.
QString trash_question(const QStringList& folders);
extern const QString TRASH_QUESTION_TITLE;  // "前回の結果があります"
extern const QString REFUSAL_TITLE;         // "前回の結果を片づけられません"

}  // namespace hakowake
