/*
 * Turns token ids into UTF-8 text and text into token ids, over a vocabulary read from a model
 * folder. load picks one vocabulary file, from_pieces indexes its strings and looks up the special
 * tokens, and decode maps pieces back to raw bytes before it mends the joined result. encode cuts
 * out special tokens, splits the rest into word-like ranges and joins byte pieces by merge rank.
 * The merge table is read from tokenizer.json on the first encoding that needs it, under a lock,
 * so a folder without that file can still decode.
 */
#include "asr/tokenizer.h"

#include <array>
#include <climits>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "asr/unicode_classes.h"
#include "asr/whisper.h"

namespace hakowake::asr {

namespace {

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the other 68 bytes for the
// code points 256 and up, in byte order. This is its inverse, code point -> byte (or -1).
const std::array<int, 324>& byte_of_code_point() {
    // Built once, on first use. Bytes 0 to 32 are the first 33 without a printable form, so the
    // space, byte 32, is entry 256 + 32 = 288, while entry 32 itself stays -1.
    static const std::array<int, 324> table = [] {
        std::array<int, 324> t{};
        t.fill(-1);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            if (printable) {
                t[static_cast<std::size_t>(b)] = b;
            } else {
                t[256 + static_cast<std::size_t>(extra)] = b;
                ++extra;
            }
        }
        return t;
    }();
    return table;
}

// Code point 288 (0x120), for example, takes the two-byte branch and gives 0xc4 0xa0. The value is
// not checked for surrogates or an upper limit.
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

// Copies well-formed sequences and puts one U+FFFD in place of each broken one, so the result is
// valid UTF-8 for any input.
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
        // The narrowed ranges reject overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed)
        // and values above U+10FFFF (after 0xf4). Later bytes have the full range 0x80 to 0xbf.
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
        // No sequence starts with a continuation byte, 0xc0, 0xc1 or anything from 0xf5 up; each
        // such byte is replaced singly.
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
        // The byte that broke a sequence was not consumed and is read again as a possible start:
        // 0xe3 0x81 0x41 gives one U+FFFD and then the letter A.
        i = j;
    }
    return out;
}

Tokenizer Tokenizer::from_pieces(std::vector<std::string> pieces) {
    Tokenizer t;
    t.pieces_ = std::move(pieces);
    t.ids_.reserve(t.pieces_.size());
    // A piece's position is its id. If a string occurs twice, emplace keeps the first id for
    // lookup, though both ids still decode.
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
                // Files with CRLF line ends would otherwise leave a carriage return on every
                // piece. Empty lines are kept, because skipping one would shift all later ids.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pieces.push_back(line);
            }
        } else if (std::filesystem::exists(tokenizer_path)) {
            const auto j = nlohmann::json::parse(read_file(tokenizer_path));
            const auto& vocab = j.at("model").at("vocab");
            // The added tokens may have ids beyond the main vocabulary: 3 entries and an added id
            // of 5 give size 6, with ids 3 and 4 left as empty strings. An id in the vocabulary
            // outside this size makes at() throw, which is reported as damage below.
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
    // Remembered whichever file gave the vocabulary, since merges() needs this one for encoding.
    // Its merge list is not read here.
    if (std::filesystem::exists(tokenizer_path)) t.merges_file_ = tokenizer_path;
    // Only these four are required; the other special ids may stay at -1.
    if (t.eot < 0 || t.sot < 0 || t.no_timestamps < 0 || t.transcribe < 0) {
        throw ModelError("the vocabulary in " + dir.string() + " lacks Whisper's special tokens");
    }
    return t;
}

// Must run after ids_ is filled. A token the vocabulary lacks gets -1, and no_speech is tried
// under two spellings. Timestamps are taken to start right after the no-timestamps token, so their
// first id is derived, not looked up.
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

// Undoes the byte alphabet for one piece: U+0120 followed by "a" becomes a space and "a". The
// result can be part of a character, so it need not be valid UTF-8 by itself.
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
        // Code points without a byte, such as a literal space in a piece, are written out as
        // themselves.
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
        // Ids from eot up are left out of the text, which relies on special tokens and timestamps
        // following the ordinary pieces. Negative ids and ids past the vocabulary are skipped too.
        if (t < 0 || t >= eot || static_cast<std::size_t>(t) >= pieces_.size()) continue;
        bytes += piece_bytes(t);
    }
    // Repaired only after joining: a character whose bytes are spread over two tokens is whole by
    // now, and mending each piece would destroy it.
    return repair_utf8(bytes);
}

// The BPE merges: (left piece id, right piece id) -> (rank, merged piece id).
struct Tokenizer::Merges {
    std::unordered_map<std::uint64_t, std::pair<int, int>> pairs;
    std::array<int, 256> byte_piece{};  // the piece id of each single byte

    // Packs both ids without overlap: key(1, 2) is 0x100000002. Casting b to 32 bits first keeps a
    // sign from spreading into the upper half.
    static std::uint64_t key(int a, int b) {
        return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
    }
};

const Tokenizer::Merges& Tokenizer::merges() const {
    // One lock serves all tokenizers, so simultaneous first calls build a table one after the
    // other.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (merges_) return *merges_;
    if (merges_file_.empty())
        throw ModelError("the model folder has no tokenizer.json, which turning text into tokens needs");
    auto m = std::make_shared<Merges>();
    try {
        const auto j = nlohmann::json::parse(read_file(merges_file_));
        const auto& list = j.at("model").at("merges");
        int rank = 0;
        for (const auto& entry : list) {
            std::string a, b;
            if (entry.is_array()) {
                a = entry.at(0).get<std::string>();
                b = entry.at(1).get<std::string>();
            } else {
                // Older files: "left right" in one string.
                const std::string both = entry.get<std::string>();
                const auto space = both.find(' ');
                if (space == std::string::npos) throw ModelError(merges_file_.string() + " holds a damaged merge");
                a = both.substr(0, space);
                b = both.substr(space + 1);
            }
            const int ia = id(a), ib = id(b), merged = id(a + b);
            // A merge with a part or result outside the vocabulary is dropped, but its rank is
            // still used up, so ranks remain positions in the file's list.
            if (ia >= 0 && ib >= 0 && merged >= 0) m->pairs.emplace(Merges::key(ia, ib), std::make_pair(rank, merged));
            ++rank;
        }
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(merges_file_.string() + " is damaged: " + e.what());
    }
    // The byte alphabet: byte b is written as the code point whose table entry is b.
    const auto& table = byte_of_code_point();
    for (std::size_t cp = 0; cp < table.size(); ++cp) {
        if (table[cp] < 0) continue;
        std::string piece;
        append_utf8(piece, static_cast<char32_t>(cp));
        const int pid = id(piece);
        // Each of the 256 bytes needs a piece; with that ensured, encode_plain can look up any
        // input byte without a check.
        if (pid < 0) throw ModelError(merges_file_.string() + ": the vocabulary lacks a byte piece");
        m->byte_piece[static_cast<std::size_t>(table[cp])] = pid;
    }
    // Stored only when complete: after an exception merges_ is still empty and the next call tries
    // again.
    merges_ = std::move(m);
    return *merges_;
}

namespace {

struct CodePoint {
    char32_t cp;
    std::size_t begin;  // byte offset in the text
    std::size_t end;
};

// Lenient decoding that does not check continuation bytes. A stray byte, or a lead byte whose
// sequence would run past the end, becomes an entry of length 1, so the entries cover the text
// without gaps and no byte is lost.
std::vector<CodePoint> split_code_points(std::string_view s) {
    std::vector<CodePoint> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back({cp, i, i + len});
        i += len;
    }
    return out;
}

// GPT-2's pre-splitting pattern, 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+,
// as byte ranges of the text.
std::vector<std::pair<std::size_t, std::size_t>> pre_split(std::string_view text) {
    const auto cps = split_code_points(text);
    const std::size_t n = cps.size();
    auto cls = [&](std::size_t i) { return char_class(cps[i].cp); };
    auto space = [&](std::size_t i) { return is_unicode_space(cps[i].cp); };
    auto other = [&](std::size_t i) { return !space(i) && cls(i) == CharClass::other; };
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    // Takes code point indexes with `to` exclusive, stores byte offsets, and moves the scan on to
    // `to`. The range must not be empty, as cps[to - 1] is read.
    auto emit = [&](std::size_t from, std::size_t to) {
        out.emplace_back(cps[from].begin, cps[to - 1].end);
        i = to;
    };
    while (i < n) {
        const char32_t c = cps[i].cp;
        if (c == U'\'' && i + 1 < n) {
            static const char32_t* const endings[] = {U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"};
            bool matched = false;
            for (const char32_t* e : endings) {
                std::size_t k = 0;
                while (e[k] && i + 1 + k < n && cps[i + 1 + k].cp == e[k]) ++k;
                // The terminating zero was reached, so the whole ending matched. What follows is
                // not examined: "'so" gives "'s" and then "o".
                if (!e[k]) {
                    emit(i, i + 1 + k);
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        // An optional single space before a run of letters, numbers or other symbols.
        const std::size_t start = i;
        // Only U+0020 is attached, and only when the next character is not white space; a tab
        // never joins a word.
        std::size_t j = (c == U' ' && i + 1 < n && !space(i + 1)) ? i + 1 : i;
        if (!space(j)) {
            if (cls(j) == CharClass::letter) {
                while (j < n && cls(j) == CharClass::letter) ++j;
            } else if (cls(j) == CharClass::number) {
                while (j < n && cls(j) == CharClass::number) ++j;
            } else {
                while (j < n && other(j)) ++j;
            }
            emit(start, j);
            continue;
        }
        // White space: a run followed by more text leaves its last character to that text.
        std::size_t k = i;
        while (k < n && space(k)) ++k;
        // The character given back is usually the space that the next word takes along. A run of
        // one is emitted whole, as it would otherwise be empty and the scan would stand still; a
        // run at the end of the text also stays whole.
        if (k < n && k - i > 1) --k;
        emit(i, k);
    }
    return out;
}

}  // namespace

std::vector<int> Tokenizer::encode(std::string_view text) const {
    // Special tokens named in the text are tokens of their own, as in the reference; the text
    // between them is encoded piece by piece.
    std::vector<int> out;
    std::size_t plain_from = 0;
    for (std::size_t at = text.find("<|"); at != std::string_view::npos; at = text.find("<|", at + 1)) {
        const std::size_t close = text.find("|>", at + 2);
        if (close == std::string_view::npos) break;
        const int special = id(text.substr(at, close + 2 - at));
        // An unknown name has id -1 and an ordinary piece lies below eot, so both stay plain text.
        // The search resumes one byte on, which finds the token inside "a<|b<|endoftext|>" after
        // the longer candidate starting at byte 1 has failed.
        if (special < eot) continue;
        encode_plain(text.substr(plain_from, at - plain_from), out);
        out.push_back(special);
        plain_from = close + 2;
        // The loop adds 1, so the search continues just behind the closing mark.
        at = close + 1;
    }
    encode_plain(text.substr(plain_from), out);
    return out;
}

// Appends to `out`. Empty text returns before merges() is called, so input made only of special
// tokens needs no tokenizer.json.
void Tokenizer::encode_plain(std::string_view text, std::vector<int>& out) const {
    if (text.empty()) return;
    const Merges& m = merges();
    std::vector<int> symbols;
    for (const auto& [begin, end] : pre_split(text)) {
        symbols.clear();
        // Every range starts as one symbol per byte, not per character; merges do not cross the
        // border of a range.
        for (std::size_t i = begin; i < end; ++i) symbols.push_back(m.byte_piece[static_cast<unsigned char>(text[i])]);
        // Join the adjacent pair of the lowest rank until no pair is a merge.
        while (symbols.size() > 1) {
            int best_rank = INT_MAX, best_merged = -1;
            std::size_t best_at = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto it = m.pairs.find(Merges::key(symbols[i], symbols[i + 1]));
                // The strict comparison keeps the leftmost of equal ranks. With (l, o) at rank 5
                // and (o, w) at rank 2, the symbols l, o, w become l, ow, and the next pass looks
                // for (l, ow).
                if (it != m.pairs.end() && it->second.first < best_rank) {
                    best_rank = it->second.first;
                    best_merged = it->second.second;
                    best_at = i;
                }
            }
            if (best_merged < 0) break;
            symbols[best_at] = best_merged;
            // The merged id has replaced the left symbol, so the right one goes. The list shrinks
            // by one each pass, which bounds the loop.
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
        }
        out.insert(out.end(), symbols.begin(), symbols.end());
    }
}

}  // namespace hakowake::asr
