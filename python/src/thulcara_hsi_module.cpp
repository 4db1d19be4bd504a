// NumPy bindings of the calibration library.
//
// Every function converts its array arguments into the layouts of the C entry
// points (float64, aligned; measurement sets N×3 column-major), checks shapes
// and lengths up front (ValueError), calls one entry point between
// ThulcaraAlgorithms_initialize and ThulcaraAlgorithms_terminate, and returns
// fresh NumPy arrays. The soft-iron matrix is always handed to Python as a
// 3×3 array indexed [row, column], whichever order the entry point wrote.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "filter/sequential_filter.h"
#include "interface/measurement_wrappers.h"
#include "models/reference_field.h"
#include "thulcara/hsi.h"

namespace py = pybind11;

namespace {

constexpr py::ssize_t kStateSize = thulcara::kStateSize;
constexpr py::ssize_t kCovarianceSize = thulcara::kCovarianceSize;
constexpr std::int32_t kDefaultMethod = 2;
constexpr std::int32_t kDefaultSampleRate = 50;
constexpr std::int32_t kLargestCount = std::numeric_limits<std::int32_t>::max();
// A measurement set of N rows needs 3N elements in one int32-indexed record.
constexpr py::ssize_t kLargestSetRows = std::numeric_limits<std::int32_t>::max() / 3;

using thulcara::LibraryBracket;

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        if (d > 0) {
            text += ", ";
        }
        text += std::to_string(array.shape(d));
    }
    if (array.ndim() == 1) {
        text += ",";
    }
    return text + ")";
}

// Any array-like of real numbers (floating or integer dtype) as a NumPy array;
// booleans, complex numbers, strings and objects are refused.
py::array realArray(py::handle value, const char* name) {
    py::module_ numpy = py::module_::import("numpy");
    py::array array = numpy.attr("asarray")(value);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::value_error(std::string(name) +
                              " must hold real numbers (a float or integer dtype), got dtype " +
                              py::str(array.dtype()).cast<std::string>());
    }
    return array;
}

// The array as aligned float64 in the given order ("F" or "C"); no copy when
// it already is.
py::array asFloat64(const py::array& array, const char* order) {
    py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("require")(array, "float64", py::make_tuple(order, "A"));
}

// The entry points take non-const pointers for wrapped sets but only read them.
double* elementsOf(const py::array& array) {
    return static_cast<double*>(const_cast<void*>(array.data()));
}

// A vector of exactly `length` elements (shape (length,)), as float64.
py::array vectorArgument(py::handle value, const char* name, py::ssize_t length) {
    py::array array = realArray(value, name);
    if (array.ndim() != 1 || array.shape(0) != length) {
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(length) +
                              ",), got shape " + shapeText(array));
    }
    return asFloat64(array, "C");
}

// An (N, 3) array, or with allowSingle also a single (3,) row, with its
// shape checked but not yet converted (a broadcast or memory-mapped array
// stays as small as it is until the shapes are known to be acceptable).
py::array uncheckedRows(py::handle value, const char* name, bool allowSingle) {
    py::array array = realArray(value, name);
    const bool single = allowSingle && array.ndim() == 1 && array.shape(0) == 3;
    if (!single && (array.ndim() != 2 || array.shape(1) != 3)) {
        throw py::value_error(std::string(name) + " must have shape (N, 3)" +
                              (allowSingle ? " or (3,)" : "") + ", got shape " + shapeText(array));
    }
    return array;
}

// An (N, 3) array, or with allowSingle also a single (3,) row, as float64 in
// the given order.
py::array rowsArgument(py::handle value, const char* name, const char* order, bool allowSingle) {
    return asFloat64(uncheckedRows(value, name, allowSingle), order);
}

std::vector<py::ssize_t> shapeOf(const py::array& array) {
    return {array.shape(), array.shape() + array.ndim()};
}

py::ssize_t rowCount(const py::array& rows) { return rows.ndim() == 1 ? 1 : rows.shape(0); }

// A measurement set for the bulk calibrations: (N, 3), 1 <= N, shape and
// row count checked before anything is converted.
py::array setArgument(py::handle value, const char* name) {
    py::array array = uncheckedRows(value, name, false);
    if (array.shape(0) == 0) {
        throw py::value_error(std::string(name) + " must hold at least one row, got shape (0, 3)");
    }
    if (array.shape(0) > kLargestSetRows) {
        throw py::value_error(std::string(name) + " has " + std::to_string(array.shape(0)) +
                              " rows; at most " + std::to_string(kLargestSetRows) +
                              " are supported");
    }
    return array;
}

void requireSameRows(const py::array& first, const char* firstName, const py::array& second,
                     const char* secondName) {
    if (rowCount(first) != rowCount(second)) {
        throw py::value_error(std::string(secondName) + " has " +
                              std::to_string(rowCount(second)) + " rows but " + firstName +
                              " has " + std::to_string(rowCount(first)));
    }
}

// A Python integer (anything with __index__, or a float with an integral
// value such as 2.0) in the int32 range.
std::int32_t int32Argument(py::handle value, const char* name) {
    if (PyFloat_Check(value.ptr())) {
        const double number = PyFloat_AsDouble(value.ptr());
        if (!std::isfinite(number) || std::trunc(number) != number) {
            throw py::value_error(std::string(name) + " must be an integer, got " +
                                  py::repr(value).cast<std::string>());
        }
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max()) {
            throw py::value_error(std::string(name) + " must fit in a 32-bit signed integer, got " +
                                  py::repr(value).cast<std::string>());
        }
        return static_cast<std::int32_t>(number);
    }
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(name) + " must fit in a 32-bit signed integer, got " +
                              py::str(index).cast<std::string>());
    }
    return static_cast<std::int32_t>(number);
}

py::array_t<double> newVector(const double* values, py::ssize_t length) {
    py::array_t<double> out(length);
    auto view = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < length; ++i) {
        view(i) = values[i];
    }
    return out;
}

// matrix: 9 doubles, element r + 3c (columnMajor) or 3r + c is S(r, c).
py::array_t<double> newMatrix3(const double* matrix, bool columnMajor) {
    py::array_t<double> out({py::ssize_t{3}, py::ssize_t{3}});
    auto view = out.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < 3; ++r) {
        for (py::ssize_t c = 0; c < 3; ++c) {
            view(r, c) = columnMajor ? matrix[r + 3 * c] : matrix[3 * r + c];
        }
    }
    return out;
}

// Checks and converts the two measurement sets of a bulk calibration, then
// runs `calibrate(magneticSet, attitudeSet, hsiMatrix, hsiVector)` on them
// without the GIL and returns its result (matrix written column-major).
template <typename Calibrate>
py::tuple runBulk(py::handle mag, py::handle ypr, Calibrate&& calibrate) {
    py::array magnetic = setArgument(mag, "mag");
    py::array attitude = setArgument(ypr, "ypr");
    requireSameRows(magnetic, "mag", attitude, "ypr");
    // Column-major float64 copies only now that the shapes are known to fit.
    magnetic = asFloat64(magnetic, "F");
    attitude = asFloat64(attitude, "F");
    const auto rows = static_cast<std::int32_t>(magnetic.shape(0));
    const auto elements = 3 * static_cast<std::size_t>(rows);
    const std::span<double> magneticElements(elementsOf(magnetic), elements);
    const std::span<double> attitudeElements(elementsOf(attitude), elements);

    std::array<double, 9> matrix{};
    std::array<double, 3> vector{};
    {
        py::gil_scoped_release release;
        LibraryBracket bracket;
        thulcara::MeasurementWrappers sets(magneticElements, attitudeElements, rows);
        calibrate(sets.magnetic(), sets.attitudes(), matrix.data(), vector.data());
    }
    return py::make_tuple(newMatrix3(matrix.data(), true), newVector(vector.data(), 3));
}

py::tuple calibrate3d(py::handle mag, py::handle ypr, double latitude, double longitude,
                      py::handle method, py::handle x0) {
    if (!x0.is_none()) {
        if (!method.is_none()) {
            throw py::value_error("pass either method or x0, not both");
        }
        py::array start = vectorArgument(x0, "x0", kStateSize);
        const auto* startState = static_cast<const double*>(start.data());
        return runBulk(mag, ypr,
                       [&](const emxArray_real_T* magneticSet, const emxArray_real_T* attitudeSet,
                           double* matrix, double* vector) {
                           TCHSI3DBULK_process_x0(startState, magneticSet, attitudeSet, latitude,
                                                  longitude, matrix, vector);
                       });
    }
    const std::int32_t computeMethod =
        method.is_none() ? kDefaultMethod : int32Argument(method, "method");
    return runBulk(mag, ypr,
                   [&](const emxArray_real_T* magneticSet, const emxArray_real_T* attitudeSet,
                       double* matrix, double* vector) {
                       TCHSI3DBULK_process(magneticSet, attitudeSet, latitude, longitude,
                                           computeMethod, matrix, vector);
                   });
}

py::tuple calibrate2d(py::handle mag, py::handle ypr, double latitude, double longitude) {
    return runBulk(mag, ypr,
                   [&](const emxArray_real_T* magneticSet, const emxArray_real_T* attitudeSet,
                       double* matrix, double* vector) {
                       TCHSI2D_bulkProcess(magneticSet, attitudeSet, latitude, longitude, matrix,
                                           vector);
                   });
}

py::array_t<double> gravityFromYpr(py::handle ypr) {
    py::array attitude = rowsArgument(ypr, "ypr", "C", true);
    py::array_t<double> out(shapeOf(attitude));
    const py::ssize_t rows = rowCount(attitude);
    const auto* in = static_cast<const double*>(attitude.data());
    double* result = out.mutable_data();
    {
        py::gil_scoped_release release;
        LibraryBracket bracket;
        for (py::ssize_t i = 0; i < rows; ++i) {
            TCHSI_computeGravityFromYpr(in + 3 * i, result + 3 * i);
        }
    }
    return out;
}

py::tuple referenceField(double latitude, double longitude) {
    double horizontal = 0.0;
    double vertical = 0.0;
    LibraryBracket bracket;
    thulcara::computeReferenceField(latitude, longitude, &horizontal, &vertical);
    return py::make_tuple(horizontal, vertical);
}

// A 3×3 matrix argument indexed [row, column], returned row-major.
std::array<double, 9> matrixArgument(py::handle value, const char* name) {
    py::array array = realArray(value, name);
    if (array.ndim() != 2 || array.shape(0) != 3 || array.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (3, 3), got shape " +
                              shapeText(array));
    }
    py::array rowMajor = asFloat64(array, "C");
    const auto* in = static_cast<const double*>(rowMajor.data());
    std::array<double, 9> matrix{};
    for (int k = 0; k < 9; ++k) {
        matrix[k] = in[k];
    }
    return matrix;
}

py::array_t<double> applyCalibration(py::handle hsiMatrix, py::handle hsiVector, py::handle mag) {
    const std::array<double, 9> s = matrixArgument(hsiMatrix, "hsi_matrix");
    py::array offsetArray = vectorArgument(hsiVector, "hsi_vector", 3);
    const auto* h = static_cast<const double*>(offsetArray.data());
    py::array readings = rowsArgument(mag, "mag", "C", true);
    py::array_t<double> out(shapeOf(readings));
    const py::ssize_t rows = rowCount(readings);
    const auto* in = static_cast<const double*>(readings.data());
    double* result = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < rows; ++i) {
            const double* m = in + 3 * i;
            const double e[3] = {m[0] - h[0], m[1] - h[1], m[2] - h[2]};
            for (int r = 0; r < 3; ++r) {
                result[3 * i + r] = s[3 * r] * e[0] + s[3 * r + 1] * e[1] + s[3 * r + 2] * e[2];
            }
        }
    }
    return out;
}

// Base of the bound classes: refuses use of an object whose __init__ never
// ran. pybind11 lets SequentialCalibration.__new__(SequentialCalibration)
// make such an object and allocates its storage lazily, with the class's own
// operator new, when a method is first called on it; that storage is zeroed
// here, so constructed_ is false in it and true in every constructed object.
class Constructed {
public:
    static void* operator new(std::size_t size) {
        void* storage = ::operator new(size);
        std::memset(storage, 0, size);
        return storage;
    }
    static void operator delete(void* storage) noexcept { ::operator delete(storage); }

protected:
    Constructed() : constructed_(true) {}
    void requireConstructed(const char* className) const {
        if (!constructed_) {
            throw py::type_error(std::string(className) +
                                 " object is not initialised: __init__ was never called");
        }
    }

private:
    bool constructed_;
};

// Format number of the pickled forms; a saved object of another format is
// refused rather than guessed at.
constexpr int kPickleFormat = 1;

void requirePickleFormat(const py::tuple& saved, std::size_t size, const char* className,
                         const char* layout) {
    if (saved.size() == 0 || !py::isinstance<py::int_>(saved[0]) ||
        saved[0].cast<long long>() != kPickleFormat) {
        const std::string found =
            saved.size() == 0 ? std::string("nothing") : py::repr(saved[0]).cast<std::string>();
        throw py::value_error(std::string("cannot restore a ") + className + ": saved format " +
                              found + ", this version reads format " +
                              std::to_string(kPickleFormat));
    }
    if (saved.size() != size) {
        throw py::value_error(std::string("a saved ") + className + " is " + layout);
    }
}

// The sequential filter's state and covariance, held between steps.
class SequentialCalibration : public Constructed {
public:
    SequentialCalibration() { reset(); }

    void reset() {
        requireConstructed(kName);
        LibraryBracket bracket;
        TCHSI3DSEQ_initialize(state_.data(), covariance_.data());
    }

    py::array_t<double> state() const {
        requireConstructed(kName);
        return newVector(state_.data(), kStateSize);
    }

    void setState(py::handle value) {
        requireConstructed(kName);
        py::array array = vectorArgument(value, "state", kStateSize);
        const auto* in = static_cast<const double*>(array.data());
        for (py::ssize_t i = 0; i < kStateSize; ++i) {
            state_[i] = in[i];
        }
    }

    // Element [r, c] of the returned array is P(r, c).
    py::array_t<double> covariance() const {
        requireConstructed(kName);
        py::array_t<double> out({kStateSize, kStateSize});
        auto view = out.mutable_unchecked<2>();
        for (py::ssize_t r = 0; r < kStateSize; ++r) {
            for (py::ssize_t c = 0; c < kStateSize; ++c) {
                view(r, c) = covariance_[r + kStateSize * c];
            }
        }
        return out;
    }

    void setCovariance(py::handle value) {
        requireConstructed(kName);
        py::array array = realArray(value, "covariance");
        if (array.ndim() != 2 || array.shape(0) != kStateSize || array.shape(1) != kStateSize) {
            throw py::value_error("covariance must have shape (13, 13), got shape " +
                                  shapeText(array));
        }
        py::array columnMajor = asFloat64(array, "F");
        const auto* in = static_cast<const double*>(columnMajor.data());
        for (py::ssize_t k = 0; k < kCovarianceSize; ++k) {
            covariance_[k] = in[k];
        }
    }

    py::array_t<double> step(py::handle mag, py::handle gravity) {
        requireConstructed(kName);
        py::array magnetic = vectorArgument(mag, "mag", 3);
        py::array up = vectorArgument(gravity, "gravity", 3);
        LibraryBracket bracket;
        TCHSI3DSEQ_runFilterStep(static_cast<const double*>(magnetic.data()),
                                 static_cast<const double*>(up.data()), state_.data(),
                                 covariance_.data(), state_.data());
        return state();
    }

    py::array_t<double> run(py::handle mag, py::handle gravity) {
        requireConstructed(kName);
        py::array magnetic = uncheckedRows(mag, "mag", false);
        py::array up = uncheckedRows(gravity, "gravity", false);
        requireSameRows(magnetic, "mag", up, "gravity");
        magnetic = asFloat64(magnetic, "C");
        up = asFloat64(up, "C");
        const py::ssize_t rows = magnetic.shape(0);
        py::array_t<double> history({rows, kStateSize});
        const auto* m = static_cast<const double*>(magnetic.data());
        const auto* a = static_cast<const double*>(up.data());
        double* out = history.mutable_data();
        // The GIL stays held: it is what keeps another thread from stepping
        // the same object at the same time.
        LibraryBracket bracket;
        for (py::ssize_t i = 0; i < rows; ++i) {
            TCHSI3DSEQ_runFilterStep(m + 3 * i, a + 3 * i, state_.data(), covariance_.data(),
                                     state_.data());
            for (py::ssize_t k = 0; k < kStateSize; ++k) {
                out[kStateSize * i + k] = state_[k];
            }
        }
        return history;
    }

    py::tuple hsi() const {
        requireConstructed(kName);
        std::array<double, 9> matrix{};
        std::array<double, 3> vector{};
        LibraryBracket bracket;
        TCHSI_extractHsi(state_.data(), matrix.data(), vector.data());
        return py::make_tuple(newMatrix3(matrix.data(), false), newVector(vector.data(), 3));
    }

    static constexpr const char* kName = "SequentialCalibration";

private:
    std::array<double, kStateSize> state_{};
    std::array<double, kCovarianceSize> covariance_{};
};

// The running values of the sample-by-sample selection.
class SelectionState : public Constructed {
public:
    static constexpr const char* kName = "SelectionState";

    SelectionState(py::handle collected, py::handle gravity, double deltaTheta) {
        setCollected(collected);
        setGravity(gravity);
        deltaTheta_ = deltaTheta;
    }

    std::int32_t collected() const {
        requireConstructed(kName);
        return collected_;
    }
    void setCollected(py::handle count) {
        requireConstructed(kName);
        const std::int32_t value = int32Argument(count, "collected");
        if (value < 0) {
            throw py::value_error("collected must not be negative, got " + std::to_string(value));
        }
        collected_ = value;
    }

    py::array_t<double> gravity() const {
        requireConstructed(kName);
        return newVector(gravity_.data(), 3);
    }
    void setGravity(py::handle value) {
        requireConstructed(kName);
        py::array array = vectorArgument(value, "gravity", 3);
        const auto* in = static_cast<const double*>(array.data());
        for (int k = 0; k < 3; ++k) {
            gravity_[k] = in[k];
        }
    }

    double deltaTheta() const {
        requireConstructed(kName);
        return deltaTheta_;
    }
    void setDeltaTheta(double value) {
        requireConstructed(kName);
        deltaTheta_ = value;
    }

    bool shouldKeep(const std::array<double, 9>& measurement, const double* yprDegrees,
                    std::int32_t sampleRate) {
        requireConstructed(kName);
        std::uint32_t keep = 0;
        {
            LibraryBracket bracket;
            keep = TCHSI2D_shouldKeepMeasurement(measurement.data(), yprDegrees, collected_,
                                                 gravity_.data(), &deltaTheta_, sampleRate);
        }
        if (keep != 0 && collected_ < kLargestCount) {
            ++collected_;
        }
        return keep != 0;
    }

private:
    std::int32_t collected_ = 0;
    std::array<double, 3> gravity_{};
    double deltaTheta_ = 0.0;
};

bool shouldKeepMeasurement(SelectionState& state, py::handle mag, py::handle acc, py::handle gyro,
                           py::handle yprDegrees, py::handle sampleRate) {
    py::array magnetic = vectorArgument(mag, "mag", 3);
    py::array acceleration = vectorArgument(acc, "acc", 3);
    py::array rate = vectorArgument(gyro, "gyro", 3);
    py::array attitude = vectorArgument(yprDegrees, "ypr_deg", 3);
    const std::int32_t samplesPerSecond = int32Argument(sampleRate, "sample_rate");
    if (samplesPerSecond <= 0) {
        throw py::value_error("sample_rate must be positive, got " +
                              std::to_string(samplesPerSecond));
    }
    std::array<double, 9> measurement{};
    const py::array* parts[3] = {&magnetic, &acceleration, &rate};
    for (int p = 0; p < 3; ++p) {
        const auto* in = static_cast<const double*>(parts[p]->data());
        for (int k = 0; k < 3; ++k) {
            measurement[3 * p + k] = in[k];
        }
    }
    return state.shouldKeep(measurement, static_cast<const double*>(attitude.data()),
                            samplesPerSecond);
}

}  // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() =
        "Hard- and soft-iron calibration of three-axis magnetometers.\n\n"
        "A raw reading m is calibrated as hsi_matrix @ (m - hsi_vector). Readings are\n"
        "(N, 3) arrays in any consistent unit; attitudes are (N, 3) yaw, pitch, roll\n"
        "in radians (north-east-down to sensor axes); latitude and longitude in\n"
        "degrees; reference fields in gauss.";

#ifdef THULCARA_HSI_VERSION
    module.attr("__version__") = THULCARA_HSI_VERSION;
#endif
    module.attr("STATE_SIZE") = kStateSize;
    // Each docstring starts with its own Python signature; the generated
    // ones would show the C++ argument types.
    py::options options;
    options.disable_function_signatures();
    module.attr("DEFAULT_SAMPLE_RATE") = kDefaultSampleRate;

    module.def("calibrate3d", &calibrate3d, py::arg("mag"), py::arg("ypr"), py::arg("lat"),
               py::arg("lon"), py::arg("method") = py::none(), py::kw_only(),
               py::arg("x0") = py::none(),
               R"(calibrate3d(mag, ypr, lat, lon, method=None, *, x0=None) -> (hsi_matrix, hsi_vector)

3D bulk calibration (Gauss-Newton) of a whole measurement set.

Parameters
----------
mag : (N, 3) array_like
    Raw magnetic readings, any consistent unit; N >= 1.
ypr : (N, 3) array_like
    Yaw, pitch, roll of each reading, radians.
lat, lon : float
    Latitude and longitude of the site, degrees; they fix the reference
    field the calibrated readings are fitted to.
method : int, optional
    Start state: 1 = scaled identity from the reference field, 2 (the
    default) = identity with the per-axis mid-range of the readings as hard
    iron, any other value = all zeros. A float with an integral value (2.0)
    is taken as that integer. Not allowed together with x0.
x0 : (13,) array_like, optional
    Start state supplied by the caller (the sequential filter's layout).

Returns
-------
(hsi_matrix, hsi_vector) : ((3, 3) ndarray, (3,) ndarray)
    Soft-iron matrix S indexed [row, column] and hard-iron offset h (units of
    mag); hsi_matrix @ (m - hsi_vector) is in gauss. NaN when the set cannot
    be fitted.

Raises
------
ValueError
    Wrong shapes or dtypes, empty or mismatched sets (checked before any
    copy is made), method not an integer in the int32 range, or both method
    and x0.)");

    module.def("calibrate2d", &calibrate2d, py::arg("mag"), py::arg("ypr"), py::arg("lat"),
               py::arg("lon"),
               R"(calibrate2d(mag, ypr, lat, lon) -> (hsi_matrix, hsi_vector)

2D bulk calibration of a set turned about the vertical at nearly constant tilt.

Parameters
----------
mag : (N, 3) array_like
    Raw magnetic readings, any consistent unit; N >= 1 (typically the samples
    kept by should_keep_measurement).
ypr : (N, 3) array_like
    Yaw, pitch, roll of each reading, radians.
lat, lon : float
    Latitude and longitude of the site, degrees.

Returns
-------
(hsi_matrix, hsi_vector) : ((3, 3) ndarray, (3,) ndarray)
    Soft-iron matrix indexed [row, column] and hard-iron offset (units of
    mag). NaN when the set cannot be fitted.

Raises
------
ValueError
    Wrong shapes or dtypes, empty or mismatched sets.)");

    module.def("gravity_from_ypr", &gravityFromYpr, py::arg("ypr"),
               R"(gravity_from_ypr(ypr) -> ndarray

Gravity direction of each attitude.

Parameters
----------
ypr : (N, 3) or (3,) array_like
    Yaw, pitch, roll, radians.

Returns
-------
ndarray of the same shape
    Unit vectors pointing up, in sensor axes (what an accelerometer at rest
    reports, normalised): (sin p, -sin r cos p, -cos r cos p). Rows with a
    non-finite angle come back as NaN.)");

    module.def("reference_field", &referenceField, py::arg("lat"), py::arg("lon"),
               R"(reference_field(lat, lon) -> (horizontal, vertical)

Earth's field of the library's fixed tilted-dipole model.

Parameters
----------
lat, lon : float
    Latitude and longitude, degrees.

Returns
-------
(horizontal, vertical) : (float, float)
    Horizontal intensity in [0, 0.312] and vertical intensity (positive down)
    in [-0.624, 0.624], gauss. NaN for non-finite input.)");

    module.def("apply", &applyCalibration, py::arg("hsi_matrix"), py::arg("hsi_vector"),
               py::arg("mag"),
               R"(apply(hsi_matrix, hsi_vector, mag) -> ndarray

Applies a calibration: hsi_matrix @ (m - hsi_vector) for each reading m.

Parameters
----------
hsi_matrix : (3, 3) array_like
    Soft-iron matrix indexed [row, column].
hsi_vector : (3,) array_like
    Hard-iron offset, units of mag.
mag : (N, 3) or (3,) array_like
    Raw readings.

Returns
-------
ndarray of the same shape as mag
    Calibrated readings (gauss for a bulk 3D result).)");

    py::class_<SequentialCalibration>(module, "SequentialCalibration",
                                      R"(Sequential 3D calibration (extended Kalman filter).

Holds the 13-element state and the 13 x 13 covariance between steps; a new
object starts from the filter's fixed initial values (S = 0.4 I, h = 0).
State layout: S(0,0), S(1,1), S(2,2), S(0,1), S(0,2), S(1,0), S(1,2), S(2,0),
S(2,1), h (3, units of the readings), and the expected dot product of the
calibrated field with gravity. The filter scales the calibrated field to unit
length.)")
        .def(py::init<>(),
             "SequentialCalibration()\n\nA filter at its initial state and covariance.")
        .def("reset", &SequentialCalibration::reset,
             "reset() -> None\n\nRestores the filter's initial state and covariance.")
        .def_property("state", &SequentialCalibration::state, &SequentialCalibration::setState,
                      "Copy of the state, shape (13,); assign a (13,) array to replace it.")
        .def_property("covariance", &SequentialCalibration::covariance,
                      &SequentialCalibration::setCovariance,
                      "Copy of the covariance, shape (13, 13), element [r, c] = P(r, c); assign "
                      "a (13, 13) array to replace it.")
        .def("step", &SequentialCalibration::step, py::arg("mag"), py::arg("gravity"),
             R"(step(mag, gravity) -> ndarray

Advances the filter by one sample and returns the new state (13,).

mag: (3,) raw reading. gravity: (3,) gravity direction pointing up in sensor
axes (unit vector; used as given, not normalised).)")
        .def("run", &SequentialCalibration::run, py::arg("mag"), py::arg("gravity"),
             R"(run(mag, gravity) -> ndarray

Steps through (N, 3) readings and gravity directions in row order.

Returns the state after each step, shape (N, 13).)")
        .def_property_readonly("hsi", &SequentialCalibration::hsi,
                               "(hsi_matrix (3, 3) indexed [row, column], hsi_vector (3,)) of "
                               "the current state.")
        .def(py::pickle(
            [](const SequentialCalibration& calibration) {
                return py::make_tuple(kPickleFormat, calibration.state(), calibration.covariance());
            },
            [](const py::tuple& saved) {
                requirePickleFormat(saved, 3, SequentialCalibration::kName,
                                    "(format, state, covariance)");
                SequentialCalibration calibration;
                calibration.setState(saved[1]);
                calibration.setCovariance(saved[2]);
                return calibration;
            }));

    py::class_<SelectionState>(module, "SelectionState",
                               R"(Running values of should_keep_measurement.

collected: samples kept so far (counted up by should_keep_measurement).
gravity: (3,) running mean gravity direction, sensor axes.
delta_theta: turn about gravity since the last kept sample, radians.)")
        .def(py::init<py::handle, py::handle, double>(), py::arg("collected") = 0,
             py::arg("gravity") = py::make_tuple(0.0, 0.0, 0.0), py::arg("delta_theta") = 0.0,
             "SelectionState(collected=0, gravity=(0.0, 0.0, 0.0), delta_theta=0.0)\n\n"
             "Running values at the start of a collection, or as given.")
        .def_property("collected", &SelectionState::collected, &SelectionState::setCollected,
                      "Number of samples kept so far (not negative).")
        .def_property("gravity", &SelectionState::gravity, &SelectionState::setGravity,
                      "Copy of the running mean gravity direction, shape (3,).")
        .def_property("delta_theta", &SelectionState::deltaTheta, &SelectionState::setDeltaTheta,
                      "Turn accumulated since the last kept sample, radians.")
        .def(py::pickle(
            [](const SelectionState& state) {
                return py::make_tuple(kPickleFormat, state.collected(), state.gravity(),
                                      state.deltaTheta());
            },
            [](const py::tuple& saved) {
                requirePickleFormat(saved, 4, SelectionState::kName,
                                    "(format, collected, gravity, delta_theta)");
                return SelectionState(saved[1], saved[2], saved[3].cast<double>());
            }))
        .def("__repr__", [](const SelectionState& state) {
            const py::object gravity = state.gravity().attr("tolist")();
            return "SelectionState(collected=" + std::to_string(state.collected()) +
                   ", gravity=" + py::repr(gravity).cast<std::string>() +
                   ", delta_theta=" + py::repr(py::float_(state.deltaTheta())).cast<std::string>() +
                   ")";
        });

    module.def("should_keep_measurement", &shouldKeepMeasurement, py::arg("state"),
               py::arg("mag"), py::arg("acc"), py::arg("gyro"), py::arg("ypr_deg"),
               py::arg("sample_rate") = kDefaultSampleRate,
               R"(should_keep_measurement(state, mag, acc, gyro, ypr_deg, sample_rate=50) -> bool

Decides whether to keep a sample for the 2D calibration.

Keeps the first sample when the sensor turns slower than 1 degree/s, then one
sample for every 2 degrees of turn about the running mean gravity direction
while the tilt stays within 10 degrees of it.

Parameters
----------
state : SelectionState
    Running values; updated in place, and state.collected is counted up when
    the sample is kept.
mag, acc : (3,) array_like
    Magnetic reading and acceleration of the sample (not used by the rule).
gyro : (3,) array_like
    Angular rate, rad/s.
ypr_deg : (3,) array_like
    Yaw, pitch, roll of the sample, DEGREES.
sample_rate : int
    Samples per second (positive, default 50).

Returns
-------
bool
    True to keep the sample.)");
}
