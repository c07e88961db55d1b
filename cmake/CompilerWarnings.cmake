# kestrune_set_warnings(target): the project's warning set, errors when
# KESTRUNE_WARNINGS_AS_ERRORS is on (as in CI).
function(kestrune_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wcast-align -Wnon-virtual-dtor
    -Wold-style-cast -Wnull-dereference -Wdouble-promotion -Wformat=2)
  if(KESTRUNE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
