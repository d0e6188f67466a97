# The floor table of the library for the floor checks (cmake -P scripts):
# FLOORS holds entries path=floor, a path being a folder of src/ or a file,
# separated by commas or semicolons.
#
# floorof(rel out): the floor of the file or folder rel (relative to src/),
# by the longest path of the table that is rel or a folder holding it; empty
# when none is.
string(REPLACE "," ";" FLOORS "${FLOORS}")
set(floor_paths "")
foreach(entry IN LISTS FLOORS)
  if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
    message(FATAL_ERROR "bad floor entry ${entry}")
  endif()
  list(APPEND floor_paths ${CMAKE_MATCH_1})
  set("floor_of_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
endforeach()

function(floorof rel out)
  set(best "")
  set(bestlen -1)
  foreach(path IN LISTS floor_paths)
    string(LENGTH "${path}" len)
    if(len GREATER bestlen)
      string(LENGTH "${rel}" rellen)
      if(rel STREQUAL path)
        set(best ${floor_of_${path}})
        set(bestlen ${len})
      elseif(rellen GREATER len)
        string(SUBSTRING "${rel}" 0 ${len} head)
        string(SUBSTRING "${rel}" ${len} 1 sep)
        if(head STREQUAL path AND sep STREQUAL "/")
          set(best ${floor_of_${path}})
          set(bestlen ${len})
        endif()
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()
