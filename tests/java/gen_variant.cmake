# Makes a Tower class that breaks the field contract from the real Tower.java,
# so that the variants keep the real natives, whatever they become:
#   cmake -DIN=Tower.java -DOUT=variant/Tower.java -DFIELD=fh [-DTYPE=int] -P gen_variant.cmake
# FIELD is left out, or with TYPE declared with that type instead. The class
# keeps the real one's fields and natives and nothing else, and loads the
# library from the path in rcxcomm.library, into its own class loader.
file(STRINGS "${IN}" lines)
set(fields "")
set(natives "")
set(found OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *public (static )?native [^;]+;$")
    string(APPEND natives "${line}\n")
  elseif(line MATCHES "^ *public ([a-z]+) ([A-Za-z]+)( = [^;]+)?;$")
    set(name "${CMAKE_MATCH_2}")
    if(name STREQUAL FIELD)
      set(found ON)
      if(TYPE)
        string(REGEX REPLACE "public [a-z]+ " "public ${TYPE} " line "${line}")
        string(APPEND fields "${line}\n")
      endif()
    else()
      string(APPEND fields "${line}\n")
    endif()
  endif()
endforeach()
if(NOT found OR natives STREQUAL "")
  message(FATAL_ERROR "${IN}: no field ${FIELD}, or no natives")
endif()
if(TYPE)
  set(what "declares ${FIELD} as ${TYPE}")
else()
  set(what "lacks ${FIELD}")
endif()
file(WRITE "${OUT}.tmp" "// Generated from Tower.java by gen_variant.cmake.
package vorn.rcxcomm;

/** A Tower that ${what}, for the field contract tests. */
public class Tower {
${fields}
    static {
        System.load(System.getProperty(\"rcxcomm.library\"));
    }

${natives}}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
