// The files a user selected, checked before a run: each must be a readable file (not a folder, not
// missing, with a name the system can hand on), and a file given twice is used once.
#pragma once

#include <QString>
#include <QStringList>

namespace hakowake {

struct CheckedInputs {
    QStringList files;     // absolute paths, in the user's order, each file once
    QStringList warnings;  // for the "警告: " lines
};

// Raises OperationFailure naming the first file that cannot be used.
CheckedInputs check_input_files(const QStringList& files);

}  // namespace hakowake
