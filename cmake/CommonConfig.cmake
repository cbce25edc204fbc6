# One interface target carries the language standard, warnings and strict Qt defines; every target links it.
add_library(hakowake_common INTERFACE)
target_compile_features(hakowake_common INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(hakowake_common INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Werror -Wno-error=deprecated-declarations>)
target_compile_definitions(hakowake_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER)
