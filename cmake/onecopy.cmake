# Checks that a program runs the library's one copy of its routines (cmake -P,
# after the ombrix command is linked and as a test):
#   NM       the symbol lister
#   PROGRAM  the program
#   LIBRARY  libombrix.so, unstripped
# Every routine and datum of namespace omb that the program defines itself is
# looked up among the library's symbols, the hidden ones included; one the
# library defines too is a second copy (with state of its own, as the
# floating-point raiser's) and fails the check.  A constant of a header that an
# unoptimised build emits in read-only data holds no state and passes, and so
# does an inline routine of a header that such a build emits as a weak copy
# (its static data, if any, is data of its own and still checked).  Code of
# the library's headers that the host instantiates for itself (the tree
# template over the host's key orders) is the host's own and passes, and so
# are the stateless header routines that such code calls and an unoptimised
# build keeps out of line (the tree's helpers in omb::treeavl, the table
# services' method lookup omb::outmethod): the executable shows them as local
# routines like any other, so they are named here.
cmake_minimum_required(VERSION 3.25)

# The mangled names of the omb symbols `file` defines, in `out`; with
# `stateless` set, without the constants and weak routine copies that hold no
# state.
function(ombdefined file out stateless)
  execute_process(COMMAND ${NM} --defined-only --format=sysv ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names)
  foreach(line IN LISTS lines)
    # routines, data, vtables, guards and thread-local wrappers of omb; the
    # lines read name|value|class|type|size|line|section
    if(line MATCHES "^(_Z(GV|TH|TW|TV|TI|TS)?Z?N[KVrO]*3omb[0-9A-Za-z_.]*) *\\|[^|]*\\| *([A-Za-z]) *\\|.*\\|([^|]*)$")
      set(name ${CMAKE_MATCH_1})
      if(NOT stateless OR (NOT CMAKE_MATCH_4 MATCHES "^\\.rodata" AND NOT CMAKE_MATCH_3 STREQUAL "W"
                           AND NOT name MATCHES "^_ZN3omb(7treeavl|9outmethodI)"))
        list(APPEND names ${name})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

ombdefined(${LIBRARY} library OFF)
ombdefined(${PROGRAM} program ON)
list(LENGTH library nlibrary)
if(nlibrary LESS 100)
  message(FATAL_ERROR "${LIBRARY} lists ${nlibrary} routines of omb: stripped?")
endif()
set(copies)
foreach(name IN LISTS program)
  if(name IN_LIST library)
    list(APPEND copies ${name})
  endif()
endforeach()
if(copies)
  list(LENGTH copies n)
  list(JOIN copies "\n  " shown)
  message(FATAL_ERROR "${PROGRAM} defines ${n} routines of the library itself instead of using those of "
                      "${LIBRARY}:\n  ${shown}")
endif()
