#include "wrapper/Vantor_DatasetFiles.h"

#include "vantor/Vantor_Wrapper.h"

namespace vantor {

DatasetFiles read_dataset_files(const std::string& folder, bool molecule)
{
    RawTables raw;
    if (molecule) {
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(folder, pes, DatasetPath::as_given);
    } else {
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(folder, pes, DatasetPath::as_given);
    }
    raw.files.molecule = molecule;
    return std::move(raw.files);
}

}  // namespace vantor
