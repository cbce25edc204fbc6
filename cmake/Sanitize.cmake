# The checked build of scripts/test.sh --sanitize: every target, libraries and tests alike, runs under
# AddressSanitizer and UndefinedBehaviorSanitizer, and undefined behaviour stops the program.
option(HAKOWAKE_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(HAKOWAKE_SANITIZE)
  set(HAKOWAKE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${HAKOWAKE_SANITIZER_FLAGS})
  add_link_options(${HAKOWAKE_SANITIZER_FLAGS})
endif()
