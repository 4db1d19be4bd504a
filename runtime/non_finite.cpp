/*
 * Supplies the initialiser as an empty function that touches no state.
 */
#include "runtime/non_finite.h"

namespace thulcara {

void initNonFiniteConstants() {}

}  // namespace thulcara
