// Shared fixtures of the speech engine's tests: temporary folders, Japanese speech made with
// Open JTalk, 16 kHz WAV reading, the reference recogniser run as a child process, and the
// character error rate the comparisons use.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/whisper.h"

namespace hakowake::asr::testing {

inline std::filesystem::path source_dir() { return HAKOWAKE_SOURCE_DIR; }
inline std::filesystem::path model_dir() { return source_dir() / ".models" / "whisper-base"; }
inline std::filesystem::path python() { return source_dir() / ".venv" / "bin" / "python"; }
inline std::filesystem::path reference_script() { return source_dir() / "tests" / "asr" / "reference_transcribe.py"; }

// Single-quotes an argument for the shell (the test controls every path it passes).
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start: " + command);
    std::string out;
    std::array<char, 65536> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = pclose(pipe);
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hakowake-asr-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Speaks `text` with Open JTalk and writes it as a 16 kHz mono 16-bit WAV at `wav`.
inline void synthesize(const std::string& text, const std::filesystem::path& wav) {
    const auto txt = wav.string() + ".txt";
    const auto raw = wav.string() + ".48k.wav";
    {
        std::ofstream f(txt, std::ios::binary);
        f << text << "\n";
    }
    run("open_jtalk -x /var/lib/mecab/dic/open-jtalk/naist-jdic"
        " -m /usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice -ow " +
        quote(raw) + " " + quote(txt));
    run("ffmpeg -nostdin -loglevel error -y -i " + quote(raw) + " -ar 16000 -ac 1 -c:a pcm_s16le " +
        quote(wav.string()));
    std::filesystem::remove(txt);
    std::filesystem::remove(raw);
}

// Joins WAV files (16 kHz mono) with `gap_seconds` of silence between them.
inline void concat_with_silence(const std::vector<std::filesystem::path>& parts, double gap_seconds,
                                const std::filesystem::path& out) {
    if (parts.empty()) throw std::invalid_argument("nothing to join");
    const size_t gaps = parts.size() - 1;
    std::string cmd = "ffmpeg -nostdin -loglevel error -y";
    for (const auto& p : parts) cmd += " -i " + quote(p.string());
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string here.
    std::string filter;
    auto label = [&](const char* before, size_t n, const char* after) {
        filter += before;
        filter += std::to_string(n);
        filter += after;
    };
    if (gaps > 0) {
        cmd += " -f lavfi -t " + std::to_string(gap_seconds) + " -i anullsrc=r=16000:cl=mono";
        label("[", parts.size(), ":a]asplit=");
        filter += std::to_string(gaps);
        for (size_t g = 0; g < gaps; ++g) label("[s", g, "]");
        filter += ";";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        label("[", i, ":a]");
        if (i < gaps) label("[s", i, "]");
    }
    label("concat=n=", parts.size() + gaps, ":v=0:a=1[out]");
    cmd += " -filter_complex " + quote(filter) + " -map '[out]' -ar 16000 -ac 1 -c:a pcm_s16le " + quote(out.string());
    run(cmd);
}

// Reads a 16 kHz mono 16-bit PCM WAV as value / 32768, as the product's reader does.
inline std::vector<float> read_wav(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v = 0;
        if (at + 2 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV: " + path.string());
    size_t pos = 12;
    bool format_ok = false;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = u32(pos + 4);
        const std::string id(bytes.data() + pos, 4);
        if (id == "fmt ") {
            format_ok = u16(pos + 8) == 1 && u16(pos + 10) == 1 && u32(pos + 12) == 16000 && u16(pos + 22) == 16;
        } else if (id == "data") {
            if (!format_ok) throw std::runtime_error("not 16 kHz mono 16-bit: " + path.string());
            const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<float> out(n);
            for (size_t i = 0; i < n; ++i) {
                int16_t s;
                std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
            }
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk: " + path.string());
}

// Writes `samples` as a 16 kHz mono 16-bit WAV (values rounded to the nearest 1/32768).
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);      // PCM
    u16(1);      // mono
    u32(16000);  // frames per second
    u32(32000);  // bytes per second
    u16(2);      // bytes per frame
    u16(16);     // bits per sample
    f.write("data", 4);
    u32(bytes);
    std::vector<std::int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// `seconds` of audio from an ffmpeg lavfi source (noise, tones), as 16 kHz samples.
inline std::vector<float> lavfi_samples(const std::string& source, double seconds,
                                        const std::filesystem::path& scratch) {
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + quote(source) + " -t " + std::to_string(seconds) +
        " -ar 16000 -ac 1 -c:a pcm_s16le " + quote(scratch.string()));
    auto out = read_wav(scratch);
    std::filesystem::remove(scratch);
    return out;
}

// Runs the reference helper with the given arguments and parses its JSON.
inline nlohmann::json reference(const std::string& args) {
    return nlohmann::json::parse(run(quote(python().string()) + " " + quote(reference_script().string()) + " " + args));
}

// Splits UTF-8 text into code points.
inline std::u32string code_points(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3f);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

// Character error rate of `hypothesis` against `reference`: edit distance over code points,
// divided by the reference's length. Spaces are dropped: Japanese has none of its own.
inline double character_error_rate(const std::string& reference, const std::string& hypothesis) {
    auto strip = [](const std::u32string& s) {
        std::u32string out;
        for (char32_t c : s)
            if (c != U' ' && c != U'\u3000') out.push_back(c);
        return out;
    };
    const std::u32string r = strip(code_points(reference)), h = strip(code_points(hypothesis));
    if (r.empty()) return h.empty() ? 0.0 : 1.0;
    std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= h.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

// What one recognition delivered: its segments and their texts joined.
struct Result {
    std::vector<Segment> segments;
    std::string text;
};

inline Result collect(Transcription t) {
    Result r;
    while (auto s = t.next()) {
        r.text += s->text;
        r.segments.push_back(std::move(*s));
    }
    return r;
}

// The reference's segment texts joined, as printed by reference_transcribe.py.
inline std::string reference_text(const nlohmann::json& ref) {
    std::string text;
    for (const auto& s : ref["segments"]) text += s["text"].get<std::string>();
    return text;
}

// Both sides' segments with their times, for a failing comparison's message.
inline std::string describe(const Result& ours, const nlohmann::json& ref) {
    std::string out = "\nreference:";
    for (const auto& s : ref["segments"])
        out += "\n  " + std::to_string(s["start"].get<double>()) + "-" + std::to_string(s["end"].get<double>()) + " " +
               s["text"].get<std::string>();
    out += "\nours:";
    for (const auto& s : ours.segments)
        out += "\n  " + std::to_string(s.start) + "-" + std::to_string(s.end) + " " + s.text;
    return out;
}

}  // namespace hakowake::asr::testing
