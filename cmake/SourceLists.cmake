# Targets name their sources. A source file in a listed folder that no list names stops the
# configure step, so that a file is neither built by accident nor forgotten.
#   hakowake_check_listed(<folder> <pattern> <listed files...>)
# <pattern> is a file-name glob inside <folder> (for example "*.cpp" or "test_*.cpp"); the listed
# files are paths relative to <folder>.
function(hakowake_check_listed folder pattern)
  file(GLOB present RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/${pattern})
  set(listed ${ARGN})
  foreach(file IN LISTS present)
    if(NOT file IN_LIST listed)
      message(FATAL_ERROR "${folder}/${file} is in no target's list of sources; add it to ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
