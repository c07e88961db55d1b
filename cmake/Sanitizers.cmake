# KESTRUNE_SANITIZE=address,undefined | thread: instrument every target of
# this build, and make any report fatal.
if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=${KESTRUNE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${KESTRUNE_SANITIZE})
endif()
