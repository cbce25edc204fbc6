#include "core/platform/speech.h"

namespace hakowake::platform {

SpeechInvocation open_jtalk_speech_invocation(const std::string& program, const std::string& dictionary_dir,
                                              const std::string& voice_file, const std::string& text_file,
                                              const std::string& out_wav_path) {
    SpeechInvocation invocation;
    invocation.argv = {program, "-x", dictionary_dir, "-m", voice_file, "-ow", out_wav_path, text_file};
    return invocation;
}

}  // namespace hakowake::platform
