// Errors of the HDF5 library as exceptions with its reason.
#ifndef KVO3_H5CONVERT_H5_ERROR_H
#define KVO3_H5CONVERT_H5_ERROR_H

#include <string>

namespace h5c {

// Throws std::runtime_error with `what` and the HDF5 library's reason.
[[noreturn]] void h5_fail(const std::string& what);

}  // namespace h5c

#endif
