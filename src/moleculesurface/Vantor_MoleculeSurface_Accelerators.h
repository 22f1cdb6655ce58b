// The tables that the molecule-surface reader derives from a record's cuts so
// that the evaluation is fast: which cuts share a grid, and the cuts packed by
// grid, or side by side on grids of their own.  Private to the core: the record owns them through
// Vantor_moleculesurface_pes::accelerators, the reader fills them, and
// afterwards they are only read (by any number of threads at once).
#pragma once

#include "spline/Vantor_SplinePacks.h"
#include "vantor/Vantor_General.h"

#include <utility>
#include <vector>

namespace vantor::moleculesurface {

struct Accelerators {
    // Cuts that share their (r, Z) grid share one interval search and one set of
    // cubic weights per evaluation: gridowner[k] is the index of the first cut
    // whose grid equals that of cut k.
    std::vector<int> gridowner;
    // The required cuts packed by grid (one pack per distinct grid): cut k is
    // spline cutlane[k] of cutpacks[cutpack[k]].
    std::vector<Spline2dPack> cutpacks;
    std::vector<int> cutpack, cutlane;
    // The required cuts side by side, each on its own grid, where they do not all
    // share one (cut k in lane k; empty otherwise): one kernel searches every
    // grid and evaluates every cut.
    Spline2dLanes cutlanes;
};

// Gives the record the tables (empty by default) and returns them for the
// reader to fill (the record itself reads them through its const pointer).
inline Accelerators& install_accelerators(Vantor_moleculesurface_pes& pes, Accelerators tables = {})
{
    return install_tables(pes.accelerators, std::move(tables));
}

// The tables of a set-up record (whose reader has installed them).
inline const Accelerators& accelerators(const Vantor_moleculesurface_pes& pes) { return *pes.accelerators; }

}  // namespace vantor::moleculesurface
