#include "core/platform/speech.h"

namespace hakowake::platform {
namespace {

constexpr const char* kTextVariable = "HAKOWAKE_SPEECH_TEXT";
constexpr const char* kOutputVariable = "HAKOWAKE_SPEECH_OUT";

// The script never changes; text and path reach it only through the child's environment, so no
// character in them can become part of the program. Errors go to the error output as UTF-8 by
// way of a writer of our own, because the console's code page would garble Japanese messages.
// Progress records are silenced: with -EncodedCommand and a redirected error output PowerShell
// would otherwise serialise them into it.
constexpr const char* kScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "try {\n"
    "    Add-Type -AssemblyName System.Speech\n"
    "    $synthesizer = New-Object -TypeName System.Speech.Synthesis.SpeechSynthesizer\n"
    "    try {\n"
    "        $synthesizer.SetOutputToWaveFile($env:HAKOWAKE_SPEECH_OUT)\n"
    "        $synthesizer.Speak($env:HAKOWAKE_SPEECH_TEXT)\n"
    "    } finally {\n"
    "        $synthesizer.Dispose()\n"
    "    }\n"
    "} catch {\n"
    "    $utf8 = New-Object -TypeName System.Text.UTF8Encoding -ArgumentList $false\n"
    "    $stderr = New-Object -TypeName System.IO.StreamWriter -ArgumentList ([Console]::OpenStandardError()), $utf8\n"
    "    $stderr.WriteLine(($_ | Out-String))\n"
    "    $stderr.Flush()\n"
    "    exit 1\n"
    "}\n"
    "exit 0\n";

// -EncodedCommand takes the base64 of the script's UTF-16LE bytes. The script is ASCII, so each
// character becomes the byte itself followed by a zero byte.
std::string encoded_command(const std::string& ascii_script) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    bytes.reserve(ascii_script.size() * 2);
    for (char c : ascii_script) {
        bytes += c;
        bytes += '\0';
    }
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

SpeechInvocation powershell_speech_invocation(const std::string& text, const std::string& out_wav_path) {
    SpeechInvocation invocation;
    invocation.argv = {"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded_command(kScript)};
    invocation.environment = {{kTextVariable, text}, {kOutputVariable, out_wav_path}};
    return invocation;
}

}  // namespace hakowake::platform
