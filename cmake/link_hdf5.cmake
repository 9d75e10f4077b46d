# kvo3_link_hdf5(TARGET): the HDF5 C library that find_package(HDF5) found,
# through its imported target (CMake 3.19 on), else through its variables.
function(kvo3_link_hdf5 target)
  if(TARGET hdf5::hdf5)
    target_link_libraries(${target} PUBLIC hdf5::hdf5)
  else()
    target_include_directories(${target} SYSTEM PUBLIC ${HDF5_INCLUDE_DIRS})
    target_compile_definitions(${target} PUBLIC ${HDF5_DEFINITIONS})
    target_link_libraries(${target} PUBLIC ${HDF5_LIBRARIES})
  endif()
endfunction()
