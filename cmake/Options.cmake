# Every build option of the project, in one place.
option(LT_BUILD_TESTS "Build the unit and end-to-end tests" ON)
option(LT_BUILD_BENCHMARKS "Build the benchmarks (own targets, never run by CTest)" OFF)
option(LT_BUILD_TOOLS "Build the command-line tool and the examples" ON)
option(LT_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)
set(LT_SANITIZER "none" CACHE STRING "Sanitizer for every target: none, address (address + undefined), undefined, thread")
set_property(CACHE LT_SANITIZER PROPERTY STRINGS none address undefined thread)
