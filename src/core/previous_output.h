// Output folders made by this program: the marker that proves a folder is ours, the targets a run
// will write, and the clearing of earlier results of the same inputs.
#pragma once

#include <QString>
#include <QStringList>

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

}  // namespace hakowake
