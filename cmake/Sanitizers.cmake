# The internal interface target lt_build_flags carries warnings and the sanitizer setting to every
# target of the project (library, tests, tools, benchmarks).
add_library(lt_build_flags INTERFACE)
target_compile_options(lt_build_flags INTERFACE -Wall -Wextra -Wpedantic)
if(LT_WERROR)
  target_compile_options(lt_build_flags INTERFACE -Werror)
endif()

if(LT_SANITIZER STREQUAL "address")
  set(_lt_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(LT_SANITIZER STREQUAL "undefined")
  set(_lt_san_flags -fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(LT_SANITIZER STREQUAL "thread")
  # g++ warns that the thread sanitizer does not model Asio's atomic_thread_fence (-Wtsan).
  set(_lt_san_flags -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(lt_build_flags INTERFACE -Wno-tsan)
elseif(NOT LT_SANITIZER STREQUAL "none")
  message(FATAL_ERROR "LT_SANITIZER must be none, address, undefined or thread, not '${LT_SANITIZER}'")
endif()
if(_lt_san_flags)
  target_compile_options(lt_build_flags INTERFACE ${_lt_san_flags})
  target_link_options(lt_build_flags INTERFACE ${_lt_san_flags})
endif()
