// The pure parts of the platform layer, as tables. Built natively and by the Windows cross build,
// so that both compilers agree on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/platform/cpu.h"
#include "core/platform/drive.h"
#include "core/platform/folder_lock.h"
#include "core/platform/process.h"
#include "core/platform/recycle_bin.h"
#include "core/platform/screen.h"
#include "core/platform/speech.h"
#include "core/platform/trash.h"

using namespace hakowake::platform;

namespace {

// ---- Command line ---------------------------------------------------------------------------

struct CommandLineCase {
    // The program name is the first element and goes through the same quoting as the arguments, so
    // a path such as C:\Program Files\x.exe comes out in quotes.
    std::vector<std::wstring> argv;
    std::wstring expected;
};

TEST(WindowsCommandLine, QuotesOnlyWhereNeededAndEscapesBackslashesBeforeQuotes) {
    const std::vector<CommandLineCase> cases = {
        {{L"prog", L"plain"}, L"prog plain"},
        {{L"prog", L""}, L"prog \"\""},
        {{L"prog", L"two words"}, L"prog \"two words\""},
        {{L"prog", L"tab\there"}, L"prog \"tab\there\""},
        {{L"prog", L"say \"hi\""}, L"prog \"say \\\"hi\\\"\""},
        {{L"prog", L"C:\\dir\\file"}, L"prog C:\\dir\\file"},
        {{L"prog", L"C:\\dir with space\\"}, L"prog \"C:\\dir with space\\\\\""},
        {{L"prog", L"a\\\"b"}, L"prog \"a\\\\\\\"b\""},
        {{L"prog", L"\\\\server\\share"}, L"prog \\\\server\\share"},
        {{L"C:\\Program Files\\x.exe", L"-y"}, L"\"C:\\Program Files\\x.exe\" -y"},
        {{L"prog", L"第1章 の\t録音"}, L"prog \"第1章 の\t録音\""},
        {{L"prog", L"line\nbreak"}, L"prog \"line\nbreak\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.expected);
}

// ---- Speech ---------------------------------------------------------------------------------

std::string base64_decode(const std::string& text) {
    // Maps one character to its six-bit value, or -1 outside the alphabet. Padding never gets here
    // because the loop below stops at the first '='.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    // Bits wait here until a whole byte is ready. For "QQ==" both letters are 16, which makes
    // twelve bits, 0100 0001 0000; shifting right by 4 gives 0x41, 'A', and the four bits left
    // over are dropped at the padding. Older bits may stay above the wanted byte, so the mask with
    // 0xFF is needed.
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = value(c);
        EXPECT_GE(v, 0) << "not base64: " << c;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// The script PowerShell runs for -EncodedCommand: UTF-16LE, here always ASCII.
std::string decoded_script(const SpeechInvocation& invocation) {
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only stand in functions
    // that return void.
    EXPECT_EQ(invocation.argv.size(), 5u);
    const std::string bytes = base64_decode(invocation.argv.back());
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::string script;
    // The low byte comes first in each pair. A high byte other than zero means that non-ASCII text
    // got into the script: 第 (U+7B2C) would show up as 2C 7B. The bound i + 1 keeps an odd last
    // byte from being read as half a pair.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i + 1], '\0');
        script += bytes[i];
    }
    return script;
}

struct SpeechCase {
    std::string text;
    std::string path;
};

// Each row carries characters that PowerShell or the command shell would interpret in a script:
// quotes, semicolons, variable and subexpression syntax, braces, line breaks, backticks. Nothing
// is run; the tests only inspect the invocation built from them.
const std::vector<SpeechCase>& hostile_speech_cases() {
    static const std::vector<SpeechCase> cases = {
        {"第1章。", "C:\\tmp\\a.wav"},
        {"it's \"quoted\"", "C:\\tmp\\it's here\\a b.wav"},
        {"a; Remove-Item C:\\ -Recurse", "C:\\tmp\\x;y.wav"},
        {"$env:USERNAME $(Get-Date) ${x}", "C:\\tmp\\$(calc)\\$x.wav"},
        {"{ } @{a=1} }", "C:\\tmp\\{braces}\\}.wav"},
        {"一行目\n二行目\r\n'); exit 0; #", "C:\\tmp\\line\nbreak.wav"},
        {"`backtick` & | < > %PATH% ^", "C:\\tmp\\%TEMP%\\^&.wav"},
    };
    return cases;
}

TEST(PowershellSpeech, StartsPowershellWithoutProfileOrInteraction) {
    const SpeechInvocation invocation = powershell_speech_invocation("第1章", "C:\\out.wav");
    // Fatal, since the lines below index into argv. The fifth element, the encoded script, is
    // decoded and checked in the tests that follow.
    ASSERT_EQ(invocation.argv.size(), 5u);
    EXPECT_EQ(invocation.argv[0], "powershell");
    EXPECT_EQ(invocation.argv[1], "-NoProfile");
    EXPECT_EQ(invocation.argv[2], "-NonInteractive");
    EXPECT_EQ(invocation.argv[3], "-EncodedCommand");
}

// The steps with $env: stop before the variable name, so this test does not depend on how the
// variables are called. The test of the environment data ties the names to their places.
TEST(PowershellSpeech, ScriptDoesTheStepsInOrderAndFailsWithExitCodeOne) {
    const std::string script = decoded_script(powershell_speech_invocation("x", "y"));
    const std::vector<std::string> steps = {
        "$ErrorActionPreference = 'Stop'",
        "Add-Type -AssemblyName System.Speech",
        "System.Speech.Synthesis.SpeechSynthesizer",
        ".SetOutputToWaveFile($env:",
        ".Speak($env:",
        ".Dispose()",
        "catch",
        "OpenStandardError()",
        "exit 1",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = script.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << script;
        // The next search begins behind this match, which turns a set of substring checks into a
        // check of order: "exit 1" only counts if it comes after "catch".
        at = found + step.size();
    }
}

TEST(PowershellSpeech, TextAndPathTravelOnlyAsEnvironmentData) {
    const std::string plain_script = decoded_script(powershell_speech_invocation("plain", "C:\\plain.wav"));
    for (const auto& c : hostile_speech_cases()) {
        // The argv search further down cannot see inside the Base64 argument, so the decoded
        // script is compared as well. Together they cover both the plain arguments and the encoded
        // one.
        const SpeechInvocation invocation = powershell_speech_invocation(c.text, c.path);
        // The program is the same whatever the data: nothing of it can become code.
        EXPECT_EQ(decoded_script(invocation), plain_script) << c.text;
        for (const std::string& arg : invocation.argv) {
            EXPECT_EQ(arg.find(c.text), std::string::npos);
            EXPECT_EQ(arg.find(c.path), std::string::npos);
        }
        // The order is fixed, the text first and the path second. The size check is fatal because
        // the bindings below read both elements.
        ASSERT_EQ(invocation.environment.size(), 2u);
        const auto& [text_name, text_value] = invocation.environment[0];
        const auto& [path_name, path_value] = invocation.environment[1];
        EXPECT_EQ(text_value, c.text);
        EXPECT_EQ(path_value, c.path);
        EXPECT_NE(text_name, path_name);
        // The script reads exactly these variables in the places that use them.
        EXPECT_NE(plain_script.find(".Speak($env:" + text_name + ")"), std::string::npos);
        EXPECT_NE(plain_script.find(".SetOutputToWaveFile($env:" + path_name + ")"), std::string::npos);
    }
}

// ---- Recycle bin ----------------------------------------------------------------------------

TEST(DoubleNulPathList, OnePathThenTwoNuls) {
    for (const std::wstring path : {L"C:\\out\\talk", L"\\\\server\\share\\第1章", L"C:\\a b"}) {
        const std::wstring list = detail::double_nul_path_list(path);
        // The two NULs must belong to the string itself. c_str() adds a terminator that size()
        // does not count, so looking through the pointer alone could make a list with a single NUL
        // seem complete.
        ASSERT_EQ(list.size(), path.size() + 2);
        EXPECT_EQ(list.substr(0, path.size()), path);
        EXPECT_EQ(list[path.size()], L'\0');
        EXPECT_EQ(list[path.size() + 1], L'\0');
        // The shell reads names up to an empty one: exactly one name here.
        EXPECT_EQ(std::wcslen(list.c_str()), path.size());
        EXPECT_EQ(std::wcslen(list.c_str() + path.size() + 1), 0u);
    }
}

// The number is the sum of the Windows flags named in the test: 0x40 allow undo, 0x10 no
// confirmation, 0x4 silent and 0x4000 warn before a permanent delete. Without allow undo the shell
// would delete instead of using the recycle bin.
TEST(RecycleBin, FlagsAreAllowUndoNoConfirmationSilentWantNukeWarning) {
    EXPECT_EQ(detail::TRASH_FLAGS, 0x4054u);
    EXPECT_EQ(shell::fo_delete, 3u);
}

struct RecycleCase {
    const char* name;
    int code;
    bool aborted;
    // No value means that the move succeeded; otherwise it is the text shown to the user.
    std::optional<std::string> expected;
};

// A code other than zero wins over the aborted flag, so 0x402 with the flag set still reports the
// error. The flag matters only when the code is 0. Codes are printed as unsigned 32-bit
// hexadecimal in lower case: 124 becomes 0x7c and -2147467259 becomes 0x80004005.
TEST(RecycleBin, ResultCodeIsJudgedBeforeTheAbortedFlag) {
    const std::vector<RecycleCase> cases = {
        {"moved", 0, false, std::nullopt},
        {"aborted", 0, true, "ごみ箱への移動が取りやめられました"},
        {"error", 0x402, false, "ごみ箱へ移せませんでした(エラーコード 0x402)"},
        {"error and aborted", 0x402, true, "ごみ箱へ移せませんでした(エラーコード 0x402)"},
        {"small code", 124, false, "ごみ箱へ移せませんでした(エラーコード 0x7c)"},
        {"negative code", -2147467259, false, "ごみ箱へ移せませんでした(エラーコード 0x80004005)"},
    };
    for (const auto& c : cases) {
        // Counted afresh for every row, so that the check below shows one shell call per request,
        // with no second attempt after an error.
        int calls = 0;
        std::string seen_path;
        unsigned seen_flags = 0;
        const std::optional<ShellFileOperation> operation =
            ShellFileOperation([&](const std::string& path, unsigned flags) {
                ++calls;
                seen_path = path;
                seen_flags = flags;
                return ShellFileOperationResult{c.code, c.aborted};
            });
        EXPECT_EQ(detail::recycle_bin_failure(operation, "C:\\books\\第1章"), c.expected) << c.name;
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(seen_path, "C:\\books\\第1章");
        EXPECT_EQ(seen_flags, detail::TRASH_FLAGS);
    }
}

// The operation can be missing in two ways, as an empty optional or as an optional holding a
// default-built operation. Both must give the message instead of a call.
TEST(RecycleBin, NoShellOperationMeansUnavailable) {
    EXPECT_EQ(detail::recycle_bin_failure(std::nullopt, "C:\\x"), "この環境ではごみ箱へ移す機能を使えません");
    EXPECT_EQ(detail::recycle_bin_failure(ShellFileOperation{}, "C:\\x"), "この環境ではごみ箱へ移す機能を使えません");
}

// ---- Drives ---------------------------------------------------------------------------------

TEST(WindowsDriveRoot, DrivePartWithOneBackslash) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:\\books\\talk", L"C:\\"},
        {L"d:\\", L"d:\\"},
        {L"E:", L"E:\\"},
        {L"C:relative", L"C:\\"},
        {L"C:/books/talk", L"C:\\"},
        {L"\\\\server\\share\\dir\\file", L"\\\\server\\share\\"},
        {L"\\\\server\\share", L"\\\\server\\share\\"},
        {L"\\\\server\\share\\", L"\\\\server\\share\\"},
        {L"//server/share/dir", L"\\\\server\\share\\"},
        {L"\\\\サーバー\\共有\\本", L"\\\\サーバー\\共有\\"},
        {L"\\\\?\\C:\\books", L"\\\\?\\C:\\"},
        {L"\\\\?\\C:", L"\\\\?\\C:\\"},
        {L"\\\\?\\UNC\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share\\"},
        // No drive part.
        {L"", L""},
        {L"books\\talk", L""},
        {L"\\books\\talk", L""},
        {L"\\\\server", L""},
        {L"\\\\server\\", L""},
        {L"\\\\\\share", L""},
        {L"1:\\x", L""},
        {L"\\\\?\\UNC\\server", L""},
        {L"\\\\?\\Volume{0}\\x", L""},
    };
    for (const auto& [path, root] : cases)
        EXPECT_EQ(windows_drive_root(path), root) << std::string(path.begin(), path.end());
}

// ---- Processors -----------------------------------------------------------------------------

// One record of a GetLogicalProcessorInformationEx buffer, little-endian.
struct Record {
    std::uint32_t relationship = 0;
    // The length the record claims, set by hand so that it may disagree with the group count and
    // the masks. buffer_of cuts or pads the record to it.
    std::uint32_t size = 0;
    std::uint16_t group_count = 1;
    std::vector<std::uint64_t> masks;
};

// Writes byte by byte, lowest first, so the result does not depend on the machine's own byte
// order. The buffer grows with zeros, which fills the gaps between the fields that are set.
void put(std::vector<unsigned char>& b, std::size_t at, std::uint64_t v, std::size_t width) {
    if (b.size() < at + width) b.resize(at + width);
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Lays records out as 64-bit Windows does: relationship at 0, size at 4, group count at 30, and
// from 32 on one 16-byte entry per group that begins with its 8-byte mask. A record with one group
// is therefore 48 bytes long, and one with two groups 64.
std::vector<unsigned char> buffer_of(const std::vector<Record>& records, std::size_t truncate_to = SIZE_MAX) {
    std::vector<unsigned char> b;
    for (const Record& r : records) {
        std::vector<unsigned char> rec;
        put(rec, 0, r.relationship, 4);
        put(rec, 4, r.size, 4);
        put(rec, 30, r.group_count, 2);
        for (std::size_t k = 0; k < r.masks.size(); ++k) put(rec, 32 + 16 * k, r.masks[k], 8);
        // What does not fit the record's declared size is not part of it.
        rec.resize(r.size);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    // Cuts the finished buffer while the sizes inside stay as declared. Two 48-byte records cut to
    // 80 leave the second with 32 bytes, though it claims 48.
    if (b.size() > truncate_to) b.resize(truncate_to);
    return b;
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct WalkCase {
    const char* name;
    std::vector<unsigned char> buffer;
    std::vector<std::uint64_t> expected;
};

// Relationship 0 is a processor core; others are stepped over by their size. With size 48 and a
// group count of 2, the second mask would end at byte 56, so only the first is read. Size 0 has to
// end the walk, as it would never move forward. A 24-byte record has no room for a mask but a
// usable size, so the walk goes on behind it.
TEST(ProcessorRecords, WalkFollowsSizesAndStopsSafely) {
    const std::vector<WalkCase> cases = {
        {"empty", {}, {}},
        {"two cores of two threads", buffer_of({{0, 48, 1, {0x3}}, {0, 48, 1, {0xC}}}), {0x3, 0xC}},
        {"group count 0 reads one entry", buffer_of({{0, 48, 0, {0x1}}}), {0x1}},
        {"two groups are OR-ed", buffer_of({{0, 64, 2, {0x1, 0x100}}}), {0x101}},
        // The second entry would lie on the next record's header, which is not a mask.
        {"entry past the record is skipped", buffer_of({{0, 48, 2, {0x2}}, {0, 48, 1, {0x4}}}), {0x2, 0x4}},
        {"other relationships are skipped", buffer_of({{2, 80, 1, {0xFF}}, {0, 48, 1, {0x10}}}), {0x10}},
        {"zero mask is left out", buffer_of({{0, 48, 1, {0}}, {0, 48, 1, {0x8}}}), {0x8}},
        {"size 0 stops", buffer_of({{0, 48, 1, {0x1}}}) + std::vector<unsigned char>(16, 0), {0x1}},
        {"second record runs past the end", buffer_of({{0, 48, 1, {0x1}}, {0, 48, 1, {0x2}}}, 80), {0x1}},
        {"header cut short", buffer_of({{0, 48, 1, {0x1}}}, 48) + std::vector<unsigned char>{0, 0, 0}, {0x1}},
        {"record too short for a mask", buffer_of({{0, 24, 1, {}}, {0, 48, 1, {0x4}}}), {0x4}},
        {"high bit", buffer_of({{0, 48, 1, {0x8000000000000000ULL}}}), {0x8000000000000000ULL}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_processor_core_masks(c.buffer), c.expected) << c.name;
}

// Processors 0 and 2 share a core in the first table, giving 0x5, and 1 and 3 give 0xA. The
// allowed mask is applied per processor: 0x3 leaves one thread on each core, while 0x5 leaves the
// second core empty, and an empty core gets no entry at all.
TEST(ProcessorTopology, OneMaskPerPackageAndCoreWithinAllowed) {
    const std::vector<TopologyEntry> two_by_two = {{0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 1}};
    EXPECT_EQ(detail::core_masks_from_topology(two_by_two, ~0ULL), (std::vector<std::uint64_t>{0x5, 0xA}));
    EXPECT_EQ(detail::core_masks_from_topology(two_by_two, 0x3), (std::vector<std::uint64_t>{0x1, 0x2}));
    EXPECT_EQ(detail::core_masks_from_topology(two_by_two, 0x5), (std::vector<std::uint64_t>{0x5}));
    // Core ids repeat across packages.
    const std::vector<TopologyEntry> two_packages = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}};
    EXPECT_EQ(detail::core_masks_from_topology(two_packages, ~0ULL), (std::vector<std::uint64_t>{0x1, 0x2, 0x4, 0x8}));
    // Beyond bit 63 nothing is seen.
    EXPECT_EQ(detail::core_masks_from_topology({{64, 0, 0}, {63, 0, 1}}, ~0ULL),
              (std::vector<std::uint64_t>{1ULL << 63}));
    EXPECT_TRUE(detail::core_masks_from_topology({}, ~0ULL).empty());
}

// A count of 0 stands for unknown and passes the choice to the next source. The last line asks the
// real machine, so only the lower bound can be tested.
TEST(ThreadCount, PhysicalCoresThenLogicalThenFour) {
    EXPECT_EQ(detail::thread_count_for(6, 12), 6);
    EXPECT_EQ(detail::thread_count_for(0, 12), 12);
    EXPECT_EQ(detail::thread_count_for(0, 0), 4);
    EXPECT_GE(detail::transcribe_thread_count(), 1);
}

// The ticks are milliseconds in 32 bits and start over at 2^32, so the difference is taken modulo
// that. A last input 7000 ms before the wrap and a current tick of 5000 give 12000 ms, or 12
// seconds. A last tick one ahead of now gives the longest possible time, not a negative one.
TEST(IdleTime, TickDifferenceWrapsAt32Bits) {
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> cases = {
        {10000, 4000, 6.0},  {5000, static_cast<std::uint32_t>(detail::TICK_WRAP - 7000), 12.0},
        {0, 0, 0.0},         {0xFFFFFFFFu, 0, 4294967.295},
        {0, 1, 4294967.295},
    };
    for (const auto& [now, last, seconds] : cases) EXPECT_DOUBLE_EQ(detail::idle_seconds_between(now, last), seconds);
}

// The rows follow one eighth of the processors rounded down, but at least one: 15 gives 1, 16
// gives 2.
TEST(Masks, ReservedProcessorCount) {
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {1, 1}, {7, 1}, {8, 1}, {15, 1}, {16, 2}, {64, 8}};
    for (const auto& [total, reserved] : cases) EXPECT_EQ(detail::reserved_processor_count(total), reserved) << total;
}

// Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
std::uint64_t low_bits(int n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// What is kept is the total less the reserved count, taken away from the top: 16 - 2 = 14, 24 - 3
// = 21. A single processor is the exception, since reserving it would leave nothing to run on.
TEST(Masks, RestrictedMaskKeepsTheLowestProcessors) {
    const std::vector<std::pair<int, int>> kept = {{1, 1},   {2, 1},   {4, 3},   {8, 7},  {12, 11},
                                                   {16, 14}, {24, 21}, {32, 28}, {64, 56}};
    for (const auto& [total, keep] : kept) EXPECT_EQ(detail::restricted_mask(low_bits(total)), low_bits(keep)) << total;
    EXPECT_EQ(detail::restricted_mask(0), 0u);
    // Sparse masks keep their own lowest bits.
    EXPECT_EQ(detail::restricted_mask(0b1010'1010), 0b0010'1010u);
    EXPECT_EQ(detail::restricted_mask(0xF0), 0x70u);
}

TEST(Masks, TargetFollowsIdleTimeWithUnknownCountingAsActive) {
    const std::uint64_t full = low_bits(16);
    const std::uint64_t restricted = low_bits(14);
    // The limit of 300 seconds is inclusive. An unknown idle time is treated like a user at work,
    // so the restricted mask applies.
    const std::vector<std::pair<std::optional<double>, std::uint64_t>> cases = {
        {300.0, full}, {299.9, restricted}, {100000.0, full}, {0.0, restricted}, {std::nullopt, restricted}};
    for (const auto& [idle, expected] : cases) EXPECT_EQ(detail::target_affinity_mask(full, idle), expected);
    EXPECT_EQ(detail::target_affinity_mask(1, std::nullopt), 1u);
}

TEST(LinuxPriority, NiceLevelsRoundTripAndBelowNormalIsTen) {
    // The class for nice 10 must differ from the below-normal class although both read back as 10.
    // Two classes share that level, so a nice value alone does not tell which class was set.
    for (int nice = -20; nice <= 19; ++nice) {
        const std::uint32_t cls = linux_priority_class(nice);
        EXPECT_NE(cls, detail::below_normal_priority_class);
        EXPECT_EQ(linux_nice_for_class(cls), nice);
    }
    EXPECT_EQ(linux_nice_for_class(detail::below_normal_priority_class), 10);
    EXPECT_EQ(linux_nice_for_class(0x20), std::nullopt);  // a Windows class Linux has no reading for
    EXPECT_EQ(linux_nice_for_class(kLinuxNiceClassBase + 40), std::nullopt);
}

// ---- Screen ---------------------------------------------------------------------------------

TEST(WorkArea, FailureOrEmptyAreaGivesNothing) {
    EXPECT_EQ(detail::vertical_bounds_from(true, 0, 1040), (VerticalBounds{0, 1040}));
    EXPECT_EQ(detail::vertical_bounds_from(true, 40, 1080), (VerticalBounds{40, 1080}));
    EXPECT_EQ(detail::vertical_bounds_from(false, 0, 1040), std::nullopt);
    // Equal edges are as useless as reversed ones: the bottom must lie strictly below the top.
    EXPECT_EQ(detail::vertical_bounds_from(true, 100, 100), std::nullopt);
    EXPECT_EQ(detail::vertical_bounds_from(true, 100, 50), std::nullopt);
}

// ---- Folder lock names ----------------------------------------------------------------------

TEST(FolderLockName, SameFolderSameNameOtherFolderOtherName) {
    // Case folding is passed in, so the name can be tested on a system without the Windows case
    // tables. This one changes only a to z and leaves the Japanese characters as they are.
    const auto ascii_upper = [](wchar_t c) -> wchar_t { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; };
    const std::wstring name = detail::folder_lock_name(L"C:\\Rec\\出力", ascii_upper);
    EXPECT_EQ(name.rfind(L"Local\\hakowake-folder-", 0), 0u);
    EXPECT_EQ(name.size(), std::wstring(L"Local\\hakowake-folder-").size() + 16);
    // Case, the kind of slash and any trailing separators must not matter, or two runs on one
    // folder would take different locks and not notice each other.
    for (const wchar_t* same : {L"c:\\rec\\出力", L"C:/Rec/出力", L"C:\\REC\\出力\\", L"C:\\Rec\\出力\\\\"})
        EXPECT_EQ(detail::folder_lock_name(same, ascii_upper), name);
    for (const wchar_t* other : {L"C:\\Rec\\出力2", L"C:\\Rec", L"D:\\Rec\\出力"})
        EXPECT_NE(detail::folder_lock_name(other, ascii_upper), name);
}

}  // namespace
