# Fails when a file includes a header from a folder its own folder may not depend on, or a Qt
# header outside the folders that may use Qt. A rule is "folder|the folders it may include
# from"; a folder nested in another (platform/qt in platform) is checked by its own rule only.
# To cover another folder, add its line.
set(rules
  "Classes|Classes platform/graphics platform/foundation platform/ui"
  "app|app Classes platform/graphics platform/foundation platform/ui"
  "platform/graphics|platform/graphics"
  "platform/ui|platform/ui platform/graphics"
  "platform/foundation|platform/foundation"
  "platform/qt|platform/qt platform/graphics platform/foundation platform/ui")
# Qt headers: only here (and in main.cpp, the Qt front end's entry point, which is not checked).
set(qt_folders platform/qt)
# Checked for Qt headers, besides the folders of the rules.
set(qt_free_too server tools)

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

set(qt_free ${folders} ${qt_free_too})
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
if(failures)
  message(FATAL_ERROR "Dependency rule broken:\n${failures}")
endif()
