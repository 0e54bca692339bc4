// SPDX-License-Identifier: Apache-2.0
// <windows.h> for the code outside the module that calls the Windows API
// (the loader, vekpm, the trace layer, the tests): its lean set of
// declarations, and no min and max macros to clash with the standard
// library's. Includes nothing on other platforms.
#ifndef VEK_LOADER_WINDOWS_API_H_
#define VEK_LOADER_WINDOWS_API_H_

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#endif  // VEK_LOADER_WINDOWS_API_H_
