/*
 * Runs a full dataset setup while a RawTables sink is alive, then moves the collected tables out.
 */
#include "wrapper/Vantor_DatasetFiles.h"

#include "vantor/Vantor_Wrapper.h"

namespace vantor {

DatasetFiles read_dataset_files(const std::string& folder, bool molecule)
{
    RawTables raw;
    read_and_release(folder, molecule);
    raw.files.molecule = molecule;
    return std::move(raw.files);
}

}  // namespace vantor
