// The data files of a dataset folder as written (foundations/Vantor_RawTables.h),
// read by the setup itself: read_dataset_files sets the dataset up with a
// RawTables sink active and returns what the readers kept.  A dataset that does
// not set up throws the setup's vantor::Error, naming the file and the line.
#pragma once

#include "foundations/Vantor_RawTables.h"

#include <string>

namespace vantor {

// The tables of folder (used exactly as given); molecule: the molecule-surface
// files as well.
DatasetFiles read_dataset_files(const std::string& folder, bool molecule);

}  // namespace vantor
