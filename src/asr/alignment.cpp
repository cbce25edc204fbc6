/*
 * Finds when the words of a known transcript were spoken, and how likely given texts are for a
 * stretch of audio. Both feed the decoder tokens that are already fixed and read its predictions,
 * where row r predicts token r + 1. For times, add_word_timestamps joins the segments' text,
 * find_alignment turns cross-attention into a token-by-time matrix, negative_dtw finds a path
 * through it, and the words are dealt back to their segments; restore_speech_timestamps then maps
 * those times, so it runs last. For scores, score_audio encodes the samples and passes them to
 * forced_score or forced_scores.
 */
#include "asr/alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "asr/features.h"
#include "asr/transformer.h"

namespace hakowake::asr {

namespace {

constexpr double kTokensPerSecond = 50;  // encoder positions per second (0.02 s each)

std::size_t sequence_length(unsigned char c);

// Decodes UTF-8 without validating it. A stray continuation byte becomes a code point of its own,
// and a sequence cut off by the end of the string is built from the bytes present. It steps by
// sequence_length, as strip does, so the two agree on the number of code points.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int len = static_cast<int>(sequence_length(c));
        // The lead byte gives its low bits and each continuation byte adds six more: E3 81 82
        // starts as 3, becomes 3 * 64 + 1 = 193, then 193 * 64 + 2 = 12354, which is U+3042.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Takes code points, not bytes: 0x85 and 0xa0 also occur as continuation bytes inside other
// characters, so a bytewise test would cut those apart.
bool is_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Reads the length from the lead byte's top bits: E3 >> 4 is 14, so 3. Continuation and invalid
// bytes count as 1, which keeps the loops that step by this value moving forward.
std::size_t sequence_length(unsigned char c) {
    return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

// Python's str.strip(): surrounding white space removed.
std::string strip(const std::string& s) {
    std::vector<std::size_t> starts;  // byte offset of each code point
    for (std::size_t i = 0; i < s.size(); i += sequence_length(static_cast<unsigned char>(s[i]))) starts.push_back(i);
    // The extra entry maps the index one past the last code point to the end of the string. For
    // text that is all white space both b and e land there, and the result is empty.
    starts.push_back(s.size());
    const std::u32string cps = code_points(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_space(cps[b])) ++b;
    while (e > b && is_space(cps[e - 1])) --e;
    const std::size_t from = starts[std::min(b, starts.size() - 1)],
                      to = std::min(starts[std::min(e, starts.size() - 1)], s.size());
    return s.substr(from, to - from);
}

// Python's `part in text` for strings: true for the empty part.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool starts_with_space(const std::string& s) { return !s.empty() && s.front() == ' '; }
bool ends_with_space(const std::string& s) { return !s.empty() && s.back() == ' '; }

double round2(double x) { return detail::round_decimal(x, 2); }

// Takes its own copy because it sorts. The input must not be empty, which add_word_timestamps
// checks first. An even count averages the middle pair: 0.2, 0.4, 0.6, 0.8 gives 0.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// These languages are written without spaces between words, so find_alignment makes a word of each
// smallest run of tokens that decodes to whole characters.
bool splits_on_unicode(const std::string& language) {
    static const char* const languages[] = {"zh", "ja", "th", "lo", "my", "yue"};
    return std::find(std::begin(languages), std::end(languages), language) != std::end(languages);
}

}  // namespace

// Runs a fixed sequence through the decoder once and reads how probable each following token was.
// N tokens give N - 1 rows of log probabilities, since nothing follows the last. The attention
// still covers all N, because the last token is fed too. Too short or too long a sequence, or
// missing alignment heads when attention is asked for, throws before any decoding.
TeacherForcedPass teacher_forced_pass(const Model& m, DecoderState state, std::span<const int> tokens,
                                      bool with_attention) {
    if (tokens.size() < 2) throw std::invalid_argument("teacher_forced_pass: at least two tokens are needed");
    if (tokens.size() > static_cast<std::size_t>(m.text_ctx))
        throw std::length_error("teacher_forced_pass: the sequence exceeds the decoder's context");
    if (with_attention && m.config.alignment_heads.empty())
        throw ModelError("the model's config.json lists no alignment_heads; word times need them");
    CrossAttentionCapture capture;
    if (with_attention) capture.heads = m.config.alignment_heads;
    const std::vector<float> hidden = decode_tokens(m, state, tokens, with_attention ? &capture : nullptr);

    TeacherForcedPass pass;
    const std::int64_t rows = static_cast<std::int64_t>(tokens.size()) - 1;
    pass.log_probs.resize(static_cast<std::size_t>(rows));
    pass.text_log_probs.resize(static_cast<std::size_t>(rows));
    const int eot = m.tokenizer.eot;
    const std::int64_t block = 16;  // rows of logits at a time: the whole vocabulary is large
    // With 40 tokens there are 39 rows, projected as 0-15, 16-31 and 32-38, so at most 16 rows of
    // logits are held at once.
    for (std::int64_t r0 = 0; r0 < rows; r0 += block) {
        const std::int64_t r1 = std::min(rows, r0 + block);
        const std::vector<float> logits = project(m, hidden.data() + r0 * m.d_model, r1 - r0);
        for (std::int64_t r = r0; r < r1; ++r) {
            const float* row = logits.data() + (r - r0) * m.vocab;
            const int next = tokens[static_cast<std::size_t>(r + 1)];
            // Normalised over the whole vocabulary, special tokens included.
            pass.log_probs[static_cast<std::size_t>(r)] = row[next] - log_sum_exp(row, m.vocab);
            // Normalised over the ids below eot alone, so special tokens take no share of the
            // probability. A next token from eot upwards has no place in that distribution and
            // gets minus infinity.
            pass.text_log_probs[static_cast<std::size_t>(r)] =
                next < eot ? row[next] - log_sum_exp(row, eot) : -std::numeric_limits<float>::infinity();
        }
    }
    if (with_attention) {
        pass.attention = std::move(capture.scores);
        pass.heads = static_cast<int>(capture.heads.size());
    }
    return pass;
}

namespace detail {

// Finds the monotonic path from the first to the last cell of an n by m row-major matrix that
// collects the largest sum of x, by minimising the negated values. The table has an extra row and
// column for the border, so table cell (i, j) stands for x at (i - 1, j - 1). The path comes back
// in forward order with zero-based pairs.
std::vector<std::pair<int, int>> negative_dtw(const float* x, int n, int m) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::size_t w = static_cast<std::size_t>(m) + 1;
    std::vector<float> cost((static_cast<std::size_t>(n) + 1) * w, inf);
    std::vector<signed char> trace((static_cast<std::size_t>(n) + 1) * w, -1);
    // Only the corner is free and the rest of the border stays infinite, which forces the path to
    // begin at the first cell.
    cost[0] = 0;
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= n; ++i) {
            // c0 comes diagonally (next token, next frame), c1 from the row above (next token,
            // same frame), c2 from the column before (same token, next frame).
            const float c0 = cost[(i - 1) * w + (j - 1)];
            const float c1 = cost[(i - 1) * w + j];
            const float c2 = cost[i * w + (j - 1)];
            float c;
            signed char t;
            // Ties go to the step along time, as in the reference.
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                // Reached on ties as well. For the matrix 1 0 / 0 1 the three costs at the last
                // cell are all -1, so the path is (0,0), (1,0), (1,1) and not the plain diagonal.
                c = c2;
                t = 2;
            }
            cost[i * w + j] = -x[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(m) + (j - 1)] + c;
            trace[i * w + j] = t;
        }
    }
    // The border's directions lead back to the corner: along row 0 the walk can only go left,
    // along column 0 only up.
    for (int k = 0; k <= m; ++k) trace[static_cast<std::size_t>(k)] = 2;
    for (int k = 0; k <= n; ++k) trace[static_cast<std::size_t>(k) * w] = 1;
    std::vector<std::pair<int, int>> path;
    int i = n, j = m;
    // Walks back from the last cell. Each step lowers at least one index, so it ends after at most
    // n + m steps; the pairs are collected backwards and reversed below.
    while (i > 0 || j > 0) {
        path.emplace_back(i - 1, j - 1);
        const signed char t = trace[static_cast<std::size_t>(i) * w + static_cast<std::size_t>(j)];
        if (t == 0) {
            --i;
            --j;
        } else if (t == 1) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(path.begin(), path.end());
    return path;
}

namespace {

// The middle of seven values by a sorting network of 16 exchanges: the same value nth_element
// finds, without its branches, and in a loop the compiler turns into vector instructions.
void median_of_seven(const float* padded, std::int64_t cols, float* out) {
    // Position j reads padded[j] to padded[j + 6], so the input needs cols + 6 values. The output
    // must be a separate buffer, as later positions still read the values around earlier ones.
    for (std::int64_t j = 0; j < cols; ++j) {
        float a0 = padded[j], a1 = padded[j + 1], a2 = padded[j + 2], a3 = padded[j + 3], a4 = padded[j + 4],
              a5 = padded[j + 5], a6 = padded[j + 6];
        auto order = [](float& lo, float& hi) {
            const float l = std::min(lo, hi);
            hi = std::max(lo, hi);
            lo = l;
        };
        order(a0, a6), order(a2, a3), order(a4, a5);
        order(a0, a2), order(a1, a4), order(a3, a6);
        order(a0, a1), order(a2, a5), order(a3, a4);
        order(a1, a2), order(a4, a6);
        order(a2, a3), order(a4, a5);
        order(a3, a4);
        // Only a3 has to be final here; the other six places need not be in order.
        out[j] = a3;
    }
}

}  // namespace

// Replaces each value with the median of the `width` values around it in its row, in place. Rows
// are independent, so the caller can pass heads and tokens flattened into one row count.
void median_filter(std::vector<float>& x, std::int64_t rows, std::int64_t cols, int width) {
    const std::int64_t rank = width / 2;
    // Reflection borrows `rank` values from beyond the edge value, so a row this short has too few
    // and is left unfiltered.
    if (cols <= rank) return;
    // Each row with `rank` values reflected at both ends (numpy's "reflect": the edge not repeated).
    std::vector<float> padded(static_cast<std::size_t>(cols + 2 * rank)), window(static_cast<std::size_t>(width));
    for (std::int64_t r = 0; r < rows; ++r) {
        float* data = x.data() + r * cols;
        for (std::int64_t i = 0; i < cols + 2 * rank; ++i) {
            // With cols = 5 and rank = 3 the source indices are 3 2 1 0 1 2 3 4 3 2 1. On the
            // right, read = 5 becomes 5 - 0 - 2 = 3, which skips the edge value 4.
            std::int64_t read = std::abs(i - rank);
            if (read >= cols) read = cols - (read - cols) - 2;
            padded[static_cast<std::size_t>(i)] = data[read];
        }
        if (width == 7) {
            // Writing straight into the row is possible because its old values were already copied
            // to `padded`.
            median_of_seven(padded.data(), cols, data);
            continue;
        }
        for (std::int64_t j = 0; j < cols; ++j) {
            // Copied afresh for each position, since nth_element reorders the window.
            std::copy_n(padded.data() + j, width, window.data());
            std::nth_element(window.begin(), window.begin() + rank, window.end());
            data[j] = window[static_cast<std::size_t>(rank)];
        }
    }
}

// Groups tokens into the shortest runs that decode to whole characters. One character's bytes may
// be spread over several tokens, and a partial run shows up as U+FFFD in the decoded text, so
// tokens are gathered until that mark is gone.
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_tokens_on_unicode(
    const Tokenizer& tokenizer, std::span<const int> tokens) {
    const std::u32string full = code_points(tokenizer.decode(tokens));
    constexpr char32_t replacement = 0xFFFD;
    std::vector<std::string> words;
    std::vector<std::vector<int>> word_tokens;
    std::vector<int> current;
    std::size_t offset = 0;  // code points of the words so far
    for (int token : tokens) {
        current.push_back(token);
        const std::string decoded = tokenizer.decode(current);
        const std::u32string cps = code_points(decoded);
        const auto broken = std::find(cps.begin(), cps.end(), replacement);
        bool whole = broken == cps.end();
        if (!whole) {
            // U+FFFD may also belong to the text itself. If the words so far hold 4 code points
            // and the mark is at index 1 of this run, code point 5 of the full text decides: the
            // same mark there means the run is complete.
            const std::size_t at = static_cast<std::size_t>(broken - cps.begin()) + offset;
            whole = at < full.size() && full[at] == replacement;
        }
        if (whole) {
            words.push_back(decoded);
            word_tokens.push_back(std::move(current));
            // A moved-from vector has an unspecified value; clear makes it a known empty one for
            // the next run.
            current.clear();
            offset += cps.size();
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

// Joins the character-level pieces into words: " wake" followed by "ful" becomes " wakeful", while
// a following "," stands alone until merge_punctuations. The text and token lists stay parallel,
// and their tokens in sequence are those of the pieces.
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_tokens_on_spaces(const Tokenizer& tokenizer,
                                                                                          std::span<const int> tokens) {
    auto [subwords, subword_tokens] = split_tokens_on_unicode(tokenizer, tokens);
    static const std::string_view ascii_punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    std::vector<std::string> words;
    std::vector<std::vector<int>> word_tokens;
    for (std::size_t i = 0; i < subwords.size(); ++i) {
        // Ids from eot upwards are special tokens and must not be glued to a word; find_alignment
        // relies on this to keep the closing eot in a group of its own.
        const bool special = subword_tokens[i].front() >= tokenizer.eot;
        const bool with_space = starts_with_space(subwords[i]);
        // A substring test, not a test of each character: "," matches, but "..." is no run of the
        // list and joins the word before it. A piece that is only white space strips to nothing,
        // which matches too, so it starts a new word.
        const bool punctuation = contains(ascii_punctuation, strip(subwords[i]));
        if (special || with_space || punctuation || words.empty()) {
            words.push_back(subwords[i]);
            word_tokens.push_back(subword_tokens[i]);
        } else {
            words.back() += subwords[i];
            word_tokens.back().insert(word_tokens.back().end(), subword_tokens[i].begin(), subword_tokens[i].end());
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

// Moves opening marks into the word after them and closing marks into the word before. Emptied
// entries stay in the list with no text and no tokens, so the total token count by which
// add_word_timestamps deals out words is unchanged. The receiving word keeps its own start and
// end.
void merge_punctuations(std::vector<TimedWord>& a, std::string_view prepended, std::string_view appended) {
    if (a.size() >= 2) {
        // Goes right to left with j on the word that receives marks. j stays put after a merge, so
        // several opening marks in a row all gather in the same word, in their written order.
        std::ptrdiff_t i = static_cast<std::ptrdiff_t>(a.size()) - 2;
        std::ptrdiff_t j = static_cast<std::ptrdiff_t>(a.size()) - 1;
        while (i >= 0) {
            TimedWord& previous = a[static_cast<std::size_t>(i)];
            TimedWord& following = a[static_cast<std::size_t>(j)];
            if (starts_with_space(previous.word) && contains(prepended, strip(previous.word))) {
                following.word = previous.word + following.word;
                std::vector<int> tokens = previous.tokens;
                tokens.insert(tokens.end(), following.tokens.begin(), following.tokens.end());
                following.tokens = std::move(tokens);
                previous.word.clear();
                previous.tokens.clear();
            } else {
                j = i;
            }
            --i;
        }
    }
    // Goes left to right with i on the receiving word, so "yes", "!", "?" becomes "yes!?" if both
    // marks are in `appended`. An entry emptied above is a match as well: it adds nothing, and i
    // stays on the word before it.
    std::size_t i = 0, j = 1;
    while (j < a.size()) {
        TimedWord& previous = a[i];
        TimedWord& following = a[j];
        if (!ends_with_space(previous.word) && contains(appended, following.word)) {
            previous.word += following.word;
            previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
            following.word.clear();
            following.tokens.clear();
        } else {
            i = j;
        }
        ++j;
    }
}

}  // namespace detail

// Times the words of a text by how the decoder's attention moves over the audio as it reads the
// tokens. Times are in seconds from the start of the window. The result is empty when there is no
// text or less than one encoder position of audio; errors from teacher_forced_pass go through to
// the caller.
std::vector<TimedWord> find_alignment(const Model& m, DecoderState window, std::span<const int> start_sequence,
                                      std::span<const int> text_tokens, std::int64_t num_frames,
                                      const std::string& language, int median_filter_width) {
    const Tokenizer& tok = m.tokenizer;
    std::vector<int> sequence(start_sequence.begin(), start_sequence.end());
    sequence.push_back(tok.no_timestamps);
    sequence.insert(sequence.end(), text_tokens.begin(), text_tokens.end());
    sequence.push_back(tok.eot);

    std::vector<int> with_end(text_tokens.begin(), text_tokens.end());
    // The closing eot takes part in the alignment because the moment the path reaches it is the
    // end of the last word.
    with_end.push_back(tok.eot);
    auto [words, word_tokens] = splits_on_unicode(language) ? detail::split_tokens_on_unicode(tok, with_end)
                                                            : detail::split_tokens_on_spaces(tok, with_end);
    // Without text, the group made of eot is the only one.
    if (word_tokens.size() <= 1) return {};

    // Two feature frames make one encoder position: 301 frames give 150 positions, or 3 seconds.
    const std::int64_t frames = std::min<std::int64_t>(num_frames / 2, m.audio_ctx);
    // A window shorter than one encoder step has nothing to align against.
    if (frames <= 0) return {};

    const TeacherForcedPass pass = teacher_forced_pass(m, std::move(window), sequence, true);
    const std::int64_t rows = static_cast<std::int64_t>(sequence.size());
    const std::int64_t heads = pass.heads;

    // Per head: softmax over the audio's frames, standardised over the tokens, median-filtered
    // along time; then the mean over the heads.
    std::vector<float> w(static_cast<std::size_t>(heads * rows * frames));
    for (std::int64_t h = 0; h < heads; ++h)
        for (std::int64_t r = 0; r < rows; ++r) {
            // The source rows are audio_ctx wide, but only the first `frames` values are copied.
            // The softmax then spreads its weight over the real audio, with no share for the
            // padding after it.
            const float* src = pass.attention.data() + (h * rows + r) * m.audio_ctx;
            float* dst = w.data() + (h * rows + r) * frames;
            std::copy_n(src, frames, dst);
            softmax_row(dst, frames);
        }
    for (std::int64_t h = 0; h < heads; ++h)
        for (std::int64_t f = 0; f < frames; ++f) {
            // Standardising down the tokens at one frame removes attention that the tokens share:
            // a frame that draws them all alike no longer stands out, and what remains shows which
            // token favours it.
            float sum = 0, sum_squares = 0;
            for (std::int64_t r = 0; r < rows; ++r) {
                const float v = w[static_cast<std::size_t>((h * rows + r) * frames + f)];
                sum += v;
                sum_squares += v * v;
            }
            const float mean = sum / static_cast<float>(rows);
            // Rounding can push this difference slightly below zero, where the square root would
            // give NaN.
            const float variance = std::max(sum_squares / static_cast<float>(rows) - mean * mean, 0.0f);
            const float rstd = 1.0f / std::sqrt(variance);
            for (std::int64_t r = 0; r < rows; ++r) {
                float& v = w[static_cast<std::size_t>((h * rows + r) * frames + f)];
                v = (v - mean) * rstd;
            }
        }
    detail::median_filter(w, heads * rows, frames, median_filter_width);
    // Row `offset` belongs to no_timestamps, the token whose output predicts the first text token.
    // From there text_tokens.size() + 1 rows are used, the last being the one that predicts eot;
    // the start sequence and the row of eot itself drop out.
    const std::int64_t offset = static_cast<std::int64_t>(start_sequence.size());
    const std::int64_t text_rows = static_cast<std::int64_t>(text_tokens.size()) + 1;
    std::vector<float> matrix(static_cast<std::size_t>(text_rows * frames), 0.0f);
    for (std::int64_t h = 0; h < heads; ++h)
        for (std::int64_t r = 0; r < text_rows; ++r) {
            const float* src = w.data() + (h * rows + offset + r) * frames;
            float* dst = matrix.data() + r * frames;
            for (std::int64_t f = 0; f < frames; ++f) dst[f] += src[f];
        }
    for (float& v : matrix) v /= static_cast<float>(heads);

    const auto path = detail::negative_dtw(matrix.data(), static_cast<int>(text_rows), static_cast<int>(frames));
    // The time where the path enters each row: the start of that token.
    std::vector<double> jump_times;
    // The path passes through each row, so this yields one time per text token plus one for eot. A
    // row entered at frame 25 starts at 0.5 s.
    for (std::size_t k = 0; k < path.size(); ++k)
        if (k == 0 || path[k].first != path[k - 1].first)
            jump_times.push_back(static_cast<double>(path[k].second) / kTokensPerSecond);

    std::vector<TimedWord> out;
    std::size_t boundary = 0;
    // The last group is eot and is not returned. If the groups hold 1, 2 and 1 tokens, the first
    // word runs from jump 0 to jump 1 and the second from jump 1 to jump 3, where eot begins.
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        const std::size_t next = boundary + word_tokens[k].size();
        TimedWord word;
        word.word = std::move(words[k]);
        word.tokens = std::move(word_tokens[k]);
        word.start = jump_times.at(boundary);
        word.end = jump_times.at(next);
        double sum = 0;
        // The mean of the token probabilities, not of their logarithms. Adding `offset` reaches
        // the row that predicts text token t.
        for (std::size_t t = boundary; t < next; ++t)
            sum += std::exp(static_cast<double>(pass.text_log_probs.at(static_cast<std::size_t>(offset) + t)));
        word.probability = sum / static_cast<double>(next - boundary);
        out.push_back(std::move(word));
        boundary = next;
    }
    return out;
}

// Aligns the text of all segments in one decoder pass, shortens implausibly long words, merges
// punctuation, and writes words and adjusted times into the segments. The returned end of the last
// speech is meant as last_speech_timestamp for the next call; it comes back unchanged if no
// segment received words.
double add_word_timestamps(const Model& m, DecoderState window, std::span<const int> start_sequence,
                           std::vector<AlignedSegment>& segments, double time_offset, std::int64_t num_frames,
                           double last_speech_timestamp, const std::string& language, const Punctuation& punctuation) {
    if (segments.empty()) return last_speech_timestamp;
    const int eot = m.tokenizer.eot;
    std::vector<int> text_tokens;
    std::vector<std::size_t> segment_lengths;
    for (const auto& s : segments) {
        std::size_t n = 0;
        for (int t : s.tokens)
            if (t < eot) {
                text_tokens.push_back(t);
                ++n;
            }
        segment_lengths.push_back(n);
    }
    std::vector<TimedWord> alignment =
        find_alignment(m, std::move(window), start_sequence, text_tokens, num_frames, language);

    std::vector<double> durations;
    // Words of zero length would pull the median down, so they are left out.
    for (const auto& w : alignment)
        if (w.end - w.start != 0) durations.push_back(w.end - w.start);
    // Capped at 0.7 s, so max_duration is at most 1.4 s however slow the speech.
    const double median_duration = std::min(0.7, durations.empty() ? 0.0 : median(durations));
    const double max_duration = median_duration * 2;
    if (!durations.empty()) {
        // Words at sentence ends (the mark itself, or the word after it) last at most twice the
        // median word.
        static const std::string_view sentence_end_marks = ".\u3002!\uff01?\uff1f";
        // Pauses tend to be absorbed here. With a median of 0.3 s the limit is 0.6 s: a "." from
        // 2.0 to 5.0 then ends at 2.6, and a word after it from 5.0 to 7.0 starts at 6.4.
        for (std::size_t i = 1; i < alignment.size(); ++i) {
            if (alignment[i].end - alignment[i].start > max_duration) {
                if (contains(sentence_end_marks, alignment[i].word))
                    alignment[i].end = alignment[i].start + max_duration;
                else if (contains(sentence_end_marks, alignment[i - 1].word))
                    alignment[i].start = alignment[i].end - max_duration;
            }
        }
    }
    // Has to follow the loop above, which recognises sentence ends by marks that are still entries
    // of their own.
    detail::merge_punctuations(alignment, punctuation.prepended, punctuation.appended);

    std::size_t word_index = 0;
    for (std::size_t si = 0; si < segments.size(); ++si) {
        AlignedSegment& segment = segments[si];
        std::size_t saved_tokens = 0;
        std::vector<TimedWord> words;
        // Takes words until their tokens cover the segment's count. A word is not split: it goes
        // whole to the segment that reaches it first. Emptied entries add no tokens and are passed
        // over.
        while (word_index < alignment.size() && saved_tokens < segment_lengths[si]) {
            const TimedWord& timing = alignment[word_index];
            if (!timing.word.empty()) {
                TimedWord w = timing;
                // The alignment counts from the start of the window; time_offset moves it onto the
                // time line of the segments.
                w.start = round2(time_offset + timing.start);
                w.end = round2(time_offset + timing.end);
                words.push_back(std::move(w));
            }
            saved_tokens += timing.tokens.size();
            ++word_index;
        }
        if (!words.empty()) {
            // The first and second word after a pause last at most twice the median word.
            if (words[0].end - last_speech_timestamp > median_duration * 4 &&
                (words[0].end - words[0].start > max_duration ||
                 (words.size() > 1 && words[1].end - words[0].start > max_duration * 2))) {
                // Runs before the first word's start is set, because that start is measured back
                // from the end chosen here. If the second word ends at 15.0 and the limit is 0.6,
                // the boundary is max(7.5, 14.4) = 14.4, and the first word then starts at 13.8.
                if (words.size() > 1 && words[1].end - words[1].start > max_duration) {
                    const double boundary = std::max(words[1].end / 2, words[1].end - max_duration);
                    words[0].end = words[1].start = boundary;
                }
                words[0].start = std::max(0.0, words[0].end - max_duration);
            }
            // A first word much longer than the segment says begins where the segment does.
            if (segment.start < words[0].end && segment.start - 0.5 > words[0].start) {
                // Applies when the word starts over half a second before the segment. For a
                // segment from 5.0, a word from 4.0 to 5.2 and a median of 0.3, the word now
                // starts at min(4.9, 5.0) = 4.9; the segment keeps its start.
                words[0].start = std::max(0.0, std::min(words[0].end - median_duration, segment.start));
            } else {
                segment.start = words[0].start;
            }
            if (segment.end > words.back().start && segment.end + 0.5 < words.back().end) {
                // The mirror image at the end: with the segment ending at 8.0 and the last word
                // from 7.8 to 9.0, a median of 0.3 gives max(8.1, 8.0) = 8.1. Otherwise the
                // segment takes the word's end.
                words.back().end = std::max(words.back().start + median_duration, segment.end);
            } else {
                segment.end = words.back().end;
            }
            // Updated per segment, so the pause test for the next one measures from this adjusted
            // end.
            last_speech_timestamp = segment.end;
        }
        segment.words = std::move(words);
    }
    return last_speech_timestamp;
}

// Converts times through the map, in place, so it must run once per segment list. Where there are
// words, the segment's bounds are taken from the converted words, which keeps them in agreement; a
// segment without words has its own bounds converted. An empty map changes nothing.
void restore_speech_timestamps(std::vector<AlignedSegment>& segments, const SpeechTimestampsMap& map) {
    if (map.empty()) return;
    for (auto& segment : segments) {
        if (segment.words.empty()) {
            segment.start = map.original_time(segment.start);
            segment.end = map.original_time(segment.end, true);
            continue;
        }
        for (auto& word : segment.words) std::tie(word.start, word.end) = map.original_word_times(word.start, word.end);
        segment.start = segment.words.front().start;
        segment.end = segment.words.back().end;
    }
}

// Puts the earlier text before the start sequence, introduced by sot_prev. Without a prompt the
// marker is left out as well.
std::vector<int> start_sequence_with_prompt(const Model& m, std::span<const int> sot_sequence,
                                            std::span<const int> prompt_tokens) {
    std::vector<int> start;
    if (!prompt_tokens.empty()) {
        start.push_back(m.tokenizer.sot_prev);
        // Keeps the newest prompt tokens, and with the marker they fill at most half the context:
        // for text_ctx = 448 that is 223 tokens plus sot_prev, 224 in all.
        const std::size_t keep =
            std::min<std::size_t>(prompt_tokens.size(), static_cast<std::size_t>(m.text_ctx / 2 - 1));
        start.insert(start.end(), prompt_tokens.end() - static_cast<std::ptrdiff_t>(keep), prompt_tokens.end());
    }
    start.insert(start.end(), sot_sequence.begin(), sot_sequence.end());
    return start;
}

// Scores one text in a single pass. The closing eot is fed but gets no entry in the result, and an
// empty text has a mean of NaN, so callers must not compare it as a number.
ForcedScore forced_score(const Model& m, std::span<const float> encoder_output, std::span<const int> start_sequence,
                         std::span<const int> text_tokens) {
    std::vector<int> sequence(start_sequence.begin(), start_sequence.end());
    sequence.push_back(m.tokenizer.no_timestamps);
    const std::size_t offset = start_sequence.size();
    sequence.insert(sequence.end(), text_tokens.begin(), text_tokens.end());
    sequence.push_back(m.tokenizer.eot);
    const TeacherForcedPass pass = teacher_forced_pass(m, start_decoding(m, encoder_output), sequence, false);
    ForcedScore score;
    double sum = 0;
    for (std::size_t t = 0; t < text_tokens.size(); ++t) {
        // Index `offset` is the row of no_timestamps, which predicts the first text token.
        const float lp = pass.text_log_probs[offset + t];
        score.log_probs.push_back(lp);
        sum += lp;
    }
    score.mean_log_prob =
        text_tokens.empty() ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(text_tokens.size());
    return score;
}

// Gives several candidates the kind of score forced_score gives one, sharing the decoder work.
// Results are in the order of the candidates. If the longest does not fit the context, the call
// throws for the whole set.
std::vector<ForcedScore> forced_scores(const Model& m, std::span<const float> encoder_output,
                                       std::span<const int> start_sequence,
                                       const std::vector<std::vector<int>>& candidates) {
    const Tokenizer& tok = m.tokenizer;
    std::vector<int> prefix(start_sequence.begin(), start_sequence.end());
    prefix.push_back(tok.no_timestamps);
    std::size_t longest = 0;
    for (const auto& c : candidates) longest = std::max(longest, c.size());
    // The limit of the one-pass scoring, which feeds <|endoftext|> too.
    if (prefix.size() + longest + 1 > static_cast<std::size_t>(m.text_ctx))
        throw std::length_error("forced_scores: the sequence exceeds the decoder's context");

    // The tokens every candidate begins with (the words heard before a marker, its first
    // character) join the start sequence: their rows go through the decoder and onto the vocabulary
    // once, not once per candidate. Each candidate keeps a token of its own.
    std::size_t common = 0;
    // For {5, 6, 7} and {5, 6, 8, 9} the common part is 2 tokens. For {5, 6} and {5, 6, 7} it
    // stops at 1, as the shorter one must keep a token. Writing common + 1 < shortest also copes
    // with an empty candidate, where shortest - 1 would wrap around.
    if (candidates.size() > 1) {
        std::size_t shortest = longest;
        for (const auto& c : candidates) shortest = std::min(shortest, c.size());
        auto shared = [&](std::size_t i) {
            return std::all_of(candidates.begin(), candidates.end(),
                               [&](const std::vector<int>& c) { return c[i] == candidates[0][i]; });
        };
        while (common + 1 < shortest && shared(common)) ++common;
        prefix.insert(prefix.end(), candidates[0].begin(), candidates[0].begin() + static_cast<std::ptrdiff_t>(common));
    }

    DecoderState state = start_decoding(m, encoder_output);
    std::vector<float> prefix_last;  // the start sequence's last hidden row, which predicts each first token
    std::vector<float> common_log_probs;
    // The norm is passed in because one row can serve many candidates: the row predicting their
    // first own token is normalised once per group.
    auto text_log_prob = [&](const float* row, float norm, int token) {
        return token < tok.eot ? row[token] - norm : -std::numeric_limits<float>::infinity();
    };

    // The candidates continue the start sequence side by side, as many at a time as the context
    // holds; the rows of a group (and the start sequence's last) are projected together, at most
    // ROWS_PROJECTED_TOGETHER of the candidates' (their logits take 200 KB a row). The start
    // sequence goes through the decoder with the first group, in the same pass: the decoder's
    // time is mostly the reading of its weights, once per pass.
    constexpr std::size_t ROWS_PROJECTED_TOGETHER = 128;
    std::vector<ForcedScore> out(candidates.size());
    std::size_t next = 0;
    // The body runs once even without candidates, and the result is then empty.
    do {
        const bool first_group = prefix_last.empty();
        std::vector<int> tokens = first_group ? prefix : std::vector<int>{};
        std::vector<int> lengths;
        std::vector<std::size_t> members;
        for (; next < candidates.size(); ++next) {
            const std::span<const int> c = std::span<const int>(candidates[next]).subspan(common);
            // A candidate's last token is not fed, since its probability is read from the row
            // before it: 3 remaining tokens need 2 rows. A single remaining token needs none
            // beyond the start sequence's last row.
            const std::size_t fed = c.empty() ? 0 : c.size() - 1;
            const std::size_t rows = tokens.size() - (first_group ? prefix.size() : 0);
            // A group accepts its first member whatever its size, so the loop advances even when
            // one candidate alone exceeds the row limit.
            if (!members.empty() &&
                (static_cast<std::size_t>(state.length) + tokens.size() + fed > static_cast<std::size_t>(m.text_ctx) ||
                 rows + fed > ROWS_PROJECTED_TOGETHER))
                break;
            members.push_back(next);
            lengths.push_back(static_cast<int>(fed));
            tokens.insert(tokens.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(fed));
        }
        std::vector<float> hidden;
        if (first_group) {
            // Without candidates the start sequence alone goes through.
            if (lengths.empty()) lengths.push_back(0);
            // With a prefix of 10 tokens, 2 of them shared, the first 7 rows are dropped. Rows 7
            // and 8 predict the shared tokens, and row 9 predicts the first token of each
            // candidate's own.
            hidden = decode_continuations(m, state, tokens, lengths, static_cast<int>(prefix.size()));
            // Kept: the rows that predict the shared tokens, then the start sequence's last.
            hidden.erase(hidden.begin(),
                         hidden.begin() + static_cast<std::ptrdiff_t>((prefix.size() - 1 - common) * m.d_model));
            prefix_last.assign(hidden.begin() + static_cast<std::ptrdiff_t>(common * m.d_model),
                               hidden.begin() + static_cast<std::ptrdiff_t>((common + 1) * m.d_model));
        } else {
            // The kept row goes first, so later groups have the layout of the first group without
            // its shared rows. If no member feeds a token, the decoder is not called.
            hidden = prefix_last;
            if (!tokens.empty()) {
                const std::vector<float> fed = decode_continuations(m, state, tokens, lengths);
                hidden.insert(hidden.end(), fed.begin(), fed.end());
            }
        }
        const std::vector<float> logits =
            project(m, hidden.data(), static_cast<std::int64_t>(hidden.size()) / m.d_model);
        const std::size_t first_row = first_group ? common : 0;  // the start sequence's last
        // Done in the first group alone and reused for the later ones. Candidate 0 can stand for
        // all, as these tokens are equal in each.
        for (std::size_t i = 0; first_group && i < common; ++i) {
            const float* r = logits.data() + i * static_cast<std::size_t>(m.vocab);
            common_log_probs.push_back(text_log_prob(r, log_sum_exp(r, tok.eot), candidates[0][i]));
        }
        const float* first = logits.data() + first_row * static_cast<std::size_t>(m.vocab);
        const float first_norm = log_sum_exp(first, tok.eot);
        // Walks the fed rows in the order the members were added. Each candidate must use up
        // exactly the rows it fed, its remaining tokens less one, or the following candidates
        // would read the wrong rows.
        std::size_t row = first_row + 1;
        for (const std::size_t k : members) {
            const std::span<const int> c = std::span<const int>(candidates[k]).subspan(common);
            ForcedScore& score = out[k];
            score.log_probs = common_log_probs;
            if (!c.empty()) score.log_probs.push_back(text_log_prob(first, first_norm, c[0]));
            for (std::size_t i = 1; i < c.size(); ++i, ++row) {
                const float* r = logits.data() + row * static_cast<std::size_t>(m.vocab);
                score.log_probs.push_back(text_log_prob(r, log_sum_exp(r, tok.eot), c[i]));
            }
            double sum = 0;
            for (float lp : score.log_probs) sum += lp;
            // Averages over the whole candidate, shared tokens included, so the means are
            // comparable with those of forced_score.
            score.mean_log_prob = candidates[k].empty() ? std::numeric_limits<double>::quiet_NaN()
                                                        : sum / static_cast<double>(candidates[k].size());
        }
    } while (next < candidates.size());
    return out;
}

namespace {

// Frames of silence after the audio in a short window.
constexpr std::int64_t SHORT_WINDOW_PADDING = 100;

// Turns samples into encoder output for the scoring functions. Audio beyond one full window is
// refused, not cut.
std::vector<float> window_encoding(const Model& m, std::span<const float> samples, bool short_window) {
    const FeatureSettings& fs = m.config.features;
    const std::int64_t full = fs.frames_per_window();
    if (static_cast<std::int64_t>(samples.size()) > full * fs.hop_length)
        throw std::invalid_argument("score_audio: the audio is longer than one window");
    std::int64_t window = full;
    if (short_window) {
        // Whole hops of audio plus the padding, rounded up to an even number because two frames
        // make one encoder position: 101 + 100 = 201 becomes 202. The result is capped at the full
        // window.
        const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / fs.hop_length + SHORT_WINDOW_PADDING;
        window = std::min(full, (frames + 1) / 2 * 2);
    }
    std::vector<float> features;
    // Less than one hop of samples does not fill a frame, so the encoder gets zero features of the
    // same shape instead.
    if (samples.size() >= static_cast<std::size_t>(fs.hop_length)) {
        const LogMel mel = log_mel(samples, fs, m.pool.get());
        features = window_features(mel, 0, std::min(mel.frames - 1, window), static_cast<int>(window));
    } else {
        features.assign(static_cast<std::size_t>(m.n_mels * window), 0.0f);
    }
    return encode(m, features);
}

}  // namespace

// Scores one text on a full-length window; the choice of a short window exists just in the
// overload for several candidates.
ForcedScore score_audio(const Model& m, std::span<const float> samples, std::span<const int> sot_sequence,
                        std::span<const int> text_tokens, std::span<const int> prompt_tokens) {
    return forced_score(m, window_encoding(m, samples, false),
                        start_sequence_with_prompt(m, sot_sequence, prompt_tokens), text_tokens);
}

// The audio is encoded once and shared by all candidates. A short window means fewer frames for
// the encoder to process.
std::vector<ForcedScore> score_audio(const Model& m, std::span<const float> samples, std::span<const int> sot_sequence,
                                     const std::vector<std::vector<int>>& candidates,
                                     std::span<const int> prompt_tokens, bool short_window) {
    return forced_scores(m, window_encoding(m, samples, short_window),
                         start_sequence_with_prompt(m, sot_sequence, prompt_tokens), candidates);
}

}  // namespace hakowake::asr
