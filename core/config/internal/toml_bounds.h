#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::config::internal {

// The reader's bounds on a configuration text, checked before the TOML
// library sees it: the library follows every part of a dotted key and every
// nested table or array down the stack, so a hostile file of one long key
// would end the process instead of failing to load.
inline constexpr size_t kMaxKeyParts = 64;
// Parts of the enclosing keys plus enclosing brackets plus the current key.
inline constexpr size_t kMaxNesting = 128;

// Fails with "toml: line L, column C: <what>" at the first key of more than
// kMaxKeyParts parts, or the first place nested deeper than kMaxNesting.
// Strings and comments are skipped; everything else is left to the library.
Error CheckTomlBounds(std::string_view text);

}  // namespace brindlex::config::internal
