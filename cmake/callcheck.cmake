# Checks every by-name reference of the library's objects against its floors
# (cmake -P, from src/CMakeLists.txt and as a test):
#   SRC         the src/ folder
#   FLOORS      entries path=floor, as for cmake/floorcheck.cmake
#   OBJECTS     the object files, separated by commas
#   ROOTS       entries target=folder: the folder that the sources of each
#               object library's objects are named from (the object
#               .../CMakeFiles/<target>.dir/x/y.cpp.o is compiled from
#               <folder>/x/y.cpp, which then sits on the floor of its path
#               under SRC)
#   EXCEPTIONS  the exception list (cmake/callexceptions.txt), optional
#   NM          the symbol lister of binutils (nm)
#   MODE        check (the default): fail on every upward reference that the
#               list does not name;
#               list: print the upward references of today that the lasting
#               part of the list does not name, in the list's own form, to
#               standard output (or to the file OUT);
#               renew: write those over the part of the list below its
#               marker line (the references still to be moved).
#
# One run of nm reads every object: the symbols each defines and the ones it
# leaves undefined, demangled.  A symbol belongs to the lowest floor that
# defines it, so the weak copies of vtables, type information, inline
# routines and template instances that many objects carry count where the
# lowest copy sits.  An undefined symbol of an object whose lowest definition
# sits on a higher floor than the object's own source is an upward reference.
#
# An entry of the list is source:routine, source the calling file's path
# under src/ and routine the referenced symbol's demangled name without its
# parameter list (one entry covers every overload of the routine in that
# file); a # starts a comment.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/floortable.cmake)
if(NOT MODE)
  set(MODE check)
endif()
if(NOT NM)
  set(NM nm)
endif()
string(REPLACE "," ";" OBJECTS "${OBJECTS}")
string(REPLACE "," ";" ROOTS "${ROOTS}")
foreach(entry IN LISTS ROOTS)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "bad root entry ${entry}")
  endif()
  set("root_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()

# The name of a demangled symbol without its parameter list and the
# qualifiers after it: the text before the parenthesis that matches the last
# one (so `operator()(int)` gives `operator()`); a data symbol unchanged.
function(bare name out)
  set(text "${name}")
  while(text MATCHES "^(.*\\)) ?(const|volatile|noexcept|&|&&)$")
    set(text "${CMAKE_MATCH_1}")
  endwhile()
  if(text MATCHES "\\)$")
    string(LENGTH "${text}" at)
    set(depth 0)
    while(at GREATER 0)
      math(EXPR at "${at} - 1")
      string(SUBSTRING "${text}" ${at} 1 char)
      if(char STREQUAL ")")
        math(EXPR depth "${depth} + 1")
      elseif(char STREQUAL "(")
        math(EXPR depth "${depth} - 1")
        if(depth EQUAL 0)
          string(SUBSTRING "${text}" 0 ${at} text)
          break()
        endif()
      endif()
    endwhile()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------
# Each object's source and floor
# ---------------------------------------------------------------------------
foreach(object IN LISTS OBJECTS)
  if(NOT object MATCHES "/CMakeFiles/([^/]+)\\.dir/(.+)\\.o$")
    message(FATAL_ERROR "${object}: not an object file of a CMake target")
  endif()
  set(target ${CMAKE_MATCH_1})
  string(REPLACE "__/" "../" rel "${CMAKE_MATCH_2}")
  if(NOT DEFINED "root_of_${target}")
    message(FATAL_ERROR "${object}: no source folder given for ${target}")
  endif()
  set(source "${root_of_${target}}/${rel}")
  cmake_path(NORMAL_PATH source)
  file(RELATIVE_PATH source ${SRC} ${source})
  floorof(${source} floor)
  if(floor STREQUAL "")
    message(FATAL_ERROR "${object}: its source ${source} has no floor")
  endif()
  set("source_of_${object}" ${source})
  set("floor_of_object_${object}" ${floor})
endforeach()

# ---------------------------------------------------------------------------
# The symbols: one nm run; brackets and semicolons of the demangled names are
# kept out of the way of CMake's lists and put back where a name is printed
# ---------------------------------------------------------------------------
execute_process(COMMAND ${NM} -A -C -g ${OBJECTS}
  OUTPUT_VARIABLE listing ERROR_VARIABLE nmerror RESULT_VARIABLE nmstatus)
if(NOT nmstatus EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${nmstatus}): ${nmerror}")
endif()
string(REPLACE "[" "@LB@" listing "${listing}")
string(REPLACE "]" "@RB@" listing "${listing}")
string(REPLACE ";" "@SC@" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
function(shown name out)
  string(REPLACE "@LB@" "[" name "${name}")
  string(REPLACE "@RB@" "]" name "${name}")
  string(REPLACE "@SC@" ";" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The lowest definition of every symbol (lowercase w and v are undefined
# weak references, U undefined ones; every other type defines).
set(line_pattern "^(.+\\.o): *[0-9a-fA-F]* ([A-Za-z]) (.+)$")
foreach(line IN LISTS listing)
  if(NOT line MATCHES "${line_pattern}")
    continue()
  endif()
  set(object ${CMAKE_MATCH_1})
  set(type ${CMAKE_MATCH_2})
  set(symbol "${CMAKE_MATCH_3}")
  if(type MATCHES "^[Uwv]$")
    continue()
  endif()
  set(floor ${floor_of_object_${object}})
  if(DEFINED "lowest_${symbol}" AND NOT floor LESS "${lowest_${symbol}}")
    continue()
  endif()
  set("lowest_${symbol}" ${floor})
  set("definer_${symbol}" ${source_of_${object}})
endforeach()

# ---------------------------------------------------------------------------
# The exception list: the lasting entries above the marker line, the ones
# still to be moved below it
# ---------------------------------------------------------------------------
set(marker "# ==== Still to be moved")
set(head "")
if(EXCEPTIONS)
  file(READ ${EXCEPTIONS} entries)
  string(REPLACE "[" "@LB@" entries "${entries}")
  string(REPLACE "]" "@RB@" entries "${entries}")
  string(REPLACE ";" "@SC@" entries "${entries}")
  string(REPLACE "\n" ";" entries "${entries}")
  set(lasting ON)
  foreach(line IN LISTS entries)
    if(lasting)
      string(APPEND head "${line}\n")
    endif()
    string(FIND "${line}" "${marker}" at)
    if(at EQUAL 0)
      set(lasting OFF)
      continue()
    endif()
    string(REGEX REPLACE "#.*$" "" entry "${line}")
    string(STRIP "${entry}" entry)
    if(entry STREQUAL "")
      continue()
    endif()
    if(NOT entry MATCHES "^[^:]+:.+$")
      message(FATAL_ERROR "${EXCEPTIONS}: bad entry `${line}` (source:routine)")
    endif()
    set("excepted_${entry}" ON)
    if(lasting)
      set("lasting_${entry}" ON)
    endif()
    list(APPEND listed "${entry}")
  endforeach()
  if(lasting AND NOT MODE STREQUAL "check")
    message(FATAL_ERROR "${EXCEPTIONS}: no line starting `${marker}`")
  endif()
endif()

# ---------------------------------------------------------------------------
# The upward references
# ---------------------------------------------------------------------------
set(faults "")
set(found "")
set(renewed "")
foreach(line IN LISTS listing)
  if(NOT line MATCHES "${line_pattern}")
    continue()
  endif()
  set(object ${CMAKE_MATCH_1})
  set(type ${CMAKE_MATCH_2})
  set(symbol "${CMAKE_MATCH_3}")
  if(NOT type MATCHES "^[Uwv]$")
    continue()
  endif()
  set(floor ${floor_of_object_${object}})
  if(NOT DEFINED "lowest_${symbol}" OR NOT "${lowest_${symbol}}" GREATER floor)
    continue()
  endif()
  set(source ${source_of_${object}})
  bare("${symbol}" routine)
  set(entry "${source}:${routine}")
  list(APPEND found "${entry}")
  set(where "${definer_${symbol}} (floor ${lowest_${symbol}})")
  if(NOT DEFINED "lasting_${entry}")
    list(APPEND renewed "${entry}  # ${definer_${symbol}}, floor ${lowest_${symbol}}")
  endif()
  if(NOT DEFINED "excepted_${entry}")
    list(APPEND faults "${source} (floor ${floor}) @NL@    ${symbol}@NL@      defined in ${where}")
  endif()
endforeach()

if(MODE STREQUAL "list" OR MODE STREQUAL "renew")
  list(SORT renewed)
  list(REMOVE_DUPLICATES renewed)
  list(JOIN renewed "\n" text)
  shown("${text}" text)
  if(NOT text STREQUAL "")
    string(APPEND text "\n")
  endif()
  if(MODE STREQUAL "renew")
    shown("${head}" head)
    file(WRITE ${EXCEPTIONS} "${head}${text}")
    list(LENGTH renewed count)
    message(STATUS "${EXCEPTIONS}: ${count} references still to be moved")
  elseif(OUT)
    file(WRITE ${OUT} "${text}")
  else()
    # Through a file, so that the list goes to standard output.
    string(RANDOM LENGTH 8 tag)
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/callcheck-list-${tag}.txt)
    file(WRITE ${scratch} "${text}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${scratch})
    file(REMOVE ${scratch})
  endif()
  return()
endif()

# Listed references that no longer occur (a build with other flags may still
# have them, so they are reported without failing).
set(stale "")
foreach(entry IN LISTS listed)
  if(NOT entry IN_LIST found)
    string(APPEND stale "\n  ${entry}")
  endif()
endforeach()
if(stale)
  shown("${stale}" stale)
  message(NOTICE "Listed in ${EXCEPTIONS} but not referenced any more:${stale}")
endif()

if(faults)
  list(SORT faults)
  # One heading per calling file.
  set(text "")
  set(last "")
  foreach(fault IN LISTS faults)
    string(FIND "${fault}" " @NL@" cut)
    string(SUBSTRING "${fault}" 0 ${cut} caller)
    math(EXPR cut "${cut} + 1")
    string(SUBSTRING "${fault}" ${cut} -1 rest)
    if(NOT caller STREQUAL last)
      string(APPEND text "\n  ${caller} refers to")
      set(last "${caller}")
    endif()
    string(APPEND text "${rest}")
  endforeach()
  string(REPLACE "@NL@" "\n" text "${text}")
  shown("${text}" text)
  list(LENGTH faults count)
  message(FATAL_ERROR "References that run up the library's floors (${count}):${text}\n"
    "Call the higher floor through a table that it fills, or list the reference with its reason in "
    "${EXCEPTIONS}.")
endif()
