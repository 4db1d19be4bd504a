/* Compiled as strict C99: the public header must be valid C. */
#include "thulcara/hsi.h"

double thulcaraHsiHeaderCheck(void);

double thulcaraHsiHeaderCheck(void)
{
    double gravity[3];
    const double ypr[3] = {0.0, 0.0, 0.0};
    TCHSI_computeGravityFromYpr(ypr, gravity);
    return gravity[2];
}
