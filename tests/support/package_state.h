// Reading packages inside the test process: sets up the run's reader on a package file
// and clears the process-wide tables between cases.
#pragma once

#include <string>

// Forgets every table, record and section of an earlier package.
void reset_package_state();
// Points the run at the package file (as the flow does before the digest check).
void open_package_for_reading(const std::string& path);
