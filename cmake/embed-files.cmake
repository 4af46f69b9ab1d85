# Writes OUTPUT, a C++ source that defines pageFile(NAME) (page/files.h)
# for every file of FILES (separated by '|'), named by its file name, with
# its bytes as they are: run by the build, so that the page built into
# idplate-factory is always the one in the source tree.
#
# cmake -DOUTPUT=files.cpp -DFILES="a.html|b.css" -P embed-files.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(lookups "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "${path} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 16 bytes, so that the source stays readable by the tools
  # (CMake's expressions have no {16}).
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND lookups
    "    if (name == \"${name}\")\n"
    "        return {reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index}};\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Made by cmake/embed-files.cmake from src/factory/page/assets: do not edit.\n"
  "#include \"page/files.h\"\n\nnamespace {\n\n${arrays}\n} // namespace\n\n"
  "std::string_view pageFile(std::string_view name)\n{\n${lookups}    return {};\n}\n")
# Only a changed file is replaced, so that an unchanged page compiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
