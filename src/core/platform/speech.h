// How the platform's speech synthesizer is started for one text: an argument list and the extra
// environment of the child. Text and output path always travel as data, never as program source.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hakowake::platform {

struct SpeechInvocation {
    std::vector<std::string> argv;                                 // UTF-8, program first
    std::vector<std::pair<std::string, std::string>> environment;  // extra variables for the child
};

// Windows: powershell -NoProfile -NonInteractive with a fixed System.Speech script that reads
// the text and the output path from the environment. Pure, so it is checked on any system.
SpeechInvocation powershell_speech_invocation(const std::string& text, const std::string& out_wav_path);

}  // namespace hakowake::platform
