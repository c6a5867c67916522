# The layers of src/: one static library per folder, and the check that
# keeps every call inside the plan.

# zandrel_layer(<folder> [USES <layer>...] [EXCLUDE <file>...]) makes the
# library zandrel_<folder> from every source file below src/<folder>, linked
# with the layers it may use.
function(zandrel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "USES;EXCLUDE")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(file ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/src/${name}/${file})
  endforeach()
  add_library(zandrel_${name} STATIC ${srcs})
  target_link_libraries(zandrel_${name} PUBLIC zandrel_base)
  foreach(used ${L_USES})
    target_link_libraries(zandrel_${name} PUBLIC zandrel_${used})
  endforeach()
  if(name STREQUAL "utils")
    target_precompile_headers(zandrel_utils PRIVATE ${ZANDREL_PRECOMPILED})
  elseif(name STREQUAL "cli")
    target_precompile_headers(zandrel_cli PRIVATE ${ZANDREL_PRECOMPILED} <CLI/CLI.hpp>)
  else()
    target_precompile_headers(zandrel_${name} REUSE_FROM zandrel_utils)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZANDREL_LAYERS ${name})
  set_property(GLOBAL PROPERTY ZANDREL_LAYER_USES_${name} ${L_USES})
endfunction()

# The final program pulls in whatever any layer calls, so a call that
# crosses the plan would link there unnoticed. Each layer is therefore also
# linked whole into a program of its own, beside only the layers it
# declares: a call into any other layer is an undefined reference and fails
# the build. The plan is also written to layers.txt in the build directory,
# where the include check of the tests reads it.
function(zandrel_layer_check)
  get_property(layers GLOBAL PROPERTY ZANDREL_LAYERS)
  set(stub ${CMAKE_BINARY_DIR}/layer_check_main.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
  add_custom_target(layer_check ALL)
  set(plan "")
  foreach(layer ${layers})
    add_executable(layer_check_${layer} EXCLUDE_FROM_ALL ${stub})
    target_link_libraries(layer_check_${layer} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zandrel_${layer}>")
    add_dependencies(layer_check layer_check_${layer})
    get_property(uses GLOBAL PROPERTY ZANDREL_LAYER_USES_${layer})
    list(JOIN uses " " uses_text)
    string(APPEND plan "${layer}: ${uses_text}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${plan}")
endfunction()
