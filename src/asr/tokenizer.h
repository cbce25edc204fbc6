// The Whisper vocabulary: byte-level BPE pieces by id, the special tokens found by name, and the
// decoding of token ids to UTF-8 text the way faster-whisper's tokenizer does it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

class Tokenizer {
public:
    // Reads vocabulary.json (a JSON list), vocabulary.txt (one piece a line) or, failing both,
    // tokenizer.json from the model directory. Throws ModelError.
    static Tokenizer load(const std::filesystem::path& model_dir);
    static Tokenizer from_pieces(std::vector<std::string> pieces);

    std::size_t size() const { return pieces_.size(); }
    const std::string& piece(int id) const { return pieces_.at(static_cast<std::size_t>(id)); }
    // The id of a piece such as "<|ja|>", or -1.
    int id(std::string_view piece) const;

    // The text of the tokens below <|endoftext|> (the others are skipped): pieces joined, mapped
    // back to bytes, and read as UTF-8 with every ill-formed part replaced by U+FFFD, so that
    // a character split over two tokens comes out whole and a lone half does not break the text.
    std::string decode(std::span<const int> tokens) const;

    // The token ids of `text` as faster-whisper's tokenizer.encode gives them (GPT-2's pattern
    // splits the text, byte-level BPE with the merges of tokenizer.json joins the pieces).
    // Special-token names in the text ("<|ja|>") are those tokens. Throws ModelError when the
    // model folder has no usable tokenizer.json; reads it on the first call.
    std::vector<int> encode(std::string_view text) const;

    // The UTF-8 bytes of one piece (before any repair), for callers that join bytes themselves.
    std::string piece_bytes(int id) const;

    int eot = -1;            // <|endoftext|>
    int sot = -1;            // <|startoftranscript|>
    int transcribe = -1;     // <|transcribe|>
    int translate = -1;      // <|translate|>
    int sot_lm = -1;         // <|startoflm|>
    int sot_prev = -1;       // <|startofprev|>
    int no_speech = -1;      // <|nospeech|> (or <|nocaptions|> in older vocabularies)
    int no_timestamps = -1;  // <|notimestamps|>
    int timestamp_begin = -1;

private:
    struct Merges;
    void find_specials();
    const Merges& merges() const;
    void encode_plain(std::string_view text, std::vector<int>& out) const;

    std::filesystem::path merges_file_;  // tokenizer.json, when the folder has one
    mutable std::shared_ptr<const Merges> merges_;

    std::vector<std::string> pieces_;
    std::unordered_map<std::string, int> ids_;
};

// Repairs UTF-8 the way Rust's from_utf8_lossy does (one U+FFFD per maximal ill-formed part).
std::string repair_utf8(std::string_view bytes);

}  // namespace hakowake::asr
