/*
 * Symbol visibility for the public entry points. The library is built with
 * hidden default visibility; only declarations marked THULCARA_HSI_API are
 * exported from the shared library.
 */
#ifndef THULCARA_HSI_EXPORT_H
#define THULCARA_HSI_EXPORT_H

#if defined(_WIN32) && defined(THULCARA_HSI_SHARED)
#  if defined(THULCARA_HSI_BUILDING)
#    define THULCARA_HSI_API __declspec(dllexport)
#  else
#    define THULCARA_HSI_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define THULCARA_HSI_API __attribute__((visibility("default")))
#else
#  define THULCARA_HSI_API
#endif

#endif /* THULCARA_HSI_EXPORT_H */
