# The dependency check on small trees of one file each: every allowed include passes, every
# forbidden one fails the check (and so the build, whose layering target runs it).
# cmake -DCHECK=cmake/CheckLayering.cmake -DWORK=DIR -P CheckLayering_test.cmake

# "file|the line it holds|pass or fail"
set(cases
  "server/service/Service.cpp|#include \"Classes/PenDialog.h\"|fail"
  "server/service/Service.cpp|#include \"Classes/KVCanvas.h\"|fail"
  "server/service/Service.cpp|#include \"platform/ui/View.h\"|fail"
  "server/service/Service.cpp|#include \"platform/foundation/Log.h\"|fail"
  "server/service/Service.cpp|#include \"Classes/render/StrokePicture.h\"|pass"
  "server/service/Service.cpp|#include \"Classes/Protocol.h\"|pass"
  "server/service/Service.cpp|#include \"Classes/KVStroke.h\"|pass"
  "tools/kelvaro_render.cpp|#include \"Classes/StrokeSyncAgent.h\"|fail"
  "tools/kelvaro_render.cpp|#include \"Classes/render/PngWriter.h\"|pass"
  "Classes/render/StrokeRenderer.cpp|#include \"Classes/Protocol.h\"|fail"
  "Classes/render/StrokeRenderer.cpp|#include \"platform/foundation/Log.h\"|fail"
  "Classes/render/StrokeRenderer.cpp|#include \"Classes/PenProperties.h\"|pass"
  "Classes/render/StrokeRenderer.cpp|#include \"platform/graphics/Bitmap.h\"|pass"
  "Classes/KVCanvas.cpp|#include \"Classes/render/StrokeRenderer.h\"|pass"
  "Classes/KVCanvas.cpp|#include \"app/MainInterface.h\"|fail"
  "platform/graphics/Bitmap.cpp|#include \"Classes/KVStroke.h\"|fail"
  "platform/qt/Binder.cpp|#include \"Classes/KVCanvas.h\"|fail"
  "platform/qt/Binder.cpp|#include <QWidget>|pass"
  "app/MainInterface.cpp|#include <QWidget>|fail"
  "tests/Classes/KVStroke_test.cpp|#include \"Classes/TextNumbers_p.h\"|pass"
  "tests/server/Routes_test.cpp|#include \"Classes/TextNumbers_p.h\"|fail")

set(wrong "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  math(EXPR n "${n} + 1")
  set(root "${WORK}/case${n}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE said)
  if(status EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expected)
    string(APPEND wrong "  ${file} with ${line}: ${got}, expected ${expected}\n${said}")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "The dependency check judged wrongly:\n${wrong}")
endif()
message(STATUS "The dependency check judged all ${n} trees rightly")
