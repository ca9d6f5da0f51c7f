# The C++ runtime that modules take from the process (cmake -P, at build
# time). A module built with PROCESS_RUNTIME (cmake/Subsystem.cmake) links no
# C++ runtime of its own: its symbols that the C library does not version
# (the runtime's, the core's) are looked up in the process, which carries
# the one static copy of libstdc++ that both then use. Those that the
# shared LIBRARIES define (the ones such a module links itself, as the loop
# module does GLib) are its own and not asked of the process, which may not
# link those libraries at all.
#
#   cmake -DNM=nm -DMODULES="a.so;b.so" [-DLIBRARIES="libx.so;..."] -DLINKER_SCRIPT=x.ld -DVERSION_SCRIPT=x.ver -P ModuleRuntime.cmake
#     writes, from the modules' undefined symbols,
#     LINKER_SCRIPT: EXTERN() of each, so that the process's link takes each
#       one in from the static runtime (or finds it in a library it links)
#       and fails when it cannot;
#     VERSION_SCRIPT: every symbol the process exports under a version of its
#       own, LUMIVANE_PROCESS, and of the static runtime only those the
#       modules need. A library linked against the shared libstdc++ (Mesa's
#       LLVM, in the GL module) asks for the GLIBCXX_* versions, which the
#       loader never matches with the process's copy, so the two copies never
#       mix; an unversioned reference (a module's) takes the process's.
#   cmake -DNM=nm -DMODULES=... [-DLIBRARIES=...] -DEXECUTABLE=lumivane -P ModuleRuntime.cmake
#     checks that the linked process exports (or takes from a library) every
#     symbol the modules need: a module that would fail to load at run time
#     fails the build instead.

# The dynamic symbols that the LIBRARIES define.
function(library_symbols out)
  set(names)
  foreach(library IN LISTS LIBRARIES)
    execute_process(COMMAND ${NM} -D --defined-only ${library}
      OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${NM} cannot read ${library}")
    endif()
    string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^ @\n]+" defined "${listing}")
    foreach(line IN LISTS defined)
      string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(module_needs out)
  library_symbols(provided)
  set(names)
  foreach(module IN LISTS MODULES)
    execute_process(COMMAND ${NM} -D --undefined-only ${module}
      OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${NM} cannot read ${module}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # "                 U name": undefined and not weak; a name with '@'
      # carries the C library's version and comes from there.
      if(line MATCHES "^ *U ([^ @]+)$")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(provided)
    list(REMOVE_ITEM names ${provided})
  endif()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

module_needs(needs)

if(EXECUTABLE)
  execute_process(COMMAND ${NM} -D ${EXECUTABLE} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} cannot read ${EXECUTABLE}")
  endif()
  set(missing)
  foreach(name IN LISTS needs)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${name}")
    if(NOT listing MATCHES "[ \n]${pattern}(@|\n)")
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " " missing)
    message(FATAL_ERROR "${EXECUTABLE} does not export what its modules need: ${missing}")
  endif()
  return()
endif()

list(JOIN needs " " externs)
file(WRITE ${LINKER_SCRIPT}.new
  "/* What the process's modules take from it (cmake/ModuleRuntime.cmake). */\nEXTERN(${externs})\n")
list(JOIN needs ";\n    " globals)
file(WRITE ${VERSION_SCRIPT}.new
"/* The process's dynamic symbols (cmake/ModuleRuntime.cmake): everything it
 * exports carries the version LUMIVANE_PROCESS; of the static C++ runtime,
 * only what the modules need is exported. */
LUMIVANE_PROCESS {
  global:
    ${globals};
    *;
  local:
    _ZNSt*; _ZNKSt*; _ZSt*; _ZZNSt*; _ZNSs*; _ZNKSs*; _ZNSi*; _ZNKSi*; _ZNSo*; _ZNKSo*;
    _ZNSd*; _ZNSa*; _ZNKSa*; _ZN9__gnu_cxx*; _ZNK9__gnu_cxx*; _ZN10__cxxabiv1*;
    _ZNK10__cxxabiv1*; _ZN11__gnu_debug*; _ZTI*; _ZTS*; _ZTV*; _ZTT*; _ZTC*; _ZGV*;
    _ZTH*; _ZTW*; _ZGTt*; _Znw*; _Zna*; _Zdl*; _Zda*; _Z*_txnal_*;
    __cxa_*; __gxx_*; __dynamic_cast; __gnu_*; __gcclibcxx_*;
};
")
# Rewritten only when they change, so that the process is not relinked for nothing.
foreach(file IN ITEMS ${LINKER_SCRIPT} ${VERSION_SCRIPT})
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endforeach()
