# lumivane_subsystem(NAME SOURCES... LIBS...) : a static library of one
# subsystem folder, for the process, its modules and the tests.
function(lumivane_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# lumivane_module(NAME [OWN_RUNTIME] SOURCES... LIBS...) : lib/lumivane/NAME.so,
# a subsystem that the process opens with dlopen at its first use. It exports
# only its table of functions and takes the core's symbols from the process,
# so the libraries it is made of must not bring the core with them.
# OWN_RUNTIME links the few pieces of libstdc++ the module uses into it, kept
# to itself, as the process does: a module loaded before the first picture
# then does not load and relocate the shared libstdc++ (several million
# instructions) on the way to it.
function(lumivane_module name)
  cmake_parse_arguments(ARG "OWN_RUNTIME" "" "SOURCES;LIBS" ${ARGN})
  set(target lumivane_${name}_module)
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${LUMIVANE_MODULE_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Its own calls stay inside it, whatever the process exports.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  if(ARG_OWN_RUNTIME AND NOT LUMIVANE_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
      -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${LUMIVANE_MODULE_INSTALL_DIR})
endfunction()
