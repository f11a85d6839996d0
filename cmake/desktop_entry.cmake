# Writes the desktop entry `template` to `out` with its Exec line naming
# `program` by its absolute path, written so that a desktop reads back that
# very path: in double quotes when it holds a character the entry's command
# line gives a meaning to, with \, ", ` and $ escaped inside them, every %
# doubled (a lone one would start a field code), and every backslash then
# doubled once more, as the entry's values are unescaped before the command
# line is split.
function(tarnbeck_write_desktop_entry template program out)
  if(program MATCHES "[\n\r]")
    message(FATAL_ERROR "The program's path holds a line break, which a desktop entry cannot name: ${program}")
  endif()
  set(quoted "${program}")
  if(quoted MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" quoted "${quoted}")
    set(quoted "\"${quoted}\"")
  endif()
  string(REPLACE "%" "%%" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  file(READ "${template}" entry)
  string(REGEX MATCH "\nExec=[^\n]*" line "${entry}")
  if(NOT line)
    message(FATAL_ERROR "${template} has no Exec line to write the program's path into")
  endif()
  string(REPLACE "${line}" "\nExec=${quoted}" written "${entry}")
  file(WRITE "${out}" "${written}")
endfunction()
