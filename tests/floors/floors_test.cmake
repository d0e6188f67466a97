# Runs the floor checks on the planted tree (cmake -P, as the test
# floorchecks): PROJECT the source tree, FIXTURE the planted tree, OBJECTS its
# compiled objects, ROOTS where their sources are named from, NM the symbol
# lister, WORK a scratch folder.
cmake_minimum_required(VERSION 3.25)
set(floors "low=1,mid=2,high=3,low/placed.cpp=3")
set(failures "")

# Runs a check script with the given definitions; output and status.
function(run script)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${PROJECT}/cmake/${script}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  # The message of a failed check comes folded; one line per fault again.
  string(REGEX REPLACE "\n +" "\n  " text "${out}${err}")
  set(text "${text}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

function(expect what text piece)
  string(FIND "${text}" "${piece}" at)
  if(at LESS 0)
    set(failures "${failures}\n${what}: missing `${piece}`" PARENT_SCOPE)
  endif()
endfunction()

function(reject what text piece)
  string(FIND "${text}" "${piece}" at)
  if(NOT at LESS 0)
    set(failures "${failures}\n${what}: should not say `${piece}`" PARENT_SCOPE)
  endif()
endfunction()

macro(call_check mode exceptions)
  run(callcheck.cmake -DSRC=${FIXTURE} -DFLOORS=${floors} -DOBJECTS=${OBJECTS} -DROOTS=${ROOTS} -DNM=${NM}
      -DEXCEPTIONS=${exceptions} -DMODE=${mode})
endmacro()

# ---------------------------------------------------------------------------
# The call check: six upward references, one of them listed
# ---------------------------------------------------------------------------
set(list ${WORK}/exceptions.txt)
file(WRITE ${list} "# Lasting.\n# A reason.\nlow/calls.cpp:fx::excused\n\n# ==== Still to be moved\n")
call_check(check ${list})
set(what "call check")
if(status EQUAL 0)
  string(APPEND failures "\n${what}: passed on planted upward references")
endif()
expect(${what} "${text}" "(5):")
expect(${what} "${text}" "low/calls.cpp (floor 1) refers to")
foreach(fault IN ITEMS
    "fx::rise(int)\n  defined in high/upper.cpp (floor 3)"
    "fx::level\n  defined in high/upper.cpp (floor 3)"
    "fx::Up::operator()(int) const\n  defined in high/upper.cpp (floor 3)"
    "fx::placed(int)\n  defined in low/placed.cpp (floor 3)"
    "int fx::thrice<int>(int)\n  defined in high/upper.cpp (floor 3)")
  expect(${what} "${text}" "${fault}")
endforeach()
# Listed, along its own floor, a weak copy on its own floor, and calls down.
foreach(passes IN ITEMS excused beside twice "high/upper.cpp (floor 3) refers")
  reject(${what} "${text}" "${passes}")
endforeach()

# A member operator: the list names it without its parameters and qualifier.
file(WRITE ${list} "low/calls.cpp:fx::excused\n# ==== Still to be moved\n")
call_check(list ${list})
set(what "call list")
set(expected
  "low/calls.cpp:fx::Up::operator()  # high/upper.cpp, floor 3"
  "low/calls.cpp:fx::level  # high/upper.cpp, floor 3"
  "low/calls.cpp:fx::placed  # low/placed.cpp, floor 3"
  "low/calls.cpp:fx::rise  # high/upper.cpp, floor 3"
  "low/calls.cpp:int fx::thrice<int>  # high/upper.cpp, floor 3")
string(REPLACE "\n" ";" lines "${text}")
list(FILTER lines INCLUDE REGEX "^low/")
list(SORT lines)
if(NOT status EQUAL 0 OR NOT lines STREQUAL expected)
  string(APPEND failures "\n${what}: status ${status}, lines\n  ${lines}\nexpected\n  ${expected}")
endif()

# Renewed, the list lets the check pass and keeps its lasting part; a listed
# reference that no longer occurs is reported without failing.
file(WRITE ${list} "# A reason.\nlow/calls.cpp:fx::excused\nlow/calls.cpp:fx::gone\n# ==== Still to be moved\nx:y\n")
call_check(renew ${list})
call_check(check ${list})
set(what "renewed list")
if(NOT status EQUAL 0)
  string(APPEND failures "\n${what}: check failed: ${text}")
endif()
expect(${what} "${text}" "not referenced any more:\n  low/calls.cpp:fx::gone")
file(READ ${list} renewed)
expect(${what} "${renewed}" "# A reason.\nlow/calls.cpp:fx::excused\nlow/calls.cpp:fx::gone\n# ==== Still to be moved\n")
reject(${what} "${renewed}" "x:y")

# ---------------------------------------------------------------------------
# The include check: an upward include in either form, an interface header
# from a floor it does not name, and one that names none
# ---------------------------------------------------------------------------
run(floorcheck.cmake -DSRC=${FIXTURE} -DFLOORS=${floors} -DINTERFACES=high/iface.h,mid/bare.h)
set(what "include check")
if(status EQUAL 0)
  string(APPEND failures "\n${what}: passed on planted upward includes")
endif()
foreach(fault IN ITEMS
    "low/upward.h (floor 1) includes high/upper.h (floor 3)"
    "low/angle.h (floor 1) includes high/upper.h (floor 3)"
    "low/reader.h (floor 1) includes the interface header high/iface.h, which names only the floors of: mid"
    "interface header mid/bare.h: needs one line")
  expect(${what} "${text}" "${fault}")
endforeach()
foreach(passes IN ITEMS mid/reader.h low/low.h calls.cpp upper.cpp)
  reject(${what} "${text}" "${passes}")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
