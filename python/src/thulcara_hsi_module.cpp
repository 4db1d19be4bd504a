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
#include <cstdio>
#include <cstring>
#include <new>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "thulcara/calibration.hpp"
#include "thulcara/export.hpp"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"
#include "thulcara/log_reader.hpp"
#include "thulcara/quality.hpp"

namespace py = pybind11;

namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;

// Other code here assumes this is 13: calibrateLog copies 13 doubles out of an x0 that was checked
// against this constant, and the covariance shape message spells out (13, 13). Changing the
// state's length means changing those places too.
constexpr py::ssize_t kStateSize = HardSoftIronCalibration3d::X0Size;
// This must equal kStateSize squared, 13 × 13 = 169. setCovariance checks the two sides against
// kStateSize but copies this many elements, so a larger value would read past the array.
constexpr py::ssize_t kCovarianceSize = HardSoftIronCalibration3d::P0Size;
// Stands in for method=None in calibrate3dResult. calibrateLog does not use it: without method or
// x0 it leaves the library's own default start in the options.
constexpr std::int32_t kDefaultMethod = 2;
constexpr std::int32_t kDefaultSampleRate = 50;
// Ceiling at which SelectionState stops counting kept samples, so that the int32 count cannot
// overflow.
constexpr std::int32_t kLargestCount = std::numeric_limits<std::int32_t>::max();
// A measurement set of N rows needs 3N elements in one int32-indexed record.
constexpr py::ssize_t kLargestSetRows = std::numeric_limits<std::int32_t>::max() / 3;

/// ThulcaraAlgorithms_initialize on construction, ThulcaraAlgorithms_terminate
/// on destruction: the bracket around every entry-point call.
class LibraryBracket {
public:
    LibraryBracket() { ThulcaraAlgorithms_initialize(); }
    ~LibraryBracket() { ThulcaraAlgorithms_terminate(); }
    // A copy would run the terminate call a second time for a single initialize, so neither
    // copying nor assignment is allowed.
    LibraryBracket(const LibraryBracket&) = delete;
    LibraryBracket& operator=(const LibraryBracket&) = delete;
};

/// Two N×3 column-major records over caller storage, magnetic first, both
/// released (magnetic first) on every path.
class MeasurementRecords {
public:
    // Members are initialised in declaration order, so the attitude record is created first
    // whatever the order written here. If wrapping the magnetic set then throws, the attitude
    // record is already owned by its unique_ptr and is released. Both spans must hold 3 × rows
    // elements and outlive this object, because the records point into them.
    MeasurementRecords(std::span<double> magnetic, std::span<double> attitudes, std::int32_t rows)
        : attitudes_(wrap(attitudes, rows)), magnetic_(wrap(magnetic, rows)) {}
    const emxArray_real_T* magnetic() const { return magnetic_.get(); }
    const emxArray_real_T* attitudes() const { return attitudes_.get(); }

private:
    struct Destroy {
        void operator()(emxArray_real_T* record) const { emxDestroyArray_real_T(record); }
    };
    using Record = std::unique_ptr<emxArray_real_T, Destroy>;
    // Describes the span as a rows × 3 record without checking its size against rows; runBulk
    // derives both from the same shape. A null record becomes bad_alloc, which pybind11 turns into
    // MemoryError, and the unique_ptr does not call its deleter on null.
    static Record wrap(std::span<double> elements, std::int32_t rows) {
        Record record(emxCreateWrapper_real_T(elements.data(), rows, 3));
        if (!record) {
            throw std::bad_alloc();
        }
        return record;
    }
    // Declared in release order: members are destroyed in reverse.
    Record attitudes_;
    Record magnetic_;
};

// Writes a shape as Python prints a tuple: (4, 3) for two dimensions, (5,) with the trailing comma
// for one, and () for a scalar. Error messages then match what array.shape shows the user.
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
    // The dtype is tested on the array as given, before any conversion to float64. Converting
    // first would silently turn booleans into 0 and 1 and parse numeric strings, so the refusal
    // has to come here. An empty list passes, because NumPy makes it a float64 array of shape
    // (0,), and is left to the shape checks of the callers.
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
    // Callers index the raw pointer with fixed strides, which holds only because the result is
    // contiguous in the requested order and aligned; a slice with gaps is copied to get there.
    // When no copy was needed the result can share memory with the user's own array, so treat it
    // as read-only. A pointer taken from it is valid only while the returned array is held.
    return numpy.attr("require")(array, "float64", py::make_tuple(order, "A"));
}

// The entry points take non-const pointers for wrapped sets but only read them.
double* elementsOf(const py::array& array) {
    // Going through data() and a const_cast, rather than mutable_data(), keeps read-only NumPy
    // arrays acceptable: pybind11's mutable_data() throws for an array that is not writeable.
    return static_cast<double*>(const_cast<void*>(array.data()));
}

// A vector of exactly `length` elements (shape (length,)), as float64.
py::array vectorArgument(py::handle value, const char* name, py::ssize_t length) {
    py::array array = realArray(value, name);
    // The number of dimensions is tested as well as the length, so a (1, 3) array is refused where
    // (3,) is wanted, although it holds as many elements. Refusal comes before conversion, so a
    // wrong argument costs no copy.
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
    // The tests run from left to right: shape(0) and shape(1) are read only once ndim shows that
    // those dimensions exist, since pybind11 throws for a dimension out of range. A (3,) array
    // counts as one row only with allowSingle; otherwise it falls through to the error below.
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
    // Keeps the number of dimensions, so an output built from it mirrors its input: (3,) gives
    // {3}, and (5, 3) gives {5, 3}.
    return {array.shape(), array.shape() + array.ndim()};
}

// A single (3,) row has shape(0) equal to 3, its number of components, so the one-dimensional case
// has to be answered separately with 1.
py::ssize_t rowCount(const py::array& rows) { return rows.ndim() == 1 ? 1 : rows.shape(0); }

// A measurement set for the bulk calibrations: (N, 3), 1 <= N, shape and
// row count checked before anything is converted.
py::array setArgument(py::handle value, const char* name) {
    py::array array = uncheckedRows(value, name, false);
    if (array.shape(0) == 0) {
        throw py::value_error(std::string(name) + " must hold at least one row, got shape (0, 3)");
    }
    // The limit is 2147483647 / 3 = 715827882 rows, which is 2147483646 elements. One row more
    // would need 2147483649, too many for an int32 index. This check is also what makes the cast
    // of the row count in runBulk exact.
    if (array.shape(0) > kLargestSetRows) {
        throw py::value_error(std::string(name) + " has " + std::to_string(array.shape(0)) +
                              " rows; at most " + std::to_string(kLargestSetRows) +
                              " are supported");
    }
    return array;
}

void requireSameRows(const py::array& first, const char* firstName, const py::array& second,
                     const char* secondName) {
    // Compares through rowCount, so the message reports rows rather than elements. The first set
    // is taken as the reference and the second one is named as the mismatch.
    if (rowCount(first) != rowCount(second)) {
        throw py::value_error(std::string(secondName) + " has " +
                              std::to_string(rowCount(second)) + " rows but " + firstName +
                              " has " + std::to_string(rowCount(first)));
    }
}

// A Python integer (anything with __index__, or a float with an integral
// value such as 2.0) in the int32 range.
std::int32_t int32Argument(py::handle value, const char* name) {
    // Floats are handled first because PyNumber_Index refuses them. NumPy's float64 is a subclass
    // of Python's float and takes this branch too, while a NumPy float32 does not and ends as a
    // TypeError below. A bool has __index__, so True is accepted as 1.
    if (PyFloat_Check(value.ptr())) {
        const double number = PyFloat_AsDouble(value.ptr());
        // The finiteness test is needed beside the truncation test: infinity equals its own
        // truncation and would otherwise count as integral. 2.5 truncates to 2 and is refused; 2.0
        // passes.
        if (!std::isfinite(number) || std::trunc(number) != number) {
            throw py::value_error(std::string(name) + " must be an integer, got " +
                                  py::repr(value).cast<std::string>());
        }
        // Both int32 limits are exact in double, so these comparisons have no rounding at the
        // edges. They must come before the cast, because converting an out-of-range double to an
        // integer is undefined behaviour.
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max()) {
            throw py::value_error(std::string(name) + " must fit in a 32-bit signed integer, got " +
                                  py::repr(value).cast<std::string>());
        }
        return static_cast<std::int32_t>(number);
    }
    // PyNumber_Index returns a new reference, which the stolen object now releases on every path.
    // On failure it returns null with the Python error already set, and that error is rethrown
    // unchanged.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    // For an integer too large for long long this returns -1 and reports the problem only through
    // overflow. Since -1 is itself a valid int32, the range test alone would let such a value pass
    // as -1, so overflow has to be tested as well.
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(name) + " must fit in a 32-bit signed integer, got " +
                              py::str(index).cast<std::string>());
    }
    return static_cast<std::int32_t>(number);
}

void warn(const std::string& message);

py::array_t<double> newVector(const double* values, py::ssize_t length) {
    // The values are copied into a new array, so what Python receives neither aliases the filter's
    // members nor changes when the filter steps on.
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
            // S(0, 1) is matrix[3] in column-major order and matrix[1] in row-major order. A wrong
            // flag returns the transpose, which goes unnoticed for a symmetric matrix. The bulk
            // calibrations pass true; SequentialCalibration::hsi and the summary's matrices pass
            // false.
            view(r, c) = columnMajor ? matrix[r + 3 * c] : matrix[3 * r + c];
        }
    }
    return out;
}

void warnAboutColumnMajorAttitudes(const py::array& attitude);

// Checks and converts the two measurement sets of a bulk calibration, then
// runs `calibrate(magneticSet, attitudeSet, hsiMatrix, hsiVector)` on them
// without the GIL and returns its result (matrix written column-major).
template <typename Calibrate>
py::tuple runBulk(py::handle mag, py::handle ypr, Calibrate&& calibrate) {
    // Both sets are checked for shape, and against each other for row count, before either is
    // converted. Each variable is then overwritten with its float64 version, so it is the
    // converted array that this frame keeps alive during the fit.
    py::array magnetic = setArgument(mag, "mag");
    py::array attitude = setArgument(ypr, "ypr");
    requireSameRows(magnetic, "mag", attitude, "ypr");
    // Column-major float64 copies only now that the shapes are known to fit.
    magnetic = asFloat64(magnetic, "F");
    attitude = asFloat64(attitude, "F");
    // This has to happen while the GIL is still held and before the library is initialised: the
    // warning calls into Python, and it throws when the user's filter turns warnings into errors.
    warnAboutColumnMajorAttitudes(attitude);
    const auto rows = static_cast<std::int32_t>(magnetic.shape(0));
    const auto elements = 3 * static_cast<std::size_t>(rows);
    // The spans do not own anything. They stay valid because the arrays magnetic and attitude live
    // until this function returns, and because asFloat64 made them contiguous with 3 × rows
    // elements.
    const std::span<double> magneticElements(elementsOf(magnetic), elements);
    const std::span<double> attitudeElements(elementsOf(attitude), elements);

    std::array<double, 9> matrix{};
    std::array<double, 3> vector{};
    {
        // The order of these three objects matters. Destruction runs backwards, so the records are
        // released first, then the library is terminated, and the GIL is taken back last; an
        // exception unwinds the same way. The callable runs without the GIL and must not touch a
        // Python object, which is why the callers give it plain pointers and numbers.
        py::gil_scoped_release release;
        LibraryBracket bracket;
        MeasurementRecords sets(magneticElements, attitudeElements, rows);
        calibrate(sets.magnetic(), sets.attitudes(), matrix.data(), vector.data());
    }
    // Building the result allocates NumPy arrays, so it waits until the block above has ended and
    // the GIL is held again.
    return py::make_tuple(newMatrix3(matrix.data(), true), newVector(vector.data(), 3));
}

void warnAboutLocation(double latitude, double longitude);

py::tuple calibrate3dResult(py::handle mag, py::handle ypr, double latitude, double longitude,
                            py::handle method, py::handle x0) {
    warnAboutLocation(latitude, longitude);
    if (!x0.is_none()) {
        if (!method.is_none()) {
            throw py::value_error("pass either method or x0, not both");
        }
        // The array stays in this scope because startState points into it and the callable reads
        // it during the fit. Capturing by reference is fine for the same reason: runBulk calls the
        // callable before it returns and does not store it.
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
    // Such a method is reported but not refused: its number still goes to the entry point below.
    // With the warning filter set to errors, warn throws and the fit does not start.
    if (computeMethod != 1 && computeMethod != 2) {
        warn("method " + std::to_string(computeMethod) +
             " starts the fit from all zeros, where it stays: the result is zero. Use method 1 "
             "or 2, or give x0");
    }
    return runBulk(mag, ypr,
                   [&](const emxArray_real_T* magneticSet, const emxArray_real_T* attitudeSet,
                       double* matrix, double* vector) {
                       TCHSI3DBULK_process(magneticSet, attitudeSet, latitude, longitude,
                                           computeMethod, matrix, vector);
                   });
}

py::tuple calibrate2dResult(py::handle mag, py::handle ypr, double latitude, double longitude) {
    warnAboutLocation(latitude, longitude);
    // Goes through the same checks, conversion and column-major result as the 3D calibration.
    // There is no start state or method to choose here, so only the site is captured beside the
    // two sets.
    return runBulk(mag, ypr,
                   [&](const emxArray_real_T* magneticSet, const emxArray_real_T* attitudeSet,
                       double* matrix, double* vector) {
                       TCHSI2D_bulkProcess(magneticSet, attitudeSet, latitude, longitude, matrix,
                                           vector);
                   });
}

py::array_t<double> gravityFromYpr(py::handle ypr) {
    // The "C" order puts the three angles of row i at in + 3i, which is what the loop relies on. A
    // (3,) argument becomes a single pass and its result keeps the shape (3,); zero rows give an
    // empty (0, 3) result.
    py::array attitude = rowsArgument(ypr, "ypr", "C", true);
    py::array_t<double> out(shapeOf(attitude));
    const py::ssize_t rows = rowCount(attitude);
    const auto* in = static_cast<const double*>(attitude.data());
    double* result = out.mutable_data();
    {
        // The input and output pointers were taken before this line, and the loop works on them
        // alone. One bracket covers all rows, so the library is not initialised again for each
        // attitude.
        py::gil_scoped_release release;
        LibraryBracket bracket;
        for (py::ssize_t i = 0; i < rows; ++i) {
            TCHSI_computeGravityFromYpr(in + 3 * i, result + 3 * i);
        }
    }
    return out;
}

py::tuple referenceField(double latitude, double longitude) {
    // The warning does not stop the evaluation. The model is still computed for the location as
    // given, unless the filter turns the warning into an exception.
    warnAboutLocation(latitude, longitude);
    const thulcara::ReferenceField field = thulcara::referenceField(latitude, longitude);
    return py::make_tuple(field.horizontal, field.vertical);
}

// A 3×3 matrix argument indexed [row, column], returned row-major.
std::array<double, 9> matrixArgument(py::handle value, const char* name) {
    py::array array = realArray(value, name);
    if (array.ndim() != 2 || array.shape(0) != 3 || array.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (3, 3), got shape " +
                              shapeText(array));
    }
    // Asking for C order makes element 3r + c equal to [r, c] even when the caller passes a
    // transposed or Fortran-ordered array, which is copied in that case.
    py::array rowMajor = asFloat64(array, "C");
    const auto* in = static_cast<const double*>(rowMajor.data());
    std::array<double, 9> matrix{};
    for (int k = 0; k < 9; ++k) {
        matrix[k] = in[k];
    }
    return matrix;
}

py::array_t<double> applyCalibration(py::handle hsiMatrix, py::handle hsiVector, py::handle mag) {
    // All three arguments are checked before the output is allocated, and the arrays stay in scope
    // while their pointers are used without the GIL. No library bracket is opened, because the
    // arithmetic is done here and no entry point is called.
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
            // The offset is subtracted once per reading, before the matrix is applied; multiplying
            // first and subtracting h afterwards would be a different calibration. With S =
            // diag(2, 1, 1), h = (1, 0, 0) and m = (3, 4, 5), e is (2, 4, 5) and the result is (4,
            // 4, 5). A NaN in any entry carries through to the results it enters.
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
    // The zeroing matters only when no constructor follows, since a constructor sets the flag in
    // the same storage afterwards. Both bound state classes and Summary inherit this operator; a
    // derived class that declared its own operator new would lose the check.
    static void* operator new(std::size_t size) {
        void* storage = ::operator new(size);
        std::memset(storage, 0, size);
        return storage;
    }
    // Pairs with the operator above: the storage came from the global operator new and has to go
    // back through the global operator delete.
    static void operator delete(void* storage) noexcept { ::operator delete(storage); }

protected:
    Constructed() : constructed_(true) {}
    // Must be the first statement of a member function that Python can reach, before any other
    // member is read, because in an unconstructed object the other members are just zero bytes. It
    // raises TypeError with the class's Python name.
    void requireConstructed(const char* className) const {
        if (!constructed_) {
            throw py::type_error(std::string(className) +
                                 " object is not initialised: __init__ was never called");
        }
    }

private:
    // Set by the constructor and copied by the implicit copy and move constructors, so an object
    // returned by value, as the pickle functions do, still counts as constructed.
    bool constructed_;
};

// Format number of the pickled forms; a saved object of another format is
// refused rather than guessed at.
constexpr int kPickleFormat = 1;

void requirePickleFormat(const py::tuple& saved, std::size_t size, const char* className,
                         const char* layout) {
    // The order of the tests is what makes them work: the size is checked before element 0 is
    // read, and the type before it is cast. The format is judged before the length, because a
    // tuple of another format may well have another length and should be reported by its format.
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

void warnAboutFilterMagnitude(double median);

// The sequential filter's state and covariance, held between steps.
class SequentialCalibration : public Constructed {
public:
    // The base class has already set its flag by the time this body runs, so reset() passes its
    // own requireConstructed check. A new filter and a reset one therefore get their values from
    // the same call.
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
        // Checking and conversion finish before the first element is written, so a refused value
        // leaves the old state whole. The covariance is not touched: replacing the state alone
        // keeps the filter's present uncertainty.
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
                // The covariance is stored column by column while the new NumPy array is
                // row-major, so the copy goes element by element. P(2, 1) is stored at 2 + 13·1 =
                // 15 and lands at [2, 1].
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
        // Asking for Fortran order gives the same layout as covariance_, so the flat copy below
        // keeps P(r, c) at r + 13c. With C order the matrix would be stored transposed. Only shape
        // and dtype are checked; the values are taken as given.
        py::array columnMajor = asFloat64(array, "F");
        const auto* in = static_cast<const double*>(columnMajor.data());
        for (py::ssize_t k = 0; k < kCovarianceSize; ++k) {
            covariance_[k] = in[k];
        }
    }

    py::array_t<double> step(py::handle mag, py::handle gravity) {
        requireConstructed(kName);
        py::array magnetic = vectorArgument(mag, "mag", 3);
        const auto* m = static_cast<const double*>(magnetic.data());
        // The warning goes out before the filter is touched. If the warning filter turns it into
        // an exception, or the gravity argument is refused afterwards, state and covariance are
        // still those of the previous step.
        warnAboutFilterMagnitude(std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]));
        py::array up = vectorArgument(gravity, "gravity", 3);
        LibraryBracket bracket;
        // state_ is both the state read and the destination of the new one, and the covariance is
        // updated in place, so the object moves on by exactly one sample. Anything that can fail
        // in Python comes before this call.
        TCHSI3DSEQ_runFilterStep(static_cast<const double*>(magnetic.data()),
                                 static_cast<const double*>(up.data()), state_.data(),
                                 covariance_.data(), state_.data());
        return state();
    }

    py::array_t<double> run(py::handle mag, py::handle gravity) {
        requireConstructed(kName);
        // Unlike the bulk calibrations this accepts zero rows: the loop does not run, the filter
        // stays as it was, and the result has shape (0, 13). The allowSingle flag is false, so a
        // lone (3,) reading belongs to step().
        py::array magnetic = uncheckedRows(mag, "mag", false);
        py::array up = uncheckedRows(gravity, "gravity", false);
        requireSameRows(magnetic, "mag", up, "gravity");
        magnetic = asFloat64(magnetic, "C");
        up = asFloat64(up, "C");
        const py::ssize_t rows = magnetic.shape(0);
        {
            const auto* in = static_cast<const double*>(magnetic.data());
            std::vector<thulcara::Vec3> readings(static_cast<std::size_t>(rows));
            for (std::size_t i = 0; i < readings.size(); ++i) {
                readings[i] = {in[3 * i], in[3 * i + 1], in[3 * i + 2]};
            }
            // One warning is given for the whole run, judged by the median, so a few outliers
            // neither cause it nor hide it, and a long log does not repeat it for each sample.
            warnAboutFilterMagnitude(thulcara::medianMagnitude(readings));
        }
        // Allocated before the first step, so running out of memory here leaves the filter
        // unchanged instead of partly advanced.
        py::array_t<double> history({rows, kStateSize});
        const auto* m = static_cast<const double*>(magnetic.data());
        const auto* a = static_cast<const double*>(up.data());
        double* out = history.mutable_data();
        // The GIL stays held: it is what keeps another thread from stepping
        // the same object at the same time.
        LibraryBracket bracket;
        // Each step starts from the state and covariance left by the row before, so the rows must
        // be in time order and the loop cannot be split up. The state after row i goes to out +
        // 13i, for example row 2 to elements 26 to 38, and the last row equals what state()
        // returns afterwards. Calling run() on two halves of a log continues where the first half
        // ended.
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
        // The matrix of this entry point is read row-major (false), unlike the bulk results in
        // runBulk, which are column-major. The current state is only read, so asking for hsi
        // between steps does not disturb the filter.
        return py::make_tuple(newMatrix3(matrix.data(), false), newVector(vector.data(), 3));
    }

    static constexpr const char* kName = "SequentialCalibration";

private:
    // The entry points read and write these two arrays directly, so their order is that of the
    // library and not NumPy's. In particular the covariance is column-major, and the accessors
    // above are where it is rearranged for Python.
    std::array<double, kStateSize> state_{};
    std::array<double, kCovarianceSize> covariance_{};
};

// The running values of the sample-by-sample selection.
class SelectionState : public Constructed {
public:
    static constexpr const char* kName = "SelectionState";

    // Uses the checked setters, so a wrong count or gravity shape makes the constructor throw and
    // no object results. The same path serves unpickling. deltaTheta has no check beyond
    // pybind11's conversion to double.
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
        // The value is converted and tested in a local first, so a refused assignment leaves the
        // previous count in place.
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
        // The three components are copied as given; neither unit length nor finiteness is
        // required. The default argument (0, 0, 0) passes for this reason.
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
            // The count goes in by value, while gravity_ and deltaTheta_ are handed over by
            // address for the entry point to update. These running values can therefore change on
            // a call that returns false, so every sample has to be passed in, in order, and not
            // just the likely candidates.
            keep = TCHSI2D_shouldKeepMeasurement(measurement.data(), yprDegrees, collected_,
                                                 gravity_.data(), &deltaTheta_, sampleRate);
        }
        // The count is raised here and not by the entry point, and only for a kept sample. At
        // 2147483647 it stays put, since one more increment would overflow a signed integer; the
        // answer is still true.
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
    // All five arguments are converted and checked before the state is used, so a bad sample
    // raises ValueError or TypeError without moving the running values.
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
            // The nine values are three groups of three: mag at 0 to 2, acc at 3 to 5 and gyro at
            // 6 to 8. For instance the second component of gyro (p = 2, k = 1) goes to index 7.
            measurement[3 * p + k] = in[k];
        }
    }
    return state.shouldKeep(measurement, static_cast<const double*>(attitude.data()),
                            samplesPerSecond);
}


// ---- the high-level API (thulcara/calibration.hpp, quality.hpp, log_reader.hpp,
// ---- export.hpp): the same calls the command-line tool makes

// A Python warning (UserWarning) with the library's sentence; raises when the
// warning filter turns warnings into errors.
void warn(const std::string& message) {
    // An empty message means there is nothing to say, so callers can hand over a library
    // function's text without testing it. When the user's filter makes warnings errors,
    // PyErr_WarnEx returns nonzero with the exception set and it is rethrown. The GIL must be
    // held, and callers should warn before they change any state.
    if (!message.empty() && PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// An (N, 3) argument as a vector of rows; None gives an empty vector.
std::vector<thulcara::Vec3> vec3Rows(py::handle value, const char* name) {
    // None and an array of shape (0, 3) give the same empty vector, so the code that follows
    // treats an empty set as one that was not given. A single (3,) row is refused, because
    // allowSingle is false. The rows are copied, so they can be used later without the GIL.
    if (value.is_none()) {
        return {};
    }
    py::array rows = rowsArgument(value, name, "C", false);
    const auto* in = static_cast<const double*>(rows.data());
    std::vector<thulcara::Vec3> out(static_cast<std::size_t>(rows.shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {in[3 * i], in[3 * i + 1], in[3 * i + 2]};
    }
    return out;
}

std::vector<double> doubles(py::handle value, const char* name) {
    if (value.is_none()) {
        return {};
    }
    py::array array = realArray(value, name);
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must have shape (N,), got shape " +
                              shapeText(array));
    }
    py::array converted = asFloat64(array, "C");
    const auto* in = static_cast<const double*>(converted.data());
    // The braces call the iterator-range constructor: two pointers cannot become doubles, so this
    // is not a list of two elements. For an empty array both pointers are equal and the vector is
    // empty.
    return {in, in + converted.shape(0)};
}

py::array_t<double> rowsArray(const std::vector<thulcara::Vec3>& rows) {
    // A new array of this type is row-major, which is why row i starts at 3i in the raw data. No
    // rows give shape (0, 3), so the column count is still there for the caller.
    py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
    double* data = out.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            data[3 * i + k] = rows[i][k];
        }
    }
    return out;
}

py::array_t<double> rowMajorMatrix(const std::array<double, 9>& matrix) {
    return newMatrix3(matrix.data(), false);
}

// A choice among names; ValueError listing them otherwise.
template <typename Choice, std::size_t Count>
Choice choiceArgument(const std::string& value, const char* name,
                      const std::array<std::pair<const char*, Choice>, Count>& choices) {
    // Collects the names passed over on the way, so that by the time the loop ends without a match
    // it holds the full list for the message. The comparison is exact, including case: for
    // kLagModes, 'Auto' gives "must be one of off, fixed, auto, got 'Auto'".
    std::string names;
    for (const auto& [choiceName, choice] : choices) {
        if (value == choiceName) {
            return choice;
        }
        names += (names.empty() ? "" : ", ") + std::string(choiceName);
    }
    throw py::value_error(std::string(name) + " must be one of " + names + ", got '" + value + "'");
}

// The order of entries matters only for the error message, which lists them in this order. A new
// kind also needs an entry in kQualityKinds if quality() is to accept it.
constexpr std::array<std::pair<const char*, thulcara::CalibrationKind>, 4> kKinds{{
    {"3d", thulcara::CalibrationKind::AttitudeAided3d},
    {"ellipsoid", thulcara::CalibrationKind::Ellipsoid3d},
    {"2d", thulcara::CalibrationKind::Planar2d},
    {"filter", thulcara::CalibrationKind::SequentialFilter},
}};
constexpr std::array<std::pair<const char*, thulcara::AttitudeSource>, 3> kAttitudes{{
    {"ypr", thulcara::AttitudeSource::YawPitchRoll},
    {"acc", thulcara::AttitudeSource::Accelerometer},
    {"none", thulcara::AttitudeSource::None},
}};
constexpr std::array<std::pair<const char*, thulcara::SoftIronModel>, 2> kSoftIronModels{{
    {"general", thulcara::SoftIronModel::General},
    {"symmetric", thulcara::SoftIronModel::Symmetric},
}};
// These names apply when lag is passed as a string. A number selects Fixed in calibrateLog and
// brings its seconds along, whereas the string "fixed" leaves the seconds at the option's default.
constexpr std::array<std::pair<const char*, thulcara::LagMode>, 3> kLagModes{{
    {"off", thulcara::LagMode::Off},
    {"fixed", thulcara::LagMode::Fixed},
    {"auto", thulcara::LagMode::Auto},
}};
constexpr std::array<std::pair<const char*, thulcara::RobustLoss>, 3> kLosses{{
    {"none", thulcara::RobustLoss::None},
    {"huber", thulcara::RobustLoss::Huber},
    {"cauchy", thulcara::RobustLoss::Cauchy},
}};

thulcara::Unit unitArgument(py::handle value) {
    // Leaving the unit out is not an error here and becomes Unknown; a name that cannot be parsed
    // is one. The text is taken with str(), so any object whose string form is a unit name works.
    if (value.is_none()) {
        return thulcara::Unit::Unknown;
    }
    const std::string text = py::str(value).cast<std::string>();
    thulcara::Unit unit = thulcara::Unit::Unknown;
    if (!thulcara::parseUnitName(text, unit)) {
        throw py::value_error("unit must be one of uT, nT, T, mG, G, counts, got '" + text + "'");
    }
    return unit;
}

double optionalDouble(py::handle value) {
    // NaN stands for "not given" in the library options filled from this, which means that a
    // caller's own NaN has the same effect as None. A value that is not a number fails in the
    // cast.
    return value.is_none() ? std::numeric_limits<double>::quiet_NaN() : value.cast<double>();
}

// The warnings for input mistakes the library can recognise.
void warnAboutLocation(double latitude, double longitude) {
    // Silent only when both are NaN, which is how optionalDouble marks a site that was left out.
    // One coordinate without the other is still handed to the library's check.
    if (!std::isnan(latitude) || !std::isnan(longitude)) {
        warn(thulcara::locationError(latitude, longitude));
    }
}
void warnAboutAttitudes(const std::vector<thulcara::Vec3>& attitudes) {
    // Without attitudes, as in a fit that uses none, there is nothing to judge and the library is
    // not asked.
    if (!attitudes.empty()) {
        warn(thulcara::degreesWarning(attitudes));
    }
}
// attitude: an N×3 column-major float64 array.
void warnAboutColumnMajorAttitudes(const py::array& attitude) {
    const auto* in = static_cast<const double*>(attitude.data());
    const auto rows = static_cast<std::size_t>(attitude.shape(0));
    std::vector<thulcara::Vec3> attitudes(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // The columns lie one after another, so the angles of one reading are `rows` elements
        // apart. With 4 rows, reading 1 consists of elements 1, 5 and 9. The copy turns them into
        // the row form that the degrees check takes.
        attitudes[i] = {in[i], in[i + rows], in[i + 2 * rows]};
    }
    warnAboutAttitudes(attitudes);
}
// The filter's fixed start (S = 0.4 I) suits readings of magnitude near 2.5.
constexpr double kFilterInputMagnitude = 2.5;
void warnAboutFilterMagnitude(double median) {
    // The accepted band is symmetric as a ratio: for a warning ratio q it runs from 2.5 / q to 2.5
    // · q. A median that is zero, NaN or infinite gives no warning, since a scale factor would not
    // help there. step() passes the magnitude of its single reading as the median.
    if (std::isfinite(median) && median > 0.0 &&
        (median > kFilterInputMagnitude * thulcara::kFieldRatioWarning ||
         median < kFilterInputMagnitude / thulcara::kFieldRatioWarning)) {
        char text[320];
        // snprintf cuts the text at the buffer's size and terminates it, so even a very large or
        // small magnitude cannot overrun the array.
        std::snprintf(text, sizeof text,
                      "readings of magnitude %.4g: the filter's start state suits readings near "
                      "%.1f; scale them first, or use calibrate(kind='filter'), which rescales",
                      median, kFilterInputMagnitude);
        warn(text);
    }
}

/// calibrate(): the result and the quality report of the library's
/// high-level API, as the tool prints and saves them.
class Summary : public Constructed {
public:
    // Takes the summary by value and moves it in, so calibrateLog hands over its result, with all
    // its per-sample vectors, without copying them.
    explicit Summary(thulcara::CalibrationSummary summary) : s_(std::move(summary)) {}
    // Every property of the Python class reads through this function, so an object made without a
    // constructor is refused in one place. The reference is valid as long as this object, and the
    // bindings copy from it before they return.
    const thulcara::CalibrationSummary& get() const {
        requireConstructed("CalibrationSummary");
        return s_;
    }

private:
    thulcara::CalibrationSummary s_;
};

py::dict qualityDict(const thulcara::QualityReport& report) {
    // The report goes through its JSON text and Python's own parser, so the dict has the same keys
    // and nesting as the JSON report and needs no second list of fields here. It must be called
    // with the GIL held, and each call builds a new dict.
    py::module_ json = py::module_::import("json");
    return json.attr("loads")(thulcara::qualityReportJson(report));
}

Summary calibrateLog(py::handle mag, py::handle ypr, py::handle lat, py::handle lon,
                     const std::string& kind, py::handle acc, py::handle gyro, py::handle time,
                     py::handle attitude, py::handle method, py::handle x0,
                     const std::string& softIron, py::handle lag, const std::string& loss,
                     double lossScale, py::handle fieldIntensity, py::handle fieldInclination,
                     py::handle unit, py::handle countsPerUnit, py::handle countsUnit,
                     bool rescale, bool trajectory, py::handle mountingRotation,
                     bool crossCheck) {
    // The inputs are copied into C++ vectors at the start. From then on neither the checks nor the
    // fit touches NumPy memory, so the fit can run without the GIL even if another thread changes
    // the original arrays.
    const std::vector<thulcara::Vec3> magnetic = vec3Rows(mag, "mag");
    const std::vector<thulcara::Vec3> attitudes = vec3Rows(ypr, "ypr");
    const std::vector<thulcara::Vec3> acceleration = vec3Rows(acc, "acc");
    const std::vector<thulcara::Vec3> rates = vec3Rows(gyro, "gyro");
    const std::vector<double> times = doubles(time, "time");

    thulcara::CalibrationOptions options;
    options.kind = choiceArgument(kind, "kind", kKinds);
    // An explicit choice wins. Otherwise yaw, pitch and roll are preferred, then the
    // accelerometer, then none. Given both ypr and acc the result is YawPitchRoll; given an empty
    // ypr and a filled acc it is Accelerometer, because the test is on the rows and not on None.
    options.attitude = attitude.is_none()
                           ? (!attitudes.empty()      ? thulcara::AttitudeSource::YawPitchRoll
                              : !acceleration.empty() ? thulcara::AttitudeSource::Accelerometer
                                                      : thulcara::AttitudeSource::None)
                           : choiceArgument(py::str(attitude).cast<std::string>(), "attitude",
                                            kAttitudes);
    if (!x0.is_none()) {
        if (!method.is_none()) {
            throw py::value_error("pass either method or x0, not both");
        }
        py::array start = vectorArgument(x0, "x0", kStateSize);
        std::array<double, 13> state{};
        // The byte count is that of the 13-element local array, and vectorArgument has just
        // ensured that the source is contiguous float64 with kStateSize elements. The options then
        // hold their own copy, so `start` may go out of scope.
        std::memcpy(state.data(), start.data(), sizeof state);
        options.startState = state;
    } else if (!method.is_none()) {
        // With neither x0 nor method, both start options keep the defaults of CalibrationOptions.
        // Unlike calibrate3dResult, an unusual number gives no warning here and is passed on.
        options.startMethod = int32Argument(method, "method");
    }
    options.latitude = optionalDouble(lat);
    options.longitude = optionalDouble(lon);
    // The field options are assigned only when given, so that their defaults continue to mark them
    // as absent. Writing a number for None would make it look like a field supplied by the user.
    if (!fieldIntensity.is_none()) options.fieldIntensity = fieldIntensity.cast<double>();
    if (!fieldInclination.is_none()) options.fieldInclination = fieldInclination.cast<double>();
    options.unit = unitArgument(unit);
    options.countsPerUnit = optionalDouble(countsPerUnit);
    // Left alone when None, so the default unit of the options applies. Passing None through
    // unitArgument would overwrite that default with Unknown.
    if (!countsUnit.is_none()) options.countsUnit = unitArgument(countsUnit);
    options.softIron = choiceArgument(softIron, "soft_iron", kSoftIronModels);
    // The type decides the meaning: a string is looked up by name, anything else is converted to
    // seconds. The string "0.5" is therefore refused as an unknown name, while 0.5 and the integer
    // 1 are lags in seconds.
    if (py::isinstance<py::str>(lag)) {
        options.lag = choiceArgument(lag.cast<std::string>(), "lag", kLagModes);
    } else {
        options.lag = thulcara::LagMode::Fixed;
        options.lagSeconds = lag.cast<double>();
    }
    options.loss = choiceArgument(loss, "loss", kLosses);
    options.lossScale = lossScale;
    options.rescale = rescale;
    options.keepTrajectory = trajectory;
    options.mountingRotationDegrees = optionalDouble(mountingRotation);
    options.crossCheck = crossCheck;

    // All warnings are given here, after the arguments have been accepted and before the GIL is
    // released, because they call into Python.
    warnAboutLocation(options.latitude, options.longitude);
    warnAboutAttitudes(attitudes);
    // With rescaling on, the readings are brought to a suitable magnitude for the filter, so their
    // raw size is no reason to warn. It matters only when the filter sees them as they are.
    if (options.kind == thulcara::CalibrationKind::SequentialFilter && !rescale) {
        warnAboutFilterMagnitude(thulcara::medianMagnitude(magnetic));
    }

    thulcara::CalibrationInput input;
    input.magnetic = magnetic;
    input.attitude = attitudes;
    input.acceleration = acceleration;
    input.gyroscope = rates;
    input.time = times;
    try {
        // The release sits inside the try block, so when calibrate throws it is destroyed during
        // unwinding and the GIL is held again before the handler creates the Python exception. On
        // success the Summary is built without the GIL, which is allowed since it holds C++ data
        // only. The handler covers invalid_argument; other exceptions go on to pybind11's own
        // translation.
        py::gil_scoped_release release;
        return Summary(thulcara::calibrate(input, options));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// The quality report of any calibration, as calibrate() would judge it.
thulcara::QualityReport assess(const std::array<double, 9>& softIron, const double* hardIron,
                               const std::vector<thulcara::Vec3>& readings,
                               const std::vector<thulcara::Vec3>& attitudes,
                               const std::vector<thulcara::Vec3>& acceleration,
                               const std::vector<thulcara::Vec3>& rates,
                               const std::vector<double>& times, double latitude,
                               double longitude, thulcara::FitKind kind, bool attitudeFree,
                               py::handle fieldIntensity) {
    // A count of zero means that the set was not given and is accepted; any other count must match
    // the readings, because the sets are paired by index.
    const auto requireRows = [&](std::size_t count, const char* name) {
        if (count != 0 && count != readings.size()) {
            throw py::value_error(std::string(name) + " has " + std::to_string(count) +
                                  " rows but mag has " + std::to_string(readings.size()));
        }
    };
    requireRows(attitudes.size(), "ypr");
    requireRows(acceleration.size(), "acc");
    requireRows(rates.size(), "gyro");
    requireRows(times.size(), "time");
    thulcara::QualityInput input;
    input.kind = kind;
    input.attitudeFree = attitudeFree;
    input.calibration.softIron = softIron;
    input.calibration.hardIron = {hardIron[0], hardIron[1], hardIron[2]};
    input.readings = readings;
    input.attitudes = attitudes;
    // Given attitudes take precedence, and the accelerations are then used for nothing but the
    // length check above. Without them an attitude is derived from each acceleration, and
    // attitudeHasYaw is cleared because gravity alone says nothing about heading. If both are
    // empty the loop adds nothing and the attitude list stays empty.
    if (!attitudes.empty()) {
        input.gravity = thulcara::gravityDirections(attitudes);
    } else {
        for (const thulcara::Vec3& a : acceleration) {
            input.attitudes.push_back(thulcara::attitudeFromAcceleration(a));
        }
        input.gravity = thulcara::gravityDirections(input.attitudes);
        input.attitudeHasYaw = false;
    }
    for (const thulcara::Vec3& w : rates) {
        // Only the speed of rotation is kept, not its axis: rates of (3, 4, 0) become 5, in the
        // unit of the input.
        input.angularRates.push_back(std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
    }
    input.time = times;
    // A given intensity replaces the site's model, so the latitude and longitude are then not
    // used. The inclination of 0 only fills the second parameter: it is not reported as the
    // model's inclination, which is set below only when the site was used.
    const thulcara::ReferenceField field =
        fieldIntensity.is_none() ? thulcara::referenceField(latitude, longitude)
                                 : thulcara::referenceFieldFrom(fieldIntensity.cast<double>(), 0.0);
    // The filter scales its calibrated field to unit length, so its results are judged against 1
    // and not against the field in gauss. The value in gauss is still recorded separately in
    // referenceIntensityGauss.
    input.intensity = kind == thulcara::FitKind::Filter ? 1.0 : field.intensity;
    if (fieldIntensity.is_none()) {
        input.modelInclinationDegrees = field.inclinationDegrees;
    }
    input.referenceIntensityGauss = field.intensity;
    // Placed after the last use of fieldIntensity, which is a Python object. What follows works on
    // the C++ input alone, and the GIL is back when the function has returned.
    py::gil_scoped_release release;
    return thulcara::assessQuality(input);
}

// "3d" and "ellipsoid" share one fit kind; quality() tells them apart by setting attitudeFree for
// "ellipsoid". An extra name added here gets the attitude-based judgement unless that comparison
// is extended too.
constexpr std::array<std::pair<const char*, thulcara::FitKind>, 4> kQualityKinds{{
    {"3d", thulcara::FitKind::Bulk3d},
    {"ellipsoid", thulcara::FitKind::Bulk3d},
    {"2d", thulcara::FitKind::Bulk2d},
    {"filter", thulcara::FitKind::Filter},
}};

py::dict quality(py::handle mag, py::handle hsiMatrix, py::handle hsiVector, py::handle ypr,
                 py::handle lat, py::handle lon, const std::string& kind, py::handle acc,
                 py::handle gyro, py::handle time, py::handle fieldIntensity) {
    const std::array<double, 9> s = matrixArgument(hsiMatrix, "hsi_matrix");
    // Held in a local because assess receives a bare pointer to its three elements and reads it
    // during the call.
    py::array h = vectorArgument(hsiVector, "hsi_vector", 3);
    const std::vector<thulcara::Vec3> readings = vec3Rows(mag, "mag");
    const std::vector<thulcara::Vec3> attitudes = vec3Rows(ypr, "ypr");
    const double latitude = optionalDouble(lat);
    const double longitude = optionalDouble(lon);
    warnAboutLocation(latitude, longitude);
    warnAboutAttitudes(attitudes);
    // The remaining arguments are converted inside the call, in an order that C++ does not fix.
    // With several wrong arguments among them, which one is reported first is therefore not
    // defined.
    return qualityDict(assess(s, static_cast<const double*>(h.data()), readings, attitudes,
                              vec3Rows(acc, "acc"), vec3Rows(gyro, "gyro"), doubles(time, "time"),
                              latitude, longitude, choiceArgument(kind, "kind", kQualityKinds),
                              kind == "ellipsoid", fieldIntensity));
}

// report=True of calibrate3d and calibrate2d: the result with its report.
py::tuple withReport(const py::tuple& result, py::handle mag, py::handle ypr, double latitude,
                     double longitude, thulcara::FitKind kind) {
    // The matrix is read back from the finished tuple, where it is already indexed [row, column],
    // so the column-major order of the entry point plays no part here. mag and ypr are converted a
    // second time from the caller's objects, into row vectors. The report is judged against the
    // model field of the site, without accelerations, rates or times.
    const std::array<double, 9> s = matrixArgument(result[0], "hsi_matrix");
    py::array h = vectorArgument(result[1], "hsi_vector", 3);
    return py::make_tuple(result[0], result[1],
                          qualityDict(assess(s, static_cast<const double*>(h.data()),
                                             vec3Rows(mag, "mag"), vec3Rows(ypr, "ypr"), {}, {},
                                             {}, latitude, longitude, kind, false, py::none())));
}

py::dict readLog(py::handle source, bool degrees, const std::string& attitude, bool gyro,
                 bool header, bool skipBadRows, py::handle delimiter, py::handle columns) {
    // source: a path (str or os.PathLike) or the log's text (bytes).
    std::string text;
    std::string name;
    // The type settles what the argument means: bytes are the log itself, and anything else must
    // be a path. A str is therefore taken as a file name even if it contains log lines. The name
    // is used by the parser to say where an error was found.
    if (py::isinstance<py::bytes>(source)) {
        text = source.cast<std::string>();
        name = "<bytes>";
    } else {
        py::module_ os = py::module_::import("os");
        name = py::str(os.attr("fspath")(source)).cast<std::string>();
        // Opened in binary mode, so Python neither decodes the text nor translates line ends and
        // the parser sees the bytes as they are on disk. Going through Python's open gives the
        // usual exceptions, such as FileNotFoundError, for a path that cannot be read.
        py::object file = py::module_::import("builtins").attr("open")(name, "rb");
        text = file.attr("read")().cast<std::string>();
        file.attr("close")();
    }
    thulcara::LogRequest request;
    request.anglesInDegrees = degrees;
    request.attitude = choiceArgument(
        attitude, "attitude",
        std::array<std::pair<const char*, thulcara::AttitudeColumns>, 4>{{
            {"auto", thulcara::AttitudeColumns::Automatic},
            {"ypr", thulcara::AttitudeColumns::YawPitchRoll},
            {"acc", thulcara::AttitudeColumns::Accelerometer},
            {"none", thulcara::AttitudeColumns::None},
        }});
    // Accelerations are kept whichever attitude source is chosen, so a log read with attitude
    // "ypr" can still return them under "acc".
    request.keepAcceleration = true;
    request.needGyro = gyro;
    request.hasHeader = header;
    request.skipBadRows = skipBadRows;
    if (!delimiter.is_none()) {
        const std::string delimiterName = py::str(delimiter).cast<std::string>();
        // None skips this and the request keeps its default. A given value is written into the
        // request by the parser itself, and an unknown name stops here before any of the log is
        // parsed.
        if (!thulcara::parseDelimiterName(delimiterName, request.delimiter)) {
            throw py::value_error("delimiter must be comma, semicolon, tab, whitespace or auto, got '" +
                                  delimiterName + "'");
        }
    }
    if (!columns.is_none()) {
        std::string error;
        // The reason for a refusal comes from the library through `error`; the prefix tells the
        // user which argument it concerns.
        if (!thulcara::parseColumnSelection(py::str(columns).cast<std::string>(), request.columns,
                                            error)) {
            throw py::value_error("columns: " + error);
        }
    }
    thulcara::LogParseResult parsed;
    {
        // Everything the parser needs is in C++ strings and the request by now, so a long log does
        // not block other Python threads. `parsed` is declared outside the block so that it
        // survives it, and the arrays are built from it once the GIL is back.
        py::gil_scoped_release release;
        parsed = thulcara::parseLog(text, name, request);
    }
    if (!parsed.ok) {
        throw py::value_error(parsed.error.describe());
    }
    const thulcara::MeasurementLog& log = parsed.log;
    py::dict out;
    out["mag"] = rowsArray(log.magnetic);
    // Both branches are converted to py::object because a conditional expression needs one common
    // type for None and an array. A column set that the log lacks becomes None and not an empty
    // array, so callers can pass it straight on to calibrate().
    out["ypr"] = log.attitude.empty() ? py::object(py::none()) : py::object(rowsArray(log.attitude));
    out["acc"] = log.acceleration.empty() ? py::object(py::none())
                                          : py::object(rowsArray(log.acceleration));
    out["gyro"] = log.gyro.empty() ? py::object(py::none()) : py::object(rowsArray(log.gyro));
    // Without a base object, pybind11 copies the elements from the pointer. The array therefore
    // stays valid after `parsed` is destroyed at the end of this function.
    out["time"] = log.time.empty() ? py::object(py::none())
                                   : py::object(py::array_t<double>(
                                         static_cast<py::ssize_t>(log.time.size()),
                                         log.time.data()));
    out["columns"] = log.columnsUsed;
    out["skipped_rows"] = log.skipped.count;
    return out;
}

py::str exportText(py::handle hsiMatrix, py::handle hsiVector, const std::string& format,
                   py::handle unit, py::handle countsPerUnit, int compass,
                   const std::string& identifier, const std::string& comment) {
    thulcara::HardSoftIron calibration;
    calibration.softIron = matrixArgument(hsiMatrix, "hsi_matrix");
    py::array h = vectorArgument(hsiVector, "hsi_vector", 3);
    // vectorArgument has ensured three contiguous float64 values, so a flat copy of 24 bytes fills
    // the hard-iron vector.
    std::memcpy(calibration.hardIron.data(), h.data(), 3 * sizeof(double));
    thulcara::ExportOptions options;
    if (!thulcara::parseExportFormat(format, options.format)) {
        throw py::value_error("format must be px4, ardupilot, c-header, matlab or json, got '" +
                              format + "'");
    }
    options.unit = unitArgument(unit);
    // A scale that was left out is passed as NaN, and the unit as Unknown. Whether the chosen
    // format can do without them is decided by exportCalibration, whose refusal appears below as
    // ValueError.
    options.countsPerUnit = optionalDouble(countsPerUnit);
    options.compassIndex = compass;
    options.identifier = identifier;
    options.comment = comment;
    const thulcara::ExportResult result = thulcara::exportCalibration(calibration, options);
    if (!result.ok) {
        throw py::value_error(result.error);
    }
    // The notes are raised only once the export has succeeded. If the user's filter turns one into
    // an error, the exception takes the place of the returned text.
    for (const std::string& note : result.notes) {
        warn(note);
    }
    return result.text;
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
    // The attribute exists only in builds that define the macro, so Python code should not assume
    // that it is present.
    module.attr("__version__") = THULCARA_HSI_VERSION;
#endif
    module.attr("STATE_SIZE") = kStateSize;
    // Each docstring starts with its own Python signature; the generated
    // ones would show the C++ argument types.
    py::options options;
    // The setting lasts as long as the options object, which is why that is a local of the whole
    // function and comes before the definitions. Inside a smaller block the generated signatures
    // would return for whatever is defined after it.
    options.disable_function_signatures();
    module.attr("DEFAULT_SAMPLE_RATE") = kDefaultSampleRate;

    module.def("calibrate3d",
               [](py::handle mag, py::handle ypr, double lat, double lon, py::handle method,
                  py::handle x0, bool report) {
                   // The fit runs first and its tuple is reused, so report=True adds a third item
                   // without changing the matrix or the offset. The report needs mag and ypr once
                   // more, which is why the original handles are passed along.
                   py::tuple result = calibrate3dResult(mag, ypr, lat, lon, method, x0);
                   return report ? withReport(result, mag, ypr, lat, lon, thulcara::FitKind::Bulk3d)
                                 : result;
               },
               py::arg("mag"), py::arg("ypr"), py::arg("lat"), py::arg("lon"),
               py::arg("method") = py::none(), py::kw_only(), py::arg("x0") = py::none(),
               py::arg("report") = false,
               R"(calibrate3d(mag, ypr, lat, lon, method=None, *, x0=None, report=False) -> (hsi_matrix, hsi_vector[, report])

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
report : bool, optional
    Also return the quality report of the result (as quality() gives it).

The readings are used as given: the start states suit readings in gauss
(method 2, x0) or of magnitude near 2.06 (method 1); calibrate() rescales
and takes any unit. Warns (UserWarning) when the location is out of range,
the attitudes look like degrees, or method is neither 1 nor 2.

Returns
-------
(hsi_matrix, hsi_vector) : ((3, 3) ndarray, (3,) ndarray)
    Soft-iron matrix S indexed [row, column] and hard-iron offset h (units of
    mag); hsi_matrix @ (m - hsi_vector) is in gauss. NaN when the set cannot
    be fitted. With report=True a third item, the report (dict).

Raises
------
ValueError
    Wrong shapes or dtypes, empty or mismatched sets (checked before any
    copy is made), method not an integer in the int32 range, or both method
    and x0.)");

    module.def("calibrate2d",
               [](py::handle mag, py::handle ypr, double lat, double lon, bool report) {
                   py::tuple result = calibrate2dResult(mag, ypr, lat, lon);
                   // The fit kind is the only difference from the 3D binding's report, and it has
                   // to match the calibration that produced the result.
                   return report ? withReport(result, mag, ypr, lat, lon, thulcara::FitKind::Bulk2d)
                                 : result;
               },
               py::arg("mag"), py::arg("ypr"), py::arg("lat"), py::arg("lon"), py::kw_only(),
               py::arg("report") = false,
               R"(calibrate2d(mag, ypr, lat, lon, *, report=False) -> (hsi_matrix, hsi_vector[, report])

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
report : bool, optional
    Also return the quality report of the result (as quality() gives it).

Returns
-------
(hsi_matrix, hsi_vector) : ((3, 3) ndarray, (3,) ndarray)
    Soft-iron matrix indexed [row, column] and hard-iron offset (units of
    mag). NaN when the set cannot be fitted. With report=True a third item,
    the report (dict).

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
                // Uses the same accessors as Python does, so the saved covariance is a [row,
                // column] array independent of the internal column order. The format number goes
                // first, where requirePickleFormat looks for it.
                return py::make_tuple(kPickleFormat, calibration.state(), calibration.covariance());
            },
            [](const py::tuple& saved) {
                requirePickleFormat(saved, 3, SequentialCalibration::kName,
                                    "(format, state, covariance)");
                // Starts from a normal new filter and replaces both parts through the checked
                // setters, so a tuple with wrong shapes or dtypes raises an error rather than
                // giving a partly restored object. Anything added to the class has to be saved
                // here too, with a new format number.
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
                // The constructor applies its usual checks to the saved values, so a negative
                // count in a saved tuple is refused as it would be from Python. The indices follow
                // the order in which the tuple was made above.
                return SelectionState(saved[1], saved[2], saved[3].cast<double>());
            }))
        .def("__repr__", [](const SelectionState& state) {
            // tolist() turns the array into plain Python floats, so the text reads like a
            // constructor call: SelectionState(collected=0, gravity=[0.0, 0.0, 0.0],
            // delta_theta=0.0). The floats are written by Python's repr, which gives digits that
            // read back as the same value.
            const py::object gravity = state.gravity().attr("tolist")();
            return "SelectionState(collected=" + std::to_string(state.collected()) +
                   ", gravity=" + py::repr(gravity).cast<std::string>() +
                   ", delta_theta=" + py::repr(py::float_(state.deltaTheta())).cast<std::string>() +
                   ")";
        });

    // No constructor is bound, so calling the class from Python raises TypeError and instances
    // come from calibrate(). The array properties build a new array at each access, so writing to
    // one does not change the summary, and code that reads a large one in a loop should keep it in
    // a variable.
    py::class_<Summary>(module, "CalibrationSummary",
                        R"(What calibrate() found: the calibration and how it was obtained.

The same summary the command-line tool prints and saves. Matrices are (3, 3)
indexed [row, column]; the calibration maps readings (input unit) to gauss
(unit length for the filter).)")
        .def_property_readonly("hsi_matrix",
                               [](const Summary& s) { return rowMajorMatrix(s.get().calibration.softIron); },
                               "Soft-iron matrix S of the result.")
        .def_property_readonly("hsi_vector",
                               [](const Summary& s) { return newVector(s.get().calibration.hardIron.data(), 3); },
                               "Hard-iron offset h (input unit).")
        .def_property_readonly("general_matrix",
                               [](const Summary& s) { return rowMajorMatrix(s.get().general.softIron); },
                               "The fit's S before any split (same as hsi_matrix for the general model).")
        .def_property_readonly("rotation",
                               [](const Summary& s) { return rowMajorMatrix(s.get().polar.rotation); },
                               "Q of the polar split S = Q P (a rotation).")
        .def_property_readonly("symmetric",
                               [](const Summary& s) { return rowMajorMatrix(s.get().polar.symmetric); },
                               "P of the polar split S = Q P (symmetric).")
        .def_property_readonly("rotation_degrees",
                               [](const Summary& s) { return s.get().polar.angleDegrees; },
                               "Rotation angle of Q, degrees.")
        .def_property_readonly("kind", [](const Summary& s) { return thulcara::calibrationKindName(s.get().kind); })
        .def_property_readonly("attitude", [](const Summary& s) { return thulcara::attitudeSourceName(s.get().attitude); },
                               "The attitude source actually used.")
        .def_property_readonly("solver", [](const Summary& s) { return thulcara::solverName(s.get().solver); })
        .def_property_readonly("solver_note", [](const Summary& s) { return s.get().solverNote; })
        .def_property_readonly("iterations", [](const Summary& s) { return s.get().iterations; })
        .def_property_readonly("failure", [](const Summary& s) { return s.get().failure; },
                               "'' on success; else why the result is NaN.")
        .def_property_readonly("target_magnitude", [](const Summary& s) { return s.get().targetMagnitude; },
                               "|calibrated| aimed at: the reference intensity (gauss) or 1.")
        .def_property_readonly("rescale_factor", [](const Summary& s) { return s.get().rescale.factor; },
                               "k: the fit saw k m.")
        .def_property_readonly("lag_seconds", [](const Summary& s) { return s.get().lag.appliedSeconds; },
                               "The shift the magnetic stream was resampled by, seconds.")
        .def_property_readonly("sample_indices",
                               [](const Summary& s) {
                                   const auto& indices = s.get().sampleIndices;
                                   // The indices are copied one by one because the library's
                                   // integer type need not be the int64 that NumPy is given.
                                   py::array_t<std::int64_t> out(static_cast<py::ssize_t>(indices.size()));
                                   for (std::size_t i = 0; i < indices.size(); ++i) {
                                       out.mutable_data()[i] = static_cast<std::int64_t>(indices[i]);
                                   }
                                   return out;
                               },
                               "Index into the input of each fitted sample.")
        .def_property_readonly("calibrated", [](const Summary& s) { return rowsArray(s.get().calibrated); },
                               "The calibration applied to the fitted readings, (N, 3).")
        .def_property_readonly("final_state",
                               [](const Summary& s) { return newVector(s.get().finalState.data(), kStateSize); },
                               "Sequential filter: the last state (input unit).")
        .def_property_readonly("trajectory",
                               [](const Summary& s) {
                                   const auto& rows = s.get().trajectory;
                                   // Each row is copied as one block to offset 13i. This needs the
                                   // rows to be plain arrays of kStateSize doubles, since the byte
                                   // count is taken from the row itself. When no trajectory was
                                   // kept the result has shape (0, 13).
                                   py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), kStateSize});
                                   for (std::size_t i = 0; i < rows.size(); ++i) {
                                       std::memcpy(out.mutable_data() + kStateSize * i, rows[i].data(),
                                                   sizeof rows[i]);
                                   }
                                   return out;
                               },
                               "Sequential filter with trajectory=True: the state after every sample.")
        .def_property_readonly("report", [](const Summary& s) { return qualityDict(s.get().quality); },
                               "The quality report (dict): figures, criteria, status, warnings.")
        .def_property_readonly("status", [](const Summary& s) { return thulcara::reportStatus(s.get().quality); },
                               "'good', 'poor' or 'refused'.")
        .def_property_readonly("messages", [](const Summary& s) { return thulcara::reportMessages(s.get().quality); },
                               "The report's sentences, most serious first.")
        .def("brief_report", [](const Summary& s) { return s.get().BriefReport(); },
             "brief_report() -> str\n\nOne line: kind, solver, sample count, rotation angle, lag.")
        .def("full_report", [](const Summary& s) { return s.get().FullReport(); },
             "full_report() -> str\n\nEvery figure of the summary in plain text.")
        .def("__repr__", [](const Summary& s) { return "<CalibrationSummary " + s.get().BriefReport() + ">"; });

    // pybind11 pairs these names with the parameters of calibrateLog by position. Most of them are
    // handles of one type, so swapping two names, or adding a parameter on one side in another
    // place, still compiles and silently sends arguments to the wrong option. Keep both lists in
    // the same order. Everything after lon is keyword-only, so new options can be added there
    // without breaking callers.
    module.def("calibrate", &calibrateLog, py::arg("mag"), py::arg("ypr") = py::none(),
               py::arg("lat") = py::none(), py::arg("lon") = py::none(), py::kw_only(),
               py::arg("kind") = "3d", py::arg("acc") = py::none(), py::arg("gyro") = py::none(),
               py::arg("time") = py::none(), py::arg("attitude") = py::none(),
               py::arg("method") = py::none(), py::arg("x0") = py::none(),
               py::arg("soft_iron") = "general", py::arg("lag") = "off", py::arg("loss") = "none",
               py::arg("loss_scale") = 0.0, py::arg("field_intensity") = py::none(),
               py::arg("field_inclination") = py::none(), py::arg("unit") = py::none(),
               py::arg("counts_per_unit") = py::none(), py::arg("counts_unit") = py::none(),
               py::arg("rescale") = true, py::arg("trajectory") = false,
               py::arg("mounting_rotation") = py::none(), py::arg("cross_check") = true,
               R"(calibrate(mag, ypr=None, lat=None, lon=None, *, kind="3d", ...) -> CalibrationSummary

The library's high-level calibration, the one the command-line tool runs:
readings in any unit (rescaled for the fit and mapped back), the polar split,
the attitude-free ellipsoid fit, time alignment, a damped fallback solver and
the quality report.

Parameters
----------
mag : (N, 3) array_like
    Raw readings, any consistent unit.
ypr, acc, gyro : (N, 3) array_like, optional
    Yaw, pitch, roll (radians); accelerometer (specific force, up at rest,
    any unit); angular rate (rad/s).
time : (N,) array_like, optional
    Sample times, seconds, increasing.
lat, lon : float, optional
    Site, degrees (needed by "3d" and "2d" unless field_intensity is given).
kind : "3d", "ellipsoid", "2d" or "filter"
attitude : "ypr", "acc" or "none", optional
    Default: "ypr" when ypr is given, else "acc" when acc is, else "none".
method : 1 or 2, optional; x0 : (13,) array_like, optional
    Start of the "3d" fit (x0 in the input unit).
soft_iron : "general" or "symmetric"
lag : "off", "auto", or a float (seconds the readings lag the attitude)
loss : "none", "huber" or "cauchy"; loss_scale : float
field_intensity (gauss), field_inclination (degrees) : float, optional
    The reference field instead of the dipole model.
unit : "uT", "nT", "T", "mG", "G" or "counts", optional; counts_per_unit,
counts_unit : the count scale.
rescale : bool; trajectory : bool; mounting_rotation : float (degrees);
cross_check : bool

Warns (UserWarning) when the location is out of range or the attitudes look
like degrees. Raises ValueError for mismatched lengths, a missing input or an
option out of range.)");

    // The readings come first here, whereas apply() takes the matrix, the offset and then the
    // readings. The matrix check catches most mix-ups by shape, but a set of exactly three
    // readings is also (3, 3) and passes as a matrix.
    module.def("quality", &quality, py::arg("mag"), py::arg("hsi_matrix"), py::arg("hsi_vector"),
               py::arg("ypr") = py::none(), py::arg("lat") = py::none(),
               py::arg("lon") = py::none(), py::kw_only(), py::arg("kind") = "3d",
               py::arg("acc") = py::none(), py::arg("gyro") = py::none(),
               py::arg("time") = py::none(), py::arg("field_intensity") = py::none(),
               R"(quality(mag, hsi_matrix, hsi_vector, ypr=None, lat=None, lon=None, *, kind="3d", acc=None, gyro=None, time=None, field_intensity=None) -> dict

The quality report of a calibration on readings: the figures before and
after, parameter uncertainty, the named criteria, "status" ("good", "poor"
or "refused") and "warnings", as the command-line tool reports them. kind
"3d", "ellipsoid", "2d" or "filter" (the filter's results have unit length).
Warns (UserWarning) for an out-of-range location or attitudes that look like
degrees.)");

    // The source is the only positional argument. The defaults for delimiter and columns are None,
    // which readLog takes as leaving the request's own defaults in place.
    module.def("read_log", &readLog, py::arg("source"), py::kw_only(),
               py::arg("degrees") = false, py::arg("attitude") = "auto",
               py::arg("gyro") = false, py::arg("header") = true, py::arg("skip_bad_rows") = false,
               py::arg("delimiter") = py::none(), py::arg("columns") = py::none(),
               R"(read_log(source, *, degrees=False, attitude="auto", gyro=False, header=True, skip_bad_rows=False, delimiter=None, columns=None) -> dict

Reads a log with the library's reader, the one the command-line tool uses.
source: a path, or the log's text as bytes. attitude "auto", "ypr", "acc" or
"none"; gyro=True requires and reads the angular-rate columns. Returns "mag", "ypr" (radians),
"acc", "gyro" (rad/s), "time" (seconds) as arrays (None when absent),
"columns" (the columns used) and "skipped_rows". Raises ValueError with
"source:line:column: message" for a log that cannot be read.)");

    // The default compass of -1 and the identifier are passed through as they are; exportText does
    // not interpret them.
    module.def("export", &exportText, py::arg("hsi_matrix"), py::arg("hsi_vector"),
               py::arg("format"), py::kw_only(), py::arg("unit") = py::none(),
               py::arg("counts_per_unit") = py::none(), py::arg("compass") = -1,
               py::arg("identifier") = "thulcara_hsi", py::arg("comment") = "",
               R"(export(hsi_matrix, hsi_vector, format, *, unit=None, counts_per_unit=None, compass=-1, identifier="thulcara_hsi", comment="") -> str

A calibration as a file for another system: format "px4", "ardupilot",
"c-header", "matlab" or "json" (the command-line tool's export). The
autopilot formats need the readings' unit. Notes (a rotation left out)
become UserWarnings; ValueError when the calibration cannot be exported.)");

    // The state is bound by reference to the caller's own object, so its changes are visible in
    // Python after the call, and None is refused because it cannot be bound to a reference. The
    // other arguments arrive as handles and are checked inside shouldKeepMeasurement, before the
    // state is used.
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
