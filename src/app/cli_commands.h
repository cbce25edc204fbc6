// The sub-commands of hakowake-cli. Each takes the arguments after its name and returns the exit
// status (0 success, 2 partial, 1 error, 130 cancelled). Output is UTF-8.
#pragma once

#include <QStringList>

namespace hakowake::cli {

int run_music_command(const QStringList& args);
int run_chapters_command(const QStringList& args);
int run_transcribe_command(const QStringList& args);
int run_reading_command(const QStringList& args);

}  // namespace hakowake::cli
