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

// Linux: where Debian's Open JTalk packages put the program's dictionary and the Nitech voice.
inline constexpr char OPEN_JTALK_PROGRAM[] = "open_jtalk";
inline constexpr char OPEN_JTALK_DICTIONARY_DIR[] = "/var/lib/mecab/dic/open-jtalk/naist-jdic";
inline constexpr char OPEN_JTALK_VOICE_FILE[] =
    "/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice";

// Linux: open_jtalk reading the text from `text_file` (UTF-8, one line) and writing `out_wav_path`.
// The text itself never appears in the argument list.
SpeechInvocation open_jtalk_speech_invocation(const std::string& program, const std::string& dictionary_dir,
                                              const std::string& voice_file, const std::string& text_file,
                                              const std::string& out_wav_path);

}  // namespace hakowake::platform
