# The layers of the code, from the bottom up, and the folders each may
# include from. A folder includes only from itself and the layers below it;
# an include from a layer above (or from the simulator, which only tests,
# benchmarks, the terminal front end and the demo may use) stops the configure.
# The browser's own code stays in the page's folder and the WebHID backend:
# anywhere else a line that names emscripten (__EMSCRIPTEN__, EM_JS,
# EM_ASYNC_JS, <emscripten.h>) stops the configure too. The JavaScript that
# C++ calls lives in --js-library files beside that C++ instead, so that a
# portable file has no browser branch.
set(VELTRA_BROWSER_FILES_REGEX "^(app/web/|device/webhid_)")
set(VELTRA_BROWSER_LINE_REGEX "__EMSCRIPTEN__|EM_JS|EM_ASYNC_JS|<emscripten")
# Run at configure time, and as a test: cmake -DVELTRA_SOURCE_DIR=<dir> -P cmake/layers.cmake
set(VELTRA_LAYERS
  "core:core"
  "device:core device"
  "package:core package"
  "protocol:core protocol"
  "resources:resources"
  "update:core device package protocol update"
  "app:core device package protocol resources update app"
  "simulator:core device simulator"
  "examples:core package protocol examples"
  "app/qt:core device package protocol resources update app app/qt"
  "app/demo:core device package protocol resources update app app/qt app/demo simulator"
  "app/win32:core device package protocol resources update app app/win32"
  "app/win32/demo:core device package protocol resources update app app/win32 app/demo simulator"
  "app/web:core device package protocol resources update app app/web app/demo simulator"
  "cli:core device package protocol resources update app simulator cli")

function(veltra_check_layers source_dir)
  set(violations "")
  foreach(entry IN LISTS VELTRA_LAYERS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 layer)
    list(GET parts 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(GLOB files "${source_dir}/${layer}/*.h" "${source_dir}/${layer}/*.cpp")
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative "${source_dir}" "${file}")
      if(NOT relative MATCHES "${VELTRA_BROWSER_FILES_REGEX}")
        file(STRINGS "${file}" browser_lines REGEX "${VELTRA_BROWSER_LINE_REGEX}")
        if(browser_lines)
          list(APPEND violations "${relative} (layer ${layer}) has the browser's own code: move it to app/web or a --js-library")
        endif()
      endif()
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)/[^/\"]+\".*$" "\\1" folder "${line}")
        list(FIND allowed "${folder}" at)
        if(at EQUAL -1)
          file(RELATIVE_PATH shown "${source_dir}" "${file}")
          list(APPEND violations "${shown} (layer ${layer}) includes ${folder}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Against the layers (cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  veltra_check_layers("${VELTRA_SOURCE_DIR}")
  message(STATUS "The layers hold.")
endif()
