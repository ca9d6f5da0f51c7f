# lumivane_subsystem(NAME SOURCES... LIBS...) : one static library per subsystem folder.
function(lumivane_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
