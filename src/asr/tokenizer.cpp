#include "asr/tokenizer.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "asr/whisper.h"

namespace hakowake::asr {

namespace {

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the other 68 bytes for the
// code points 256 and up, in byte order. This is its inverse, code point -> byte (or -1).
const std::array<int, 324>& byte_of_code_point() {
    static const std::array<int, 324> table = [] {
        std::array<int, 324> t{};
        t.fill(-1);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            if (printable) {
                t[static_cast<std::size_t>(b)] = b;
            } else {
                t[static_cast<std::size_t>(256 + extra)] = b;
                ++extra;
            }
        }
        return t;
    }();
    return table;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError("cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        if (need == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < s.size()) {
            const unsigned char d = byte(j);
            const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xbf;
            if (d < l || d > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(s.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

Tokenizer Tokenizer::from_pieces(std::vector<std::string> pieces) {
    Tokenizer t;
    t.pieces_ = std::move(pieces);
    t.ids_.reserve(t.pieces_.size());
    for (std::size_t i = 0; i < t.pieces_.size(); ++i) t.ids_.emplace(t.pieces_[i], static_cast<int>(i));
    t.find_specials();
    return t;
}

Tokenizer Tokenizer::load(const std::filesystem::path& dir) {
    std::vector<std::string> pieces;
    const auto json_path = dir / "vocabulary.json";
    const auto txt_path = dir / "vocabulary.txt";
    const auto tokenizer_path = dir / "tokenizer.json";
    try {
        if (std::filesystem::exists(json_path)) {
            const auto j = nlohmann::json::parse(read_file(json_path));
            if (!j.is_array()) throw ModelError(json_path.string() + " is not a JSON list");
            for (const auto& p : j) pieces.push_back(p.get<std::string>());
        } else if (std::filesystem::exists(txt_path)) {
            std::istringstream in(read_file(txt_path));
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pieces.push_back(line);
            }
        } else if (std::filesystem::exists(tokenizer_path)) {
            const auto j = nlohmann::json::parse(read_file(tokenizer_path));
            const auto& vocab = j.at("model").at("vocab");
            std::size_t size = vocab.size();
            for (const auto& added : j.value("added_tokens", nlohmann::json::array()))
                size = std::max<std::size_t>(size, added.at("id").get<std::size_t>() + 1);
            pieces.assign(size, std::string());
            for (auto it = vocab.begin(); it != vocab.end(); ++it) pieces.at(it.value().get<std::size_t>()) = it.key();
            for (const auto& added : j.value("added_tokens", nlohmann::json::array()))
                pieces.at(added.at("id").get<std::size_t>()) = added.at("content").get<std::string>();
        } else {
            throw ModelError("the model folder " + dir.string() +
                             " has no vocabulary (vocabulary.json, vocabulary.txt or tokenizer.json)");
        }
    } catch (const nlohmann::json::exception& e) {
        throw ModelError("the vocabulary in " + dir.string() + " is damaged: " + e.what());
    } catch (const std::out_of_range& e) {
        throw ModelError("the vocabulary in " + dir.string() + " is damaged: " + e.what());
    }
    Tokenizer t = from_pieces(std::move(pieces));
    if (t.eot < 0 || t.sot < 0 || t.no_timestamps < 0 || t.transcribe < 0) {
        throw ModelError("the vocabulary in " + dir.string() + " lacks Whisper's special tokens");
    }
    return t;
}

void Tokenizer::find_specials() {
    eot = id("<|endoftext|>");
    sot = id("<|startoftranscript|>");
    transcribe = id("<|transcribe|>");
    translate = id("<|translate|>");
    sot_lm = id("<|startoflm|>");
    sot_prev = id("<|startofprev|>");
    no_speech = id("<|nospeech|>");
    if (no_speech < 0) no_speech = id("<|nocaptions|>");
    no_timestamps = id("<|notimestamps|>");
    timestamp_begin = no_timestamps >= 0 ? no_timestamps + 1 : -1;
}

int Tokenizer::id(std::string_view piece) const {
    const auto it = ids_.find(std::string(piece));
    return it == ids_.end() ? -1 : it->second;
}

std::string Tokenizer::piece_bytes(int id) const {
    const auto& table = byte_of_code_point();
    const std::string& p = piece(id);
    std::string out;
    // Pieces are UTF-8 strings over the byte alphabet; read their code points.
    for (std::size_t i = 0; i < p.size();) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 6 && i + 1 < p.size()) {
            cp = (static_cast<char32_t>(c & 0x1f) << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3f);
            len = 2;
        } else {
            // Outside the byte alphabet (only special tokens have such pieces): keep as is.
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int b = cp < table.size() ? table[cp] : -1;
        if (b >= 0) {
            out += static_cast<char>(b);
        } else {
            append_utf8(out, cp);
        }
        i += len;
    }
    return out;
}

std::string Tokenizer::decode(std::span<const int> tokens) const {
    std::string bytes;
    for (int t : tokens) {
        if (t < 0 || t >= eot || static_cast<std::size_t>(t) >= pieces_.size()) continue;
        bytes += piece_bytes(t);
    }
    return repair_utf8(bytes);
}

}  // namespace hakowake::asr
