# The one rule by which every folder of the tree names its files: a folder's
# code is every .cpp file in it, except main.cpp, which is its executable's;
# its tests are every tests/*_test.cpp beside it. Folders are relative to the
# calling CMakeLists.txt; none given means its own.

# The files matching `pattern` (a glob below each folder) in every folder of
# `ARGN`, into `var`.
function(quilmora_glob_in_folders var pattern)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders .)
  endif()
  set(found)
  foreach(folder ${folders})
    file(GLOB matches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${pattern})
    list(APPEND found ${matches})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# quilmora_folder_sources(<var> [<folder>...])
function(quilmora_folder_sources var)
  quilmora_glob_in_folders(sources "*.cpp" ${ARGN})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# quilmora_folder_tests(<var> [<folder>...])
function(quilmora_folder_tests var)
  quilmora_glob_in_folders(tests "tests/*_test.cpp" ${ARGN})
  set(${var} ${tests} PARENT_SCOPE)
endfunction()
