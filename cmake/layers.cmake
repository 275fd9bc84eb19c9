# The direction of the libraries. Each library's include root is its own folder, so a core
# file cannot name a header of the command line or of the window, nor the command line one of
# the window: the compiler refuses. What an include root cannot stop is checked here before
# a library builds: a quoted include that climbs out of its folder ("../"), and a Qt module
# header that the layer must not reach (Qt Gui, Qml or Quick from the core or the command line).
set(WIRELARK_LAYER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake)

function(wirelark_check_layer target layer)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(h|cpp)$" AND NOT IS_ABSOLUTE ${source})
      list(APPEND files ${dir}/${source})
    endif()
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked)
  string(REPLACE ";" "|" file_list "${files}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} "-DFILES=${file_list}" -P ${WIRELARK_LAYER_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${WIRELARK_LAYER_SCRIPT}
    COMMENT "Checking the includes of ${target} (${layer})"
    VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()
