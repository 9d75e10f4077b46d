# What the host header declares beyond the interface's fixed names, for the
# stand-in: KVO3_HOST_HAS_HEAD_QUERIES, and host_member_quals.h in
# ${PROJECT_BINARY_DIR}/host_quals. Needs KVO3_HOST_DIR and KVO3_HOST_HEADER.
include(CheckCXXSourceCompiles)
set(kvo3_cmake_dir ${CMAKE_CURRENT_LIST_DIR})

# Whether the header declares the accessor's two raw-header queries (the
# stand-in defines them only then).
set(CMAKE_REQUIRED_INCLUDES ${KVO3_HOST_DIR})
check_cxx_source_compiles("#include <${KVO3_HOST_HEADER}>
  using a = decltype(&kvo3_daq_getdata::GetChanHead_2010);
  using b = decltype(&kvo3_daq_getdata::GetServBlockHead_2010);
  int main() { return 0; }" KVO3_HOST_HAS_HEAD_QUERIES)
unset(CMAKE_REQUIRED_INCLUDES)

# The qualifiers (const, noexcept) the header gives the host's member
# functions, as macros the stand-in's definitions end with
# (host_member_quals.h in the build directory).
file(READ ${kvo3_cmake_dir}/host_qualifiers.cpp kvo3_quals_source)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/host_quals/host_qualifiers.cpp
     CONTENT "#define KVO3_HOST_HEADER_INCLUDE <${KVO3_HOST_HEADER}>\n#define KVO3_HOST_HAS_HEAD_QUERIES 0${KVO3_HOST_HAS_HEAD_QUERIES}\n${kvo3_quals_source}")
try_run(kvo3_quals_run kvo3_quals_compiled ${PROJECT_BINARY_DIR}/host_quals
        ${PROJECT_BINARY_DIR}/host_quals/host_qualifiers.cpp
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${KVO3_HOST_DIR}"
        CXX_STANDARD 20
        COMPILE_OUTPUT_VARIABLE kvo3_quals_compile_output
        RUN_OUTPUT_VARIABLE kvo3_quals)
if(NOT kvo3_quals_compiled OR NOT kvo3_quals_run EQUAL 0)
  message(FATAL_ERROR "the host header ${KVO3_HOST_DIR}/${KVO3_HOST_HEADER} does not declare the "
                      "host's classes as the interface asks:\n${kvo3_quals_compile_output}")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/host_quals/host_member_quals.h
     CONTENT "// Generated from cmake/host_qualifiers.cpp: the qualifiers of the host's member functions.\n#ifndef KVO3_HOST_MEMBER_QUALS_H\n#define KVO3_HOST_MEMBER_QUALS_H\n${kvo3_quals}#endif\n")
