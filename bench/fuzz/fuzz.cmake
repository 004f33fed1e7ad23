# vel-fuzz-filter: the whole filter job under libFuzzer, ASan and UBSan (clang only).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VEL_FUZZ needs clang++ (bench/fuzz/build.sh configures it)")
endif()
set(VEL_FILTER_DIR ${PROJECT_SOURCE_DIR}/filter)
if(NOT EXISTS ${VEL_FILTER_DIR}/main.cpp)
  return()
endif()
find_package(ZLIB REQUIRED)

file(GLOB VEL_FUZZ_FILTER_SOURCES CONFIGURE_DEPENDS ${VEL_FILTER_DIR}/*.cpp ${VEL_FILTER_DIR}/*.c)
list(FILTER VEL_FUZZ_FILTER_SOURCES EXCLUDE REGEX "/main\\.cpp$")

set(VEL_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Extra compiler flags, e.g. -fno-sanitize=enum to look past a known report while its fix is pending.
set(VEL_FUZZ_EXTRA_FLAGS "" CACHE STRING "Extra flags of the fuzz build")
separate_arguments(vel_fuzz_extra UNIX_COMMAND "${VEL_FUZZ_EXTRA_FLAGS}")
list(APPEND VEL_FUZZ_FLAGS ${vel_fuzz_extra})

# The job's entry point under another name, so that the fuzzer can call it.
add_library(vel_fuzz_main OBJECT ${VEL_FILTER_DIR}/main.cpp)
target_compile_definitions(vel_fuzz_main PRIVATE main=rastertomoreltspl2_main)

add_executable(vel-fuzz-filter ${CMAKE_CURRENT_LIST_DIR}/fuzz_filter.cpp ${VEL_FUZZ_FILTER_SOURCES}
               $<TARGET_OBJECTS:vel_fuzz_main>)
target_compile_definitions(vel-fuzz-filter PRIVATE VEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
foreach(target vel_fuzz_main vel-fuzz-filter)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VEL_FUZZ_FLAGS} -ffp-contract=off)
  target_link_libraries(${target} PRIVATE Cups::Cups ${CUPSIMAGE_LIBRARY} ZLIB::ZLIB)
endforeach()
target_link_options(vel-fuzz-filter PRIVATE ${VEL_FUZZ_FLAGS})
