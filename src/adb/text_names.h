// The shared text helpers, named without their namespace inside the ADB client (its code
// often has a variable called `text`, which would hide the namespace).
#pragma once

#include "text/text.h"

namespace olvane::adb {
using text::byte_list;
using text::debug_quote;
using text::lossy_utf8;
using text::parse_number;
using text::split;
using text::split_lines;
using text::split_words;
using text::trim;
}  // namespace olvane::adb
