#include "core/platform/process.h"

namespace hakowake::platform {

// The quoting rules of CommandLineToArgvW: backslashes are literal unless they precede a double
// quote; then each backslash and the quote itself are escaped.
std::wstring windows_command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::wstring& arg = argv[i];
        if (i > 0) line += L' ';
        const bool needs_quotes = arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
        if (!needs_quotes) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
            } else if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
                line += L'"';
                backslashes = 0;
            } else {
                line.append(backslashes, L'\\');
                line += c;
                backslashes = 0;
            }
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace hakowake::platform
