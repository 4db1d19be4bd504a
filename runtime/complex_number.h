// A complex double as two doubles, real part first (the layout of the
// complex dynamic arrays and of the linear algebra kernels).
#pragma once

namespace thulcara {

struct Complex {
    double re;
    double im;
};

}  // namespace thulcara
