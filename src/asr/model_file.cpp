/*
 * Decodes a weights file front to back, without seeking. read_model_file drives a small cursor
 * that knows the file's size and its own offset, so a length read from the file is compared with
 * the bytes that remain before it is used. Each variable is read into one shared buffer and passed
 * to the caller's callback; the aliases follow, and the file must end there. The other functions
 * give element sizes and names and widen 16-bit floats to 32 bits.
 */
#include "asr/model_file.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include "asr/whisper.h"

namespace hakowake::asr {

// The file is little-endian and is read as it lies in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// The format versions this reader understands: 4 brought explicit element types, 5 changed
// how quantisation rounds, 6 is what current converters write.
constexpr std::uint32_t kMinBinaryVersion = 4;
constexpr std::uint32_t kMaxBinaryVersion = 6;
constexpr int kMaxRank = 8;

// Forward-only cursor over the file. offset_ never exceeds size_: read() refuses a request longer
// than the rest before it advances, so remaining() cannot wrap below zero.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) throw ModelError("cannot open the model file " + path.string());
        std::error_code ec;
        size_ = std::filesystem::file_size(path, ec);
        if (ec) throw ModelError("cannot read the size of the model file " + path.string() + ": " + ec.message());
    }

    std::uint64_t offset() const { return offset_; }
    std::uint64_t remaining() const { return size_ - offset_; }

    // dst may be null when n is larger than what remains, because the bounds check throws before
    // dst is touched; read_model_file relies on this to report an oversized variable. `what` only
    // names the item in the message.
    void read(void* dst, std::uint64_t n, const std::string& what) {
        if (n > remaining()) {
            throw ModelError("the model file " + path_.string() + " is truncated or damaged: " + what + " needs " +
                             std::to_string(n) + " bytes at offset " + std::to_string(offset_) + " but only " +
                             std::to_string(remaining()) + " remain");
        }
        if (n > 0 && !in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n))) {
            throw ModelError("cannot read the model file " + path_.string() + " at offset " + std::to_string(offset_));
        }
        offset_ += n;
    }

    template <typename T>
    T value(const std::string& what) {
        T v;
        read(&v, sizeof v, what);
        return v;
    }

    // The stored length counts the closing zero byte: a name of 4 characters has length 5. Length
    // 0 is refused first because back() on an empty string is undefined.
    std::string string(const std::string& what) {
        const auto length = value<std::uint16_t>(what + " (length)");
        if (length == 0) fail(what + " has length 0");
        std::string s(length, '\0');
        read(s.data(), length, what);
        if (s.back() != '\0') fail(what + " is not terminated");
        s.pop_back();
        return s;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw ModelError("the model file " + path_.string() + " is damaged at offset " + std::to_string(offset_) +
                         ": " + what);
    }

private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace

std::size_t dtype_size(DType t) {
    switch (t) {
        case DType::f32:
        case DType::i32:
            return 4;
        case DType::i8:
            return 1;
        case DType::i16:
        case DType::f16:
        case DType::bf16:
            return 2;
    }
    return 0;
}

std::string dtype_name(DType t) {
    switch (t) {
        case DType::f32:
            return "float32";
        case DType::i8:
            return "int8";
        case DType::i16:
            return "int16";
        case DType::i32:
            return "int32";
        case DType::f16:
            return "float16";
        case DType::bf16:
            return "bfloat16";
    }
    return "unknown";
}

// The product of no dimensions is 1, which is the count for a scalar; a zero dimension makes it 0.
// There is no overflow test here: read_model_file has already made it for the headers it hands
// out.
std::int64_t VariableHeader::elements() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

ModelFileSummary read_model_file(const std::filesystem::path& path,
                                 const std::function<void(const VariableHeader&, const std::uint8_t*)>& visit,
                                 const std::string& expected_type) {
    Reader r(path);
    ModelFileSummary summary;
    summary.binary_version = r.value<std::uint32_t>("the format version");
    if (summary.binary_version < kMinBinaryVersion || summary.binary_version > kMaxBinaryVersion) {
        throw ModelError("the model file " + path.string() + " has format version " +
                         std::to_string(summary.binary_version) + "; this program reads versions " +
                         std::to_string(kMinBinaryVersion) + " to " + std::to_string(kMaxBinaryVersion) +
                         " (is it a CTranslate2 model.bin?)");
    }
    summary.model_type = r.string("the model type");
    if (!expected_type.empty() && summary.model_type != expected_type)
        throw ModelError("the model file " + path.string() + " holds a " + summary.model_type + ", not a " +
                         expected_type);
    summary.model_revision = r.value<std::uint32_t>("the model revision");
    summary.variables = r.value<std::uint32_t>("the variable count");

    // One buffer serves all variables, so a callback that needs the values later must copy them.
    // Callbacks run before later variables are checked, so an exception can still come after some
    // have been delivered.
    std::vector<std::uint8_t> data;
    for (std::uint32_t v = 0; v < summary.variables; ++v) {
        const std::string where = "variable " + std::to_string(v + 1) + " of " + std::to_string(summary.variables);
        VariableHeader h;
        h.name = r.string(where + " (name)");
        const auto rank = r.value<std::uint8_t>(h.name + " (rank)");
        if (rank > kMaxRank) r.fail(h.name + " claims rank " + std::to_string(rank));
        std::uint64_t elements = 1;
        for (int i = 0; i < rank; ++i) {
            const auto d = r.value<std::uint32_t>(h.name + " (shape)");
            h.shape.push_back(d);
            // elements() counts in 64 signed bits, dimension by dimension.
            if (d != 0 && elements > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / d)
                r.fail(h.name + " has an impossible shape");
            elements *= d;
        }
        const auto type = r.value<std::uint8_t>(h.name + " (element type)");
        // DType numbers its types 0 to 5 without gaps, so one comparison with the last makes the
        // cast below valid.
        if (type > static_cast<std::uint8_t>(DType::bf16))
            r.fail(h.name + " has unknown element type " + std::to_string(type));
        h.dtype = static_cast<DType>(type);
        // The count must match exactly: float32 values of shape [2, 3] are 6 elements and need 24
        // bytes. It is a 32-bit field, so once elements is no larger, multiplying by at most 4
        // stays far inside 64 bits.
        h.bytes = r.value<std::uint32_t>(h.name + " (byte count)");
        // More elements than bytes never fit, and the product below cannot wrap round to the count.
        if (elements > h.bytes || h.bytes != elements * dtype_size(h.dtype)) {
            r.fail(h.name + " declares " + std::to_string(h.bytes) + " bytes but " + std::to_string(elements) + " " +
                   dtype_name(h.dtype) + " values need " +
                   (elements > h.bytes ? "more" : std::to_string(elements * dtype_size(h.dtype))));
        }
        if (h.bytes > r.remaining()) {
            // Checked before allocating, so that a damaged count cannot ask for gigabytes.
            r.read(nullptr, h.bytes, h.name + " (values)");
        }
        data.resize(h.bytes);
        r.read(data.data(), h.bytes, h.name + " (values)");
        visit(h, data.data());
    }
    const auto aliases = r.value<std::uint32_t>("the alias count");
    for (std::uint32_t a = 0; a < aliases; ++a) {
        std::string alias = r.string("alias " + std::to_string(a + 1));
        std::string target = r.string("the target of alias " + alias);
        summary.aliases.emplace_back(std::move(alias), std::move(target));
    }
    if (r.remaining() != 0) r.fail(std::to_string(r.remaining()) + " unexpected bytes after the last alias");
    return summary;
}

// Widens by moving bit fields: the exponent is rebiased from 15 to 127 and the 10 mantissa bits
// move up 13 places to the top of the float's 23. For example 0x3c00 has exponent 15, which
// becomes 127, giving 0x3f800000, or 1.0.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float.
            exp = 127 - 15 + 1;
            // Each shift doubles the mantissa, so the exponent drops by one until the implicit
            // leading bit appears at 0x400. The smallest half, 0x0001, takes 10 shifts: 113 falls
            // to 103, which is 2^-24.
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a float, so the shift fills the missing low mantissa bits with
// zeros: 0x3f80 becomes 0x3f800000, which is 1.0.
float bfloat16_to_float(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

}  // namespace hakowake::asr
