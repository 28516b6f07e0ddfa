# The layering of the sources is enforced by the build: a layer's target sees
# its own folder and the folders of the layers it may use, and no others. Its
# include directory holds links to exactly those folders, so an #include that
# reaches up a layer (or sideways into another player) does not compile.

# kesmo_layer_folders(target folder...): the folders, relative to the source
# root, whose headers target and its users may include as "folder/Header.hpp".
function(kesmo_layer_folders target)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# kesmo_sources(out folder file...): the files of one folder as full paths.
function(kesmo_sources out folder)
  set(files)
  foreach(file ${ARGN})
    list(APPEND files ${PROJECT_SOURCE_DIR}/${folder}/${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
