# Fails when a file includes a header from a folder its own folder may not depend on:
#   Classes/            -> Classes, platform/graphics, platform/foundation, platform/ui
#   platform/graphics   -> platform/graphics
#   platform/ui         -> platform/ui, platform/graphics
#   platform/foundation -> platform/foundation
#   Classes/StrokeRenderer, Classes/StrokePicture -> the stroke model, platform/graphics
#   server/, tools/     -> neither platform/ui nor platform/foundation, nor the classes on them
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
# The stroke renderer draws with the stroke model and the graphics layer alone; the server and
# the tools, which draw their pictures with it, reach neither the toolkit, the foundation nor the
# classes built on them.
file(GLOB renderer_files "${ROOT}/Classes/StrokeRenderer.*" "${ROOT}/Classes/StrokePicture.*")
file(GLOB_RECURSE picture_users "${ROOT}/server/*.h" "${ROOT}/server/*.cpp" "${ROOT}/tools/*.h"
     "${ROOT}/tools/*.cpp")
set(renderer_allowed "^(platform/graphics/|Classes/(KVStroke|PenProperties|StrokeRenderer|StrokePicture)[.]h$)")
set(picture_users_refused "^(platform/(ui|foundation|qt)/|Classes/(KVCanvas|StrokeSyncAgent|Kelvaro|HSBColorPicker))")
foreach(f IN LISTS renderer_files picture_users)
  list(FIND renderer_files "${f}" renderer_file)
  file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    if(renderer_file GREATER -1 AND NOT inc MATCHES "${renderer_allowed}")
      set(refused TRUE)
    elseif(inc MATCHES "${picture_users_refused}")
      set(refused TRUE)
    else()
      set(refused FALSE)
    endif()
    if(refused)
      file(RELATIVE_PATH rel "${ROOT}" "${f}")
      string(APPEND failures "  ${rel} includes \"${inc}\"\n")
    endif()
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
