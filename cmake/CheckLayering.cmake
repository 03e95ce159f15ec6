# Fails when a file includes a header that its folder may not use, or a Qt header outside the
# folders that may use Qt. A rule is "folder|what it may include": folders (every header below
# them) and single headers (a path ending in .h). A folder nested in another (Classes/render in
# Classes) is checked by its own rule only. To cover another folder, add its line.
# A private header (NAME_p.h) serves its own folder alone, and the tests of that folder.
# Run it on another tree with -DROOT=DIR (tests/cmake checks the check itself that way).
set(model_headers "Classes/KVStroke.h Classes/PenProperties.h")
set(rules
  "Classes/render|Classes/render platform/graphics ${model_headers}"
  "Classes|Classes platform/graphics platform/foundation platform/ui"
  "app|app Classes platform/graphics platform/foundation platform/ui"
  "platform/graphics|platform/graphics"
  "platform/ui|platform/ui platform/graphics"
  "platform/foundation|platform/foundation"
  "platform/qt|platform/qt platform/graphics platform/foundation platform/ui"
  "platform/web|platform/web platform/graphics platform/foundation platform/ui"
  "web|web app Classes platform/graphics platform/foundation platform/ui platform/web"
  # The server and the tools draw with the renderer and speak the protocol; they build no canvas,
  # no screen and no agent.
  # What the server counts stays free of what it counts, so that every part of it may count.
  "server/metrics|server/metrics"
  "server|server Classes/render platform/graphics ${model_headers} Classes/Protocol.h"
  "tools|tools Classes/render platform/graphics ${model_headers} Classes/Protocol.h")
# Qt headers: only here (and in main.cpp, the Qt front end's entry point, which is not checked).
set(qt_folders platform/qt)

set(failures "")
set(folders "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(APPEND folders ${folder})
endforeach()

# The files of a folder, without those of a nested folder that has a rule of its own.
function(files_of folder out)
  file(GLOB_RECURSE found "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(other IN LISTS folders)
    if(other MATCHES "^${folder}/")
      list(FILTER found EXCLUDE REGEX "^${ROOT}/${other}/")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  files_of(${folder} files)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" inc "${line}")
      if(NOT inc MATCHES "/")
        continue() # a header beside the file itself
      endif()
      set(ok FALSE)
      foreach(a IN LISTS allowed)
        if(inc STREQUAL a OR (NOT a MATCHES "[.]h$" AND inc MATCHES "^${a}/"))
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
set(qt_free ${folders})
list(REMOVE_ITEM qt_free ${qt_folders})
foreach(folder IN LISTS qt_free)
  files_of(${folder} files)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" qt REGEX "^[ \t]*#[ \t]*include[ \t]*<Q")
    if(qt)
      file(RELATIVE_PATH rel "${ROOT}" "${f}")
      string(APPEND failures "  ${rel} includes a Qt header\n")
    endif()
  endforeach()
endforeach()
set(every_source "")
foreach(folder Classes platform server tools app tests bench web)
  file(GLOB_RECURSE in_folder "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  list(APPEND every_source ${in_folder})
endforeach()
foreach(f IN LISTS every_source)
  file(RELATIVE_PATH rel "${ROOT}" "${f}")
  file(STRINGS "${f}" private REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"/]+_p\\.h\"")
  get_filename_component(folder "${rel}" DIRECTORY)
  foreach(line IN LISTS private)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    get_filename_component(owner "${inc}" DIRECTORY)
    if(NOT folder STREQUAL owner AND NOT folder STREQUAL "tests/${owner}")
      string(APPEND failures "  ${rel} includes \"${inc}\", private to ${owner}/\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Dependency rule broken:\n${failures}")
endif()
