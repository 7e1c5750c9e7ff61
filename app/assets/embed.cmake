# Writes the asset table as C++ data from the manifest (url|source|mime|compressed file lines).
file(STRINGS ${MANIFEST} lines)
set(arrays "")
set(rows "")
set(i 0)
foreach(line ${lines})
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 url)
  list(GET parts 1 src)
  list(GET parts 2 mime)
  string(REPLACE "@" ";" mime "${mime}")
  list(GET parts 3 br)
  file(SIZE ${src} size)
  file(READ ${br} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const std::uint8_t a${i}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${url}\", \"${mime}\", {a${i}, sizeof a${i}}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from app/ui and the npm vendor files; do not edit.
#include <cstdint>

#include \"app/assets/assets.hpp\"

namespace tarnwick::app::assets::detail {
namespace {
${arrays}}  // namespace
extern const Asset kTable[] = {
${rows}};
extern const std::size_t kTableSize = ${i};
}  // namespace tarnwick::app::assets::detail
")
file(RENAME ${OUT}.tmp ${OUT})
