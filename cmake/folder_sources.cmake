# The one rule by which every folder of the tree names its files: a folder's
# code is every .cpp file in it, except main.cpp, which is its executable's;
# its tests are every tests/*_test.cpp beside it. Folders are relative to the
# calling CMakeLists.txt; none given means its own.

# quilmora_folder_sources(<var> [<folder>...])
function(quilmora_folder_sources var)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders .)
  endif()
  set(found)
  foreach(folder ${folders})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND found ${sources})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# quilmora_folder_tests(<var> [<folder>...])
function(quilmora_folder_tests var)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders .)
  endif()
  set(found)
  foreach(folder ${folders})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/tests/*_test.cpp)
    list(APPEND found ${tests})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
