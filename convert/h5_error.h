// Errors of the HDF5 library as exceptions with its reason.
#ifndef KVO3_H5CONVERT_H5_ERROR_H
#define KVO3_H5CONVERT_H5_ERROR_H

#include <string>

namespace h5c {

// Messages name the file `opened` (the name HDF5 opened it by) as `shown`.
void h5_show_name_as(const std::string& opened, const std::string& shown);

// Throws std::runtime_error with `what` and the HDF5 library's reason.
[[noreturn]] void h5_fail(const std::string& what);

// Passes on the status of closing (or releasing) an HDF5 identifier and
// records a failure, after which the library is not ended (see h5_library).
int h5_checked_close(int status);

}  // namespace h5c

#endif
