# Fails when a file includes a header from a folder its own folder may not depend on:
#   Classes/            -> Classes, platform/graphics, platform/foundation, platform/ui
#   platform/graphics   -> platform/graphics
#   platform/ui         -> platform/ui, platform/graphics
#   platform/foundation -> platform/foundation
# and no Qt header anywhere but platform/qt/ and main.cpp.
set(rules
  "Classes|Classes platform/graphics platform/foundation platform/ui"
  "platform/graphics|platform/graphics"
  "platform/ui|platform/ui platform/graphics"
  "platform/foundation|platform/foundation")
set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" inc "${line}")
      if(NOT inc MATCHES "/")
        continue() # a header beside the file itself
      endif()
      set(ok FALSE)
      foreach(a IN LISTS allowed)
        if(inc MATCHES "^${a}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        string(APPEND failures "  ${rel} includes \"${inc}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()
file(GLOB_RECURSE all_sources "${ROOT}/Classes/*" "${ROOT}/platform/*" "${ROOT}/server/*" "${ROOT}/tools/*")
foreach(f IN LISTS all_sources)
  if(f MATCHES "/platform/qt/" OR NOT f MATCHES "\\.(h|cpp)$")
    continue()
  endif()
  file(STRINGS "${f}" qt REGEX "^[ \t]*#[ \t]*include[ \t]*<Q")
  if(qt)
    file(RELATIVE_PATH rel "${ROOT}" "${f}")
    string(APPEND failures "  ${rel} includes a Qt header\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Dependency rule broken:\n${failures}")
endif()
