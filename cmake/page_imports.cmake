# The page's waiting imports: the functions of its JavaScript libraries that
# suspend their C++ caller until the browser answers (ASYNCIFY). Each is
# marked by a line "// @waits ..." right before its name, next to its code;
# the page's link takes ASYNCIFY_IMPORTS from the marks. An import missing
# from that list fails only at run time (the first wait aborts the page), so
# a function that calls Asyncify.handleAsync or handleSleep without the mark,
# or a mark on one that does not, stops the configure.
# Run at configure time, and as a test:
#   cmake -DVELTRA_PAGE_LIBRARIES=<a.js;b.js> -P cmake/page_imports.cmake

# Sets out_var to the waiting functions' names (a list), in the order of the
# libraries given.
function(veltra_page_waiting_imports out_var)
  set(imports "")
  set(problems "")
  set(key_pattern "\n  [A-Za-z_$][A-Za-z0-9_$]*: ")
  foreach(library IN LISTS ARGN)
    file(READ "${library}" rest)
    get_filename_component(shown "${library}" NAME)
    set(key "")
    set(marked 0)
    set(done 0)
    while(NOT done)
      # The text up to the next key of the library's object is the current key's.
      string(REGEX MATCH "${key_pattern}" found "${rest}")
      if(found)
        string(FIND "${rest}" "${found}" at)
        string(SUBSTRING "${rest}" 0 ${at} body)
      else()
        set(body "${rest}")
      endif()
      if(key)
        string(FIND "${body}" "Asyncify.handle" waits)
        if(NOT waits EQUAL -1 AND NOT marked)
          list(APPEND problems "${shown}: ${key} waits (Asyncify) without a \"// @waits\" line before it")
        elseif(waits EQUAL -1 AND marked)
          list(APPEND problems "${shown}: ${key} is marked \"// @waits\" but does not wait (no Asyncify.handleAsync)")
        elseif(marked)
          list(APPEND imports "${key}")
        endif()
      endif()
      if(NOT found)
        set(done 1)
        continue()
      endif()
      # The mark is the last line before the next key.
      if(body MATCHES "\n[ ]*// @waits[^\n]*$")
        set(marked 1)
      else()
        set(marked 0)
      endif()
      string(REGEX REPLACE "^\n  ([A-Za-z_$][A-Za-z0-9_$]*): $" "\\1" key "${found}")
      string(LENGTH "${found}" length)
      math(EXPR after "${at} + ${length}")
      string(SUBSTRING "${rest}" ${after} -1 rest)
    endwhile()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "The page's waiting imports (cmake/page_imports.cmake):\n  ${text}")
  endif()
  list(REMOVE_DUPLICATES imports)
  set(${out_var} "${imports}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  veltra_page_waiting_imports(imports ${VELTRA_PAGE_LIBRARIES})
  list(JOIN imports " " shown)
  message(NOTICE "Waiting imports: ${shown}")
endif()
