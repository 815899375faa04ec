# Writes INPUT's bytes as a C++ array, so the catalogue needs no file at run time.
# Usage: cmake -DINPUT=catalogue.tsv -DOUTPUT=catalogue_data.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable (CMake's regex has no {16}).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
# A trailing zero keeps the array non-empty even for an empty input; the size leaves it out.
file(WRITE "${OUTPUT}" "// Generated from ${name}; edit that file instead.
#include <cstddef>

namespace olvane::i18n::detail {
extern const unsigned char catalogue_bytes[] = {
    ${bytes}0x00};
extern const std::size_t catalogue_size = ${size};
}  // namespace olvane::i18n::detail
")
