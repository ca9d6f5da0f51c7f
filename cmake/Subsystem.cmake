# lumivane_subsystem(NAME SOURCES... LIBS...) : a static library of one
# subsystem folder, for the process, its modules and the tests.
function(lumivane_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# lumivane_module(NAME [PROCESS_RUNTIME] SOURCES... LIBS...) : lib/lumivane/NAME.so,
# a subsystem that the process opens with dlopen at its first use. It exports
# only its table of functions and takes the core's symbols from the process,
# so the libraries it is made of must not bring the core with them.
# PROCESS_RUNTIME: the module links no C++ runtime at all and takes the few
# pieces it uses from the process, which carries one static copy of
# libstdc++ and exports them (cmake/ModuleRuntime.cmake, splash/): a module
# loaded on the way to the first picture, or right after it, then adds no
# runtime of its own to read and relocate, nor loads the shared libstdc++. Its code is
# built without exceptions, so that it needs no unwinder (libgcc's static one
# cannot be shared); nothing in such a module throws or catches.
function(lumivane_module name)
  cmake_parse_arguments(ARG "PROCESS_RUNTIME" "" "SOURCES;LIBS" ${ARGN})
  set(target lumivane_${name}_module)
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${LUMIVANE_MODULE_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Its own calls stay inside it, whatever the process exports.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  if(ARG_PROCESS_RUNTIME)
    target_compile_options(${target} PRIVATE -fno-exceptions)
    # The sanitizers' runtime expects the shared libstdc++ in every object.
    if(NOT LUMIVANE_SANITIZE)
      # libgcc's helpers stay its own; libgcc_eh comes in only where one of
      # them names the unwinder's personality routine (ARM's 64-bit division).
      target_link_options(${target} PRIVATE -nodefaultlibs)
      target_link_libraries(${target} PRIVATE gcc gcc_eh c)
      set_property(GLOBAL APPEND PROPERTY LUMIVANE_PROCESS_RUNTIME_MODULES ${target})
    endif()
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${LUMIVANE_MODULE_INSTALL_DIR})
endfunction()
