// The few Unicode character properties the tokenizer's pre-splitting needs: letter, number,
// white space.
#pragma once

#include "asr/engine_only.h"

namespace hakowake::asr {

enum class CharClass { other, letter, number };

CharClass char_class(char32_t c);   // general category L* (letter), N* (number), or neither
bool is_unicode_space(char32_t c);  // the White_Space property

}  // namespace hakowake::asr
