# Checks every include of the library's sources against its floors (cmake -P,
# from src/CMakeLists.txt and as a test):
#   SRC         the src/ folder
#   FLOORS      entries path=floor, a path being a folder of src/ or a file,
#               the longest matching path deciding
#   INTERFACES  headers that lower floors may include (they themselves may
#               include nothing above the frame's floor but one another)
#   EXCEPTIONS  single includes still allowed upward, as file:header
# A file may include headers of its own floor and of the floors below; any
# other include is reported and the check fails.  Both forms are read: a
# quoted include is looked for beside the file, then in src/ and src/include/,
# an include in angle brackets in src/ and src/include/ only; one found in
# neither is a system or generated header and is not checked.
#
# An interface header names the floors below its own that may include it in
# one comment line of a fixed form,
#   // Included by: opt fitstat
# by folders of src/ (or files) of the floor table, each standing for its
# floor.  A file of a lower floor that is not named fails the check.
# The lists come separated by commas.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/floortable.cmake)
foreach(list IN ITEMS INTERFACES EXCEPTIONS)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()

# The header that an include line names, as a path under SRC, or empty.
function(resolve line dir out)
  set(target "")
  if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
    set(header ${CMAKE_MATCH_1})
    set(places ${dir} . include)
  elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
    set(header ${CMAKE_MATCH_1})
    set(places . include)
  else()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  foreach(place IN LISTS places)
    if(place STREQUAL "")
      continue()
    endif()
    set(path ${place}/${header})
    if(EXISTS ${SRC}/${path} AND NOT IS_DIRECTORY ${SRC}/${path})
      cmake_path(NORMAL_PATH path)
      set(target ${path})
      break()
    endif()
  endforeach()
  set(${out} "${target}" PARENT_SCOPE)
endfunction()

set(faults "")

# The floors each interface header names.
foreach(rel IN LISTS INTERFACES)
  file(STRINGS ${SRC}/${rel} named REGEX "^// Included by:")
  list(LENGTH named count)
  if(NOT count EQUAL 1)
    string(APPEND faults "\n  interface header ${rel}: needs one line `// Included by: folder...` (has ${count})")
    set("readers_${rel}" "")
    continue()
  endif()
  string(REGEX REPLACE "^// Included by:[ \t]*" "" named "${named}")
  string(REGEX REPLACE "[ \t]+" ";" named "${named}")
  set(readers "")
  foreach(name IN LISTS named)
    floorof(${name} floor)
    if(floor STREQUAL "" OR NOT EXISTS ${SRC}/${name})
      string(APPEND faults "\n  interface header ${rel}: `${name}` is not a folder or file of the floor table")
    else()
      list(APPEND readers ${floor})
    endif()
  endforeach()
  set("readers_${rel}" "${readers}")
  set("names_${rel}" "${named}")
endforeach()

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
foreach(rel IN LISTS files)
  floorof(${rel} own)
  if(own STREQUAL "")
    string(APPEND faults "\n  ${rel}: no floor")
    continue()
  endif()
  get_filename_component(dir ${rel} DIRECTORY)
  file(STRINGS ${SRC}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    resolve("${line}" "${dir}" target)
    if(target STREQUAL "")
      continue()  # a system header, generated or outside the library
    endif()
    floorof(${target} theirs)
    if(theirs STREQUAL "" OR theirs LESS_EQUAL own)
      continue()
    endif()
    if("${rel}:${target}" IN_LIST EXCEPTIONS)
      continue()
    endif()
    if(target IN_LIST INTERFACES)
      if(NOT own IN_LIST "readers_${target}")
        list(JOIN "names_${target}" " " names)
        string(APPEND faults "\n  ${rel} (floor ${own}) includes the interface header ${target}, "
          "which names only the floors of: ${names}")
      endif()
      continue()
    endif()
    string(APPEND faults "\n  ${rel} (floor ${own}) includes ${target} (floor ${theirs})")
  endforeach()
endforeach()
# An interface header holds declarations for lower floors: it includes only
# the records, the frame and other interface headers.
foreach(rel IN LISTS INTERFACES)
  get_filename_component(dir ${rel} DIRECTORY)
  file(STRINGS ${SRC}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    resolve("${line}" "${dir}" target)
    if(target STREQUAL "")
      continue()
    endif()
    floorof(${target} theirs)
    if(theirs GREATER 1 AND NOT target IN_LIST INTERFACES)
      string(APPEND faults "\n  interface header ${rel} includes ${target} (floor ${theirs})")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes that run up the library's floors:${faults}")
endif()
